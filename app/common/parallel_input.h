// What the programs' threaded paths share: how many threads a file is worth,
// and reading a file's bytes at an offset.
#pragma once

#include <cstddef>
#include <cstdint>

/// Threads for `bytes` of input: one for each `bytes_a_thread`, up to
/// vm_listing_processors() (one per processor this process may run on, 16
/// at most); at least 1.
unsigned threads_for_bytes(std::uint64_t bytes, std::uint64_t bytes_a_thread);

/// Reads up to `want` bytes at `offset` with pread: fewer at the end of the
/// file or before a read error, whose errno is left in `error`.
std::size_t read_at(int fd, void* to, std::size_t want, std::uint64_t offset, int& error);
