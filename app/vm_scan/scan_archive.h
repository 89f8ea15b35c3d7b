// vm_scan -z: the bytes inside an input's compressed streams and archive
// members, read with libarchive as they come, never held whole nor written
// out. A member that is itself a compressed stream or an archive is opened
// in turn, down to a given depth.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

/// How far an input is unpacked.
struct unpack_limits {
    unsigned depth = 8;  ///< containers opened within one another, the input's the first
    /// A decompression bomb is refused: an input stops when the bytes
    /// unpacked from it, counted at every level, pass `ratio` times the
    /// bytes read of it plus `allowance`.
    std::uint64_t ratio = 1000;
    std::uint64_t allowance = std::uint64_t{64} << 20;
};

/// A plain stream of unpacked bytes, for the scan: read_some(to, want)
/// gives up to `want` bytes, 0 at its end, -1 when it failed (why() says).
class unpacked_stream {
  public:
    virtual ~unpacked_stream() = default;
    virtual ssize_t read_some(void* to, std::size_t want) = 0;
    /// Why the last read failed.
    virtual std::string why() const = 0;
    /// The input itself, neither compressed nor an archive.
    bool plain = false;
};

/// What unpacking an input came to.
struct unpack_end {
    bool container = false;  ///< false: the input is neither compressed nor an archive
    bool failed = false;     ///< something was not read, and told
    bool stopped = false;    ///< member asked to stop
};

/// Unpacks the input `fd` named `name` ("outer.deb"). Each plain stream
/// inside it is handed to member(path, stream), `path` being the input's
/// name and the members' names after '!' ("outer.deb!data.tar.xz!usr/bin/
/// tool"; a compressed stream adds none); member returns false to stop.
/// When the input is neither compressed nor an archive, nothing is handed
/// when `sized` (the caller scans it at its offsets), else it is handed
/// whole as itself. A member that cannot be read is told and the walk goes
/// on where it can; member_failed(subject, why) tells each failure once,
/// a decompression bomb among them, which ends the input.
unpack_end unpack_input(
    int fd, bool sized, const std::string& name, const unpack_limits& limits,
    const std::function<bool(const std::string& path, unpacked_stream& stream)>& member,
    const std::function<void(const std::string& subject, const std::string& why)>& member_failed);
