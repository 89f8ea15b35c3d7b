// Building records and listing them to strings, for the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vm/listing.h"

struct record_fields {
    std::uint8_t kind = 0;
    std::uint8_t opcode = 0;
    std::uint8_t reg1 = 0;
    std::uint32_t value1 = 0;
    std::uint8_t reg2 = 0;
    std::uint32_t value2 = 0;
};

// Fields the caller does not set hold junk, so that a listing that reads them
// shows it.
inline vm_instruction make_record(const record_fields& f) {
    vm_instruction insn;
    std::memset(&insn, 0xa5, sizeof insn);
    insn.kind = f.kind;
    insn.opcode = f.opcode;
    insn.reg1 = f.reg1;
    vm_store_le32(insn.value1, f.value1);
    insn.reg2 = f.reg2;
    vm_store_le32(insn.value2, f.value2);
    return insn;
}

// Formats into a heap buffer of exactly the documented size, so that the
// sanitizers see any write past it.
inline std::string listing_of(const vm_instruction& insn) {
    const auto buffer = std::make_unique<char[]>(vm_listing_buffer_size);
    const std::size_t length = format_vm_instruction(insn, buffer.get());
    return std::string(buffer.get(), length);
}

inline std::string bytes_of(const vm_instruction& insn) {
    return std::string(reinterpret_cast<const char*>(&insn), sizeof insn);
}
