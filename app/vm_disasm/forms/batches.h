// The bulk listing's texts of many records at a time, each handed with its
// record to a form's own writer: for the forms that put columns or JSON
// around the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include "common/output_buffer.h"

/// `put` may copy the text in whole blocks of this size (what runs past the
/// text is room of its own, overwritten next).
inline constexpr std::size_t text_block = 32;

/// Hands each record to `put(p, record, offset)`, which writes at most
/// `room` bytes at `p` and returns the end: for the forms that list one
/// record at a time.
template <typename Put>
bool list_one_at_a_time(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                        std::size_t room, output_buffer& out, const Put& put) {
    char* const start = out.data.get();
    char* const limit = start + out.capacity - room;
    char* p = start + out.used;
    for (std::size_t i = 0; i < count; ++i) {
        if (p > limit) {
            out.used = static_cast<std::size_t>(p - start);
            if (!drain(out)) return false;
            p = start + out.used;  // after what drain kept
        }
        p = put(p, records + i * vm_instruction_size, first_offset + i * vm_instruction_size);
    }
    out.used = static_cast<std::size_t>(p - start);
    return true;
}

/// The text, copied in whole blocks; returns its end.
inline char* copy_text(char* p, const char* text, std::size_t length) {
    for (std::size_t k = 0; k < length; k += text_block)
        std::memcpy(p + k, text + k, text_block);
    return p + length;
}

/// Hands each record to `put(p, record, offset, text, length)`: its text
/// and the text's length without the line end, or null for a record without
/// text. `put` writes at most `room` bytes at `p` and returns the end.
template <typename Put>
bool list_in_batches(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                     std::size_t room, output_buffer& out, const Put& put) {
    constexpr std::size_t batch = 256;
    char texts[batch * vm_listing_max_length + vm_listing_line_size + text_block];  // per thread
    std::uint8_t lengths[batch];  // where each record's line is, from the library
    char* const start = out.data.get();
    char* const limit = start + out.capacity - room;
    char* p = start + out.used;
    for (std::size_t first = 0; first < count; first += batch) {
        const std::size_t n = count - first < batch ? count - first : batch;
        const std::uint8_t* group = records + first * vm_instruction_size;
        format_vm_records_lines(group, n, texts, sizeof texts - text_block, lengths);
        const char* text = texts;
        for (std::size_t i = 0; i < n; ++i) {
            if (p > limit) {
                out.used = static_cast<std::size_t>(p - start);
                if (!drain(out)) return false;
                p = start + out.used;  // after what drain kept
            }
            const std::uint8_t* record = group + i * vm_instruction_size;
            const std::uint64_t offset = first_offset + (first + i) * vm_instruction_size;
            if (lengths[i] != 0) {
                p = put(p, record, offset, text, lengths[i] - 1u);
                text += lengths[i];
            } else {
                p = put(p, record, offset, nullptr, 0);
            }
        }
    }
    out.used = static_cast<std::size_t>(p - start);
    return true;
}
