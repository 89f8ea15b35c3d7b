// The VM's operation table: one row per operation number, 0 to 35.
//
// Each row holds the printf-style text of the operation and the record fields
// that fill it, in order: "%s" takes a register field (printed by its name in
// `reg_names`), "%08x" takes a value field. Rows with no text print nothing;
// the native-code row lists `x86_code` instead (see listing.h).
//
// To change an operation's text, change its row here; the tests' table of
// every row (tests/library/listing_test.cpp, OperationTable) says what it prints.
//
// Any row may be added or changed within these limits, which the compiler
// holds the table to: a format of "%s" and "%08x" conversions only, at most
// three, each with a field of its kind; a literal piece between them of at
// most 32 bytes; a text of at most VM_LISTING_MAX_LENGTH (96) bytes with
// "badreg255" for each register; every text ending with its line end; the
// native-code row at `vm_opcode_native`; at most 256 rows. The fast paths
// take what they can of the rest, decided at compile time: a line of more
// than 32 bytes, or a register with no literal after it, is listed by the
// row formatter; a line that no assembler template can be told apart by is
// read by the row matcher. Operation 0 must fit a line template.
#pragma once

#include <cstddef>
#include <cstdint>

/// A record field that a row prints.
enum class vm_operand : std::uint8_t { none, reg1, reg2, value1, value2 };

/// How a row is listed.
enum class vm_row_kind : std::uint8_t {
    silent,  ///< prints nothing at all
    text,    ///< prints `format` filled with `args`
    native,  ///< prints the native-code listing of `x86_code`
};

struct vm_operation_row {
    vm_row_kind kind;
    const char* format;  ///< printf-style; only "%s" and "%08x" conversions
    vm_operand args[3];  ///< fields for the conversions, in order; the rest `none`
};

/// The native-code operation; a record of kind `vm_kind_native` is listed as this one.
inline constexpr std::uint8_t vm_opcode_native = 13;

namespace vm_operation_table_detail {
inline constexpr vm_operand reg1 = vm_operand::reg1, reg2 = vm_operand::reg2,
                            value1 = vm_operand::value1, value2 = vm_operand::value2;
inline constexpr vm_row_kind silent = vm_row_kind::silent;
inline constexpr vm_row_kind text = vm_row_kind::text;
inline constexpr vm_row_kind native = vm_row_kind::native;

#ifdef VM_LISTING_OPERATION_ROWS
// A table of another's, for the tests that hold the fast paths to the
// reference on rows this one lacks: the file defines `rows` as below.
#include VM_LISTING_OPERATION_ROWS
#else
inline constexpr vm_operation_row rows[] = {
    /*  0 */ {text, "nop\n", {}},
    /*  1 */ {text, "nop\n", {}},
    /*  2 */ {silent, nullptr, {}},
    /*  3 */ {text, "vm_push 0x%08x\n", {value1}},
    /*  4 */ {text, "vm_push %s\n", {reg1}},
    /*  5 */ {text, "vm_movdata_mem_to_stack\n", {}},
    /*  6 */ {text, "vm_pop %s\n", {reg1}},
    /*  7 */ {text, "vm_popad\n", {}},
    /*  8 */ {text, "vm_pushad\n", {}},
    /*  9 */ {text, "vm_movdata_stack_to_mem\n", {}},
    /* 10 */ {text, "add vm_esp,4\n", {}},
    /* 11 */ {text, "vm_pushfd\n", {}},
    /* 12 */ {text, "vm_popfd\n", {}},
    /* 13 */ {native, nullptr, {value1}},
    /* 14 */ {silent, nullptr, {}},
    /* 15 */ {text, "mov %s,0x%08x\n", {reg1, value1}},
    /* 16 */ {text, "mov %s,[0x%08x]\n", {reg1, value1}},
    /* 17 */ {text, "mov [0x%08x],%s\n", {value1, reg2}},
    /* 18 */ {text, "mov [0x%08x],0x%08x\n", {value1, value2}},
    /* 19 */ {text, "mov [0x%08x],%s\n", {value1, reg2}},
    /* 20 */ {text, "mov %s,[%s]\n", {reg1, reg2}},
    /* 21 */ {text, "mov %s,[%s+0x%08x]\n", {reg1, reg2, value2}},
    /* 22 */ {text, "mov [%s],%s\n", {reg1, reg2}},
    /* 23 */ {text, "mov [%s+0x%08x],%s\n", {reg1, value1, reg2}},
    /* 24 */ {text, "cpuid\n", {}},
    /* 25 */ {text, "idiv %s\n", {reg1}},
    /* 26 */ {text, "imul %s\n", {reg1}},
    /* 27 */ {text, "int3\n", {}},
    /* 28 */ {text, "add %s,0x%08x\n", {reg1, value1}},
    /* 29 */ {text, "add %s,%s\n", {reg1, reg2}},
    /* 30 */ {text, "add %s,[0x%08x]\n", {reg1, value1}},
    /* 31 */ {text, "add [0x%08x],%s\n", {value1, reg1}},
    /* 32 */ {text, "xor %s,0x%08x\n", {reg1, value1}},
    /* 33 */ {text, "xor %s,%s\n", {reg1, reg2}},
    /* 34 */ {text, "sub %s,0x%08x\n", {reg1, value1}},
    /* 35 */ {text, "sub %s,%s\n", {reg1, reg2}},
};
#endif
}  // namespace vm_operation_table_detail

/// Rows indexed by operation number; numbers at or above `vm_operation_count` print nothing.
inline constexpr const auto& vm_operation_table = vm_operation_table_detail::rows;

inline constexpr std::size_t vm_operation_count =
    sizeof(vm_operation_table_detail::rows) / sizeof(vm_operation_row);
#ifndef VM_LISTING_OPERATION_ROWS
static_assert(vm_operation_count == 36);
#endif
static_assert(vm_operation_count <= 256);
static_assert(vm_operation_table[vm_opcode_native].kind == vm_row_kind::native);
