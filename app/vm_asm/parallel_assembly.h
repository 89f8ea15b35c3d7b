// vm_asm on several threads, for a large regular file: the text is cut into
// ranges at lines that are neither indented nor inside one (so that a range
// starts a text), each range assembled on a thread of its own, and the
// records written in input order. Only what one thread would take without a
// word goes this way: at the first range with a refused line or a failed
// read, the threads stop and the one-thread way goes on from that range's
// start, so that the output, the messages and the status are one thread's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/output_buffer.h"

/// Below this many bytes of text one thread is as fast.
inline constexpr std::uint64_t assembly_threads_from = 24u << 20;

/// Where the threads stopped: the byte of the file and the lines before it
/// from which the one-thread way goes on (the file's end when all went
/// well), or output_failed.
struct parallel_assembly {
    std::uint64_t resume_at = 0;
    std::size_t lines = 0;
    bool output_failed = false;
};

/// Assembles the regular file `fd` of `size` bytes, from its start, on up to
/// `threads` threads into `out`.
parallel_assembly assemble_in_parallel(int fd, std::uint64_t size, unsigned threads,
                                       output_buffer& out);

/// Threads for `size` bytes of text by default: one for each 8 MiB, up to
/// one per processor this process may run on, and 16.
unsigned assembly_threads(std::uint64_t size);

/// 3 when `text` starts with UTF-8's byte-order mark, which an editor may
/// put at the start of a file: passed over there; else 0.
inline std::size_t byte_order_mark_length(const char* text, std::size_t length) {
    return length >= 3 && static_cast<unsigned char>(text[0]) == 0xef &&
                   static_cast<unsigned char>(text[1]) == 0xbb &&
                   static_cast<unsigned char>(text[2]) == 0xbf
               ? 3
               : 0;
}
