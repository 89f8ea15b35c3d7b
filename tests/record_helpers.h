// Building records and listing them to strings, for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
    const auto buffer = std::make_unique<char[]>(vm_listing_line_size);
    const std::size_t length = format_vm_instruction(insn, buffer.get(), vm_listing_line_size);
    return std::string(buffer.get(), length);
}

// Records that reach every row of the operation table with named registers,
// every row that prints a register with an index without a name, native code
// by kind and by operation with counts from below 0 to above 16, and
// operations without text.
inline std::vector<vm_instruction> every_row_records() {
    std::vector<vm_instruction> records;
    for (int opcode = 0; opcode < 36; ++opcode) {
        const auto op = static_cast<std::uint8_t>(opcode);
        records.push_back(
            make_record({.opcode = op, .reg1 = 3, .value1 = 0x12345678, .reg2 = 6, .value2 = 9}));
        records.push_back(make_record({.opcode = op, .reg1 = 8, .value1 = 1, .reg2 = 255}));
        records.push_back(make_record({.opcode = op, .reg1 = 7, .reg2 = 101, .value2 = ~0u}));
    }
    for (std::uint32_t count : {0u, 1u, 3u, 16u, 17u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        records.push_back(make_record({.kind = 4, .opcode = 200, .value1 = count}));
        records.push_back(make_record({.kind = 1, .opcode = 13, .value1 = count}));
    }
    for (int opcode : {2, 14, 36, 100, 255})
        records.push_back(make_record({.opcode = static_cast<std::uint8_t>(opcode)}));
    return records;
}

inline std::string bytes_of(const vm_instruction& insn) {
    return std::string(reinterpret_cast<const char*>(&insn), sizeof insn);
}

// The bytes column of vm_disasm -b: 64 hex digits grouped by field, then two
// spaces.
inline std::string bytes_column(const void* image) {
    static constexpr int group_ends[] = {16, 17, 18, 19, 23, 24, 28, 32};
    static constexpr char digits[] = "0123456789abcdef";
    const auto* b = static_cast<const std::uint8_t*>(image);
    std::string column;
    for (int i = 0, g = 0; i < 32; ++i) {
        column += digits[b[i] >> 4];
        column += digits[b[i] & 15];
        if (i + 1 == group_ends[g]) column += ' ', ++g;
    }
    return column + " ";
}
