// A large output buffer in front of a file descriptor, so that a bulk listing
// goes out in few writes. Text is formatted straight into `data` past `used`.
#pragma once

#include <cstddef>
#include "io_buffer.h"

struct output_buffer {
    int fd = 1;
    io_buffer<char> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    int error = 0;  ///< errno of the first failed write; nothing is written after it
};

/// An empty buffer of `capacity` bytes in front of `fd`.
output_buffer make_output_buffer(int fd, std::size_t capacity);

/// Writes out what the buffer holds; false once a write has failed.
bool flush(output_buffer& out);
