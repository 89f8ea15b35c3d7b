// Lists streams of 32-byte records, back to back, into an output buffer, in
// the form that the style asks for (forms/): the bulk form of
// print_vm_instruction, with vm_disasm's options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/output_buffer.h"
#include "forms/listing_form.h"

/// Which part of an input to list.
struct input_range {
    std::uint64_t skip = 0;            ///< bytes passed over at the start
    std::uint64_t count = UINT64_MAX;  ///< records listed at most
};

/// Lists `count` whole records starting at `records`; `first_offset` is the
/// offset of the first one within its input. False once the output has failed.
bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out);

/// Longest text of one record in `style`.
std::size_t listing_room(const listing_style& style);

/// A buffer that takes list_records of `count` records in `style` without
/// writing anything out.
std::size_t listing_capacity(std::size_t count, const listing_style& style);

/// How reading one input ended.
struct input_result {
    std::uint64_t length = 0;  ///< bytes of the input up to where reading stopped
    int read_error = 0;        ///< errno of a failed read, or 0
    std::size_t trailing = 0;  ///< bytes after the last whole record
    bool output_failed = false;
};

/// Reads `fd` to its end (or to the range's last record) and lists the
/// range's whole records as they stream by. The skipped bytes of a pipe are
/// read and dropped.
input_result list_stream(int fd, const listing_style& style, const input_range& range,
                         output_buffer& out);

/// Lists from where `fd` stands, which is byte `at` of its input, at most
/// `count` records: what list_stream does once past the skipped bytes.
input_result list_stream_at(int fd, std::uint64_t at, std::uint64_t count,
                            const listing_style& style, output_buffer& out);

/// The same for an input held in memory.
input_result list_bytes(const std::uint8_t* data, std::size_t size, const listing_style& style,
                        const input_range& range, output_buffer& out);
