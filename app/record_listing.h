// Lists streams of 32-byte records, back to back, into an output buffer:
// the bulk form of print_vm_instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output_buffer.h"

struct listing_style {
    bool offsets = false;  ///< start each line with the record's offset: "00000020: "
    bool decode = false;   ///< follow native-code lines with their x86 instructions
};

/// Lists `count` whole records starting at `records`; `first_offset` is the
/// offset of the first one within its input. False once the output has failed.
bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out);

/// How reading one input ended.
struct input_result {
    std::uint64_t length = 0;  ///< bytes read
    int read_error = 0;        ///< errno of a failed read, or 0
    std::size_t trailing = 0;  ///< bytes after the last whole record
    bool output_failed = false;
};

/// Reads `fd` to its end and lists every whole record in it as it streams by.
input_result list_stream(int fd, const listing_style& style, output_buffer& out);
