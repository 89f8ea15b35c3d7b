#include "output_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t page = 4096;

// Write sizes, each the best of bench/write_sizes.sh for its kind of output:
// a file takes larger writes than a pipe, whose own size is best by far
// (the figures: doc/performance.md).
constexpr std::size_t file_write = 256 * 1024;
constexpr std::size_t pipe_write = 64 * 1024;
constexpr std::size_t device_write = 256 * 1024;

// Text written straight from a thread's buffer (put_through) is not in this
// core's cache anyway: a range's text in one write brings the threaded
// listing to a file closer to dd's floor (bench/thread_scaling.sh).
constexpr std::size_t file_direct_write = 1024 * 1024;

// The larger writes wait for the first 16 MiB of output: on a listing of a
// few MB, faulting in a larger buffer costs more than its writes save; on
// hundreds of MB the larger writes win (bench/wall_ratio against a build
// with the small buffer throughout).
constexpr std::size_t first_capacity = 64 * 1024;
constexpr std::uint64_t grow_after = 16 << 20;

bool write_all(output_buffer& out, const char* data, std::size_t n, std::size_t most) {
    if (out.error != 0) return false;
    std::size_t done = 0;
    while (done < n) {
        const std::size_t want = n - done < most ? n - done : most;
        const ssize_t k = ::write(out.fd, data + done, want);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            out.error = k < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(k);
    }
    out.position += n;
    return true;
}

}  // namespace

output_buffer make_output_buffer(int fd, std::size_t capacity) {
    output_buffer out;
    out.fd = fd;
    out.data = make_io_buffer<char>(capacity);
    out.capacity = capacity;
    out.write_size = capacity;
    out.direct_size = capacity;
    return out;
}

output_buffer make_output_buffer_for(int fd) {
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    std::size_t block = 1, write_size = pipe_write, direct_size = pipe_write;  // pipes, terminals
    std::uint64_t position = 0;
    if (known && S_ISREG(st.st_mode)) {
        block = page;
        write_size = file_write;
        direct_size = file_direct_write;
        // Appending writes at the end, whatever the offset says.
        const int flags = ::fcntl(fd, F_GETFL);
        const off_t at =
            flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
        position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    } else if (known && S_ISCHR(st.st_mode) && !::isatty(fd)) {
        write_size = device_write;
        direct_size = file_direct_write;
    }
    // A whole write's worth of blocks, and room for the block left over.
    output_buffer out = make_output_buffer(fd, write_size + block);
    out.block = block;
    out.write_size = write_size;
    out.direct_size = direct_size;
    out.position = position;
    if (write_size > first_capacity) {
        out.room = out.capacity;
        out.capacity = first_capacity + block;
        out.grow_at = position + grow_after;
    }
    return out;
}

bool flush(output_buffer& out) {
    if (!write_all(out, out.data.get(), out.used, out.write_size)) return false;
    out.used = 0;
    return true;
}

bool drain(output_buffer& out) {
    if (out.position >= out.grow_at) {
        out.capacity = out.room;
        out.grow_at = UINT64_MAX;
    }
    if (out.block == 1) return flush(out);
    const std::uint64_t end = (out.position + out.used) / out.block * out.block;
    const auto whole = static_cast<std::size_t>(end - out.position);
    if (!write_all(out, out.data.get(), whole, out.write_size)) return false;
    std::memmove(out.data.get(), out.data.get() + whole, out.used - whole);
    out.used -= whole;
    return true;
}

bool put_through(output_buffer& out, const char* data, std::size_t n) {
    if (out.error != 0) return false;
    // Top what is buffered up to a block's end (or a file that starts off
    // one), so that the direct writes start on one.
    std::size_t fill = (out.block - (out.position + out.used) % out.block) % out.block;
    if (fill > n) fill = n;
    if (out.used > 0 || fill > 0) {
        if (out.capacity - out.used < fill && !drain(out)) return false;
        std::memcpy(out.data.get() + out.used, data, fill);
        out.used += fill;
        data += fill;
        n -= fill;
        if (n == 0) return true;
        if (!flush(out)) return false;
    }
    const std::size_t direct = n / out.block * out.block;
    if (!write_all(out, data, direct, out.direct_size)) return false;
    std::memcpy(out.data.get(), data + direct, n - direct);
    out.used = n - direct;
    return true;
}
