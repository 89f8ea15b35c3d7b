#include "record_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vm_listing/listing.h>
#include "common/inputs.h"
#include "common/io_buffer.h"
#include "common/progress.h"

namespace {

// Passes over `skip` bytes of `fd`: by seeking in a regular file, by reading
// and dropping elsewhere. Returns the bytes passed over (fewer at the end of
// the input) or -1 with errno set.
std::int64_t skip_input(int fd, std::uint64_t skip, std::uint8_t* buffer, std::size_t size) {
    struct stat st;
    if (skip == 0) return 0;
    // A file or a disk is skipped to its end at most, by seeking; a device
    // that seeks (/dev/zero) by seeking, however far: reading and dropping
    // 2^62 bytes never ends. A file that reports no size (/proc, /sys) may
    // still hold bytes: it is read, as a pipe is.
    if (::fstat(fd, &st) == 0) {
        const std::optional<std::uint64_t> size = input_size(fd, st);
        const off_t here = size || S_ISCHR(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
        if (here >= 0) {
            const auto at = static_cast<std::uint64_t>(here);
            const std::uint64_t left = !size ? UINT64_MAX : *size > at ? *size - at : 0;
            const std::uint64_t by = skip < left ? skip : left;
            if (by <= static_cast<std::uint64_t>(INT64_MAX - here) &&
                ::lseek(fd, here + static_cast<off_t>(by), SEEK_SET) >= 0)
                return static_cast<std::int64_t>(by);
        }
    }
    std::uint64_t done = 0;
    while (done < skip) {
        const std::uint64_t want = skip - done < size ? skip - done : size;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Input is read this much at a time: a multiple of the record size.
constexpr std::size_t stream_chunk = 64 * 1024;
static_assert(stream_chunk % vm_instruction_size == 0);

// Lists from where `fd` stands, byte `at` of its input, into `out`, reading
// through `buffer` (stream_chunk bytes).
input_result list_from(int fd, std::uint64_t at, std::uint64_t count, const listing_style& style,
                       std::uint8_t* buffer, output_buffer& out) {
    input_result result;
    result.length = at;
    std::uint64_t left = count;  // records still to list
    std::size_t held = 0;        // bytes in the buffer not yet listed: less than one record
    std::uint64_t listed = at;   // offset of the buffer's first byte within the input
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer + held, stream_chunk - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.read_error = errno;
            break;
        }
        if (n == 0) break;
        result.length += static_cast<std::size_t>(n);
        progress_reached(result.length);
        held += static_cast<std::size_t>(n);
        std::size_t whole = held / vm_instruction_size;
        if (whole > left) whole = static_cast<std::size_t>(left);
        if (!list_records(buffer, whole, listed, style, out)) {
            result.output_failed = true;
            return result;
        }
        left -= whole;
        const std::size_t done = whole * vm_instruction_size;
        std::memmove(buffer, buffer + done, held - done);
        held -= done;
        listed += done;
    }
    // Bytes read past the last record listed are not trailing when the count
    // ended the listing.
    result.trailing = left == 0 ? 0 : held;
    return result;
}

}  // namespace

std::size_t listing_room(const listing_style& style) {
    return style.form->room(style);
}

std::size_t listing_capacity(std::size_t count, const listing_style& style) {
    // The last record's check is against a whole record's room, and the bulk
    // listing wants room for one line more, and its NUL.
    return count * listing_room(style) + record_room(style) + 1;
}

bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    if (out.error != 0) return false;
    return style.form->list(records, count, first_offset, style, out);
}

input_result list_stream(int fd, const listing_style& style, const input_range& range,
                         output_buffer& out) {
    const auto buffer = make_io_buffer<std::uint8_t>(stream_chunk);
    const std::int64_t skipped = skip_input(fd, range.skip, buffer.get(), stream_chunk);
    if (skipped < 0) {
        input_result result;
        result.read_error = errno;
        return result;
    }
    return list_from(fd, static_cast<std::uint64_t>(skipped), range.count, style, buffer.get(),
                     out);
}

input_result list_stream_at(int fd, std::uint64_t at, std::uint64_t count,
                            const listing_style& style, output_buffer& out) {
    const auto buffer = make_io_buffer<std::uint8_t>(stream_chunk);
    return list_from(fd, at, count, style, buffer.get(), out);
}

input_result list_bytes(const std::uint8_t* data, std::size_t size, const listing_style& style,
                        const input_range& range, output_buffer& out) {
    input_result result;
    const std::size_t skip = range.skip < size ? static_cast<std::size_t>(range.skip) : size;
    std::size_t whole = (size - skip) / vm_instruction_size;
    const bool cut_by_count = whole >= range.count;
    if (cut_by_count) whole = static_cast<std::size_t>(range.count);
    result.length = size;
    result.trailing = cut_by_count ? 0 : (size - skip) % vm_instruction_size;
    result.output_failed = !list_records(data + skip, whole, skip, style, out);
    return result;
}
