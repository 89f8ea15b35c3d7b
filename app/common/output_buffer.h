// A large output buffer in front of a file descriptor, so that a bulk listing
// goes out in few writes. Text is formatted straight into `data` past `used`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io_buffer.h"

struct output_buffer {
    int fd = 1;
    io_buffer<char> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    int error = 0;  ///< errno of the first failed write; nothing is written after it
    /// Writes that are not the last end on a multiple of this within the
    /// file (a page for a regular file, 1 for anything else).
    std::size_t block = 1;
    std::size_t write_size = 64 * 1024;   ///< longest write from the buffer
    std::size_t direct_size = 64 * 1024;  ///< longest write straight from put_through's data
    std::uint64_t position = 0;           ///< where the next byte goes, within the file
    /// The capacity that `data` has room for, taken up once `position`
    /// reaches `grow_at`: a fresh buffer's pages cost more than its larger
    /// writes save on a small output.
    std::size_t room = 0;
    std::uint64_t grow_at = UINT64_MAX;
};

/// An empty buffer of `capacity` bytes in front of `fd`, writing any lengths.
output_buffer make_output_buffer(int fd, std::size_t capacity);

/// A buffer in front of `fd` whose writes are sized and aligned for what it
/// is: whole pages to a regular file, pipe-sized writes to a pipe.
output_buffer make_output_buffer_for(int fd);

/// Writes out all that the buffer holds; false once a write has failed.
bool flush(output_buffer& out);

/// Writes out what may go now (whole blocks to a file) and keeps the rest,
/// less than a block, at the buffer's start: for a full buffer.
bool drain(output_buffer& out);

/// Appends `n` bytes from `data`, writing most of them straight from there
/// rather than through the buffer; what is left of a block stays buffered.
bool put_through(output_buffer& out, const char* data, std::size_t n);
