// Memory for read and write buffers. Reading a file into a buffer that is not
// 32-byte aligned was several times slower here (measured with
// bench/disasm_vs_baseline.sh: the kernel's copy out of the page cache), and
// new[] promises 16 bytes only: buffers start on a page.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

struct io_buffer_free {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <typename T>
using io_buffer = std::unique_ptr<T[], io_buffer_free>;

inline constexpr std::size_t io_buffer_alignment = 4096;

/// `size` bytes (T is a byte type), uninitialised and page-aligned; throws
/// std::bad_alloc when out of memory.
template <typename T>
io_buffer<T> make_io_buffer(std::size_t size) {
    static_assert(sizeof(T) == 1);
    const std::size_t pages = size / io_buffer_alignment + (size % io_buffer_alignment != 0);
    void* p =
        std::aligned_alloc(io_buffer_alignment, (pages == 0 ? 1 : pages) * io_buffer_alignment);
    if (p == nullptr) throw std::bad_alloc();
    return io_buffer<T>(static_cast<T*>(p));
}
