// Lists a large regular file on several threads: each range of records is
// read with pread and formatted into its own buffer, and the buffers are
// written in input order, so that the output is the single-threaded one.
#pragma once

#include <cstdint>

#include "common/output_buffer.h"
#include "record_listing.h"

/// Threads for a large file of `bytes` to list by default: one per processor
/// that this process may run on (its affinity mask), 16 at most, and one for
/// each 4 MiB.
unsigned default_threads(std::uint64_t bytes);

/// Whether listing `bytes` of a regular file pays for threads by default.
bool worth_threads(std::uint64_t bytes);

/// Lists the range of the regular file `fd` from where it stands, like
/// list_stream, on `jobs` threads (jobs > 1): the same text, and the same
/// result for the messages that follow it (a read error after the records
/// before it, trailing bytes). What is appended past the file's size when
/// listing starts is listed too, by one thread.
input_result list_file_in_parallel(int fd, const listing_style& style, const input_range& range,
                                   unsigned jobs, output_buffer& out);
