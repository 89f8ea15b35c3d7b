// The 32-byte record of one VM instruction and the register names it refers to.
//
// The record is a byte image, not an aligned structure: every field is made of
// bytes, so the struct has no padding, alignment 1 and size 32 on every host,
// and a record can be copied straight out of a file buffer at any address.
// Multi-byte fields are little-endian; read them with the accessors below,
// which work whatever the host's byte order.
//
// Public header: C++17 and later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

/// One VM instruction as its 32-byte little-endian image.
///
/// | offset | size | field    |
/// |--------|------|----------|
/// | 0      | 16   | x86_code |
/// | 16     | 1    | kind     |
/// | 17     | 1    | opcode   |
/// | 18     | 1    | reg1     |
/// | 19     | 4    | value1   |
/// | 23     | 1    | reg2     |
/// | 24     | 4    | value2   |
/// | 28     | 4    | extra    |
struct vm_instruction {
    /// Native x86 machine code; its first `value1` bytes are listed for a native-code record.
    std::uint8_t x86_code[16];
    /// `vm_kind_native` marks a native-code record; any other value a VM operation.
    std::uint8_t kind;
    /// VM operation number, 0 to 35; ignored in a native-code record.
    std::uint8_t opcode;
    /// Register index of the first operand (0 to 7 name a register).
    std::uint8_t reg1;
    /// First operand's value, little-endian; read with `vm_value1`.
    std::uint8_t value1[4];
    /// Register index of the second operand.
    std::uint8_t reg2;
    /// Second operand's value, little-endian; read with `vm_value2`.
    std::uint8_t value2[4];
    /// Never read by the listing.
    std::uint8_t extra[4];
};

static_assert(sizeof(vm_instruction) == 32);
static_assert(alignof(vm_instruction) == 1);
static_assert(std::is_trivially_copyable_v<vm_instruction>);
static_assert(std::is_standard_layout_v<vm_instruction>);
static_assert(offsetof(vm_instruction, kind) == 16);
static_assert(offsetof(vm_instruction, opcode) == 17);
static_assert(offsetof(vm_instruction, reg1) == 18);
static_assert(offsetof(vm_instruction, value1) == 19);
static_assert(offsetof(vm_instruction, reg2) == 23);
static_assert(offsetof(vm_instruction, value2) == 24);
static_assert(offsetof(vm_instruction, extra) == 28);

/// Size of one record in a file or buffer.
inline constexpr std::size_t vm_instruction_size = sizeof(vm_instruction);

/// The `kind` value of a native-code record.
inline constexpr std::uint8_t vm_kind_native = 4;

/// Number of code bytes a record can hold.
inline constexpr std::size_t vm_x86_code_capacity = sizeof(vm_instruction::x86_code);

/// Text of each valid register index, in x86 general-register numbering.
inline constexpr const char* reg_names[8] = {"eax", "ecx", "edx", "ebx",
                                             "esp", "ebp", "esi", "edi"};

/// Number of entries in `reg_names`; indices at or above it name no register.
inline constexpr std::size_t vm_reg_count = sizeof(reg_names) / sizeof(reg_names[0]);

/// Reads a little-endian 32-bit number from 4 bytes at any address (a field
/// such as `value1`, or a place in a file buffer).
constexpr std::uint32_t vm_load_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

/// Writes a little-endian 32-bit field.
constexpr void vm_store_le32(std::uint8_t (&field)[4], std::uint32_t value) {
    field[0] = static_cast<std::uint8_t>(value);
    field[1] = static_cast<std::uint8_t>(value >> 8);
    field[2] = static_cast<std::uint8_t>(value >> 16);
    field[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr std::uint32_t vm_value1(const vm_instruction& insn) {
    return vm_load_le32(insn.value1);
}
constexpr std::uint32_t vm_value2(const vm_instruction& insn) {
    return vm_load_le32(insn.value2);
}

/// Copies a record out of raw bytes (a file buffer, a fuzzer input) at any alignment.
/// `bytes` must point to at least `vm_instruction_size` bytes.
inline vm_instruction vm_instruction_from_bytes(const void* bytes) {
    vm_instruction insn;
    std::memcpy(&insn, bytes, sizeof insn);
    return insn;
}
