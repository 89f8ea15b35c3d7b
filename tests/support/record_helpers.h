// Building records and listing them to strings, for the tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vm_listing/assembler.h>
#include <vm_listing/listing.h>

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

// vm_asm's rules, one line at a time, for holding the library's whole-text
// assembler against: what a line is once a header, its comment, white space
// around it and its offset are taken off ("" when it holds no record),
// where it starts, and whether it was indented.
inline std::string listing_text_of_line(const std::string& line, std::size_t& start,
                                        bool& indented) {
    auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.pop_back();
        return text;
    };
    start = 0;
    indented = false;
    const std::string whole = trimmed(line);
    if (whole.size() >= 8 && whole.compare(0, 4, "==> ") == 0 &&
        whole.compare(whole.size() - 4, 4, " <==") == 0)
        return "";
    const std::string text = trimmed(whole.substr(0, whole.find_first_of(";#")));
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    indented = start != 0;
    std::size_t digits = 0;
    while (start + digits < text.size() && digits < 16 &&
           std::isxdigit(static_cast<unsigned char>(text[start + digits])))
        ++digits;
    const std::size_t colon = start + digits;
    if (digits >= 8 && colon + 1 < text.size() && text[colon] == ':' &&
        (text[colon + 1] == ' ' || text[colon + 1] == '\t')) {
        start = colon + 1;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
            ++start;
    }
    return text.substr(start);
}

struct reference_assembly {
    std::string images;
    std::size_t bad_line = 0, bad_column = 0;  // 0: every line taken
};

// The records of `text` by assemble_vm_line on each line, up to the first refused one.
inline reference_assembly assemble_line_by_line(const std::string& text) {
    reference_assembly r;
    std::size_t number = 0;
    bool after_native = false;  // indented lines after native code are its x86
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++number;
        std::size_t start;
        bool indented;
        const std::string body = listing_text_of_line(text.substr(at, end - at), start, indented);
        at = end + 1;
        if (indented && after_native) continue;
        after_native = false;
        if (body.empty()) continue;
        unsigned char image[32];
        const vm_assembly_error e = assemble_vm_line(body.data(), body.size(), image);
        if (e.column != 0) {
            r.bad_line = number;
            r.bad_column = start + e.column;
            return r;
        }
        r.images.append(reinterpret_cast<const char*>(image), 32);
        after_native = image[16] == vm_kind_native || image[17] == vm_opcode_native;
    }
    return r;
}
