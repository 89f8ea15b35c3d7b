#include "stream_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/parallel_input.h"

namespace {

constexpr std::uint64_t hole_step = std::uint64_t{1} << 20;

// A temporary file without a name in $TMPDIR (else /tmp), or -1.
int unnamed_file() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without O_TMPFILE: a name, taken away at once.
    std::string name = std::string(dir) + "/vm_scan.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

int write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

stream_spool::~stream_spool() {
    close_file();
}

void stream_spool::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool stream_spool::open_file() {
    fd_ = unnamed_file();
    if (fd_ < 0) return false;
    origin_ = base_;
    punched_ = 0;
    if (write_all(fd_, memory_.data() + start_, memory_.size() - start_, 0) != 0) {
        close_file();  // the bytes stay in memory
        return false;
    }
    std::vector<std::uint8_t>().swap(memory_);
    start_ = 0;
    return true;
}

int stream_spool::append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Without a file to be had, memory holds it all, as a kept-bytes scanner would.
    if (fd_ < 0 && !no_file_ && memory_.size() - start_ + size > limit_ && !open_file())
        no_file_ = true;  // not tried again: each try copies what memory holds
    if (fd_ >= 0) {
        const int error = write_all(fd_, bytes, size, end_ - origin_);
        if (error == 0) {
            end_ += size;
            return 0;
        }
        // A full disk or `ulimit -f`: memory takes over, if it can.
        if (!back_to_memory()) return error;
    }
    try {
        memory_.insert(memory_.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    end_ += size;
    return 0;
}

bool stream_spool::back_to_memory() {
    try {
        std::vector<std::uint8_t> held(static_cast<std::size_t>(end_ - base_));
        int error = 0;
        if (read_at(fd_, held.data(), held.size(), base_ - origin_, error) != held.size())
            return false;
        memory_.swap(held);
    } catch (const std::bad_alloc&) {
        return false;
    }
    start_ = 0;
    close_file();
    no_file_ = true;
    return true;
}

const std::uint8_t* stream_spool::at(std::uint64_t offset, std::size_t size, int& error) {
    if (offset < base_ || offset > end_ || size > end_ - offset) {
        error = EINVAL;
        return nullptr;
    }
    if (fd_ < 0) return memory_.data() + start_ + (offset - base_);
    piece_.resize(size);
    error = 0;
    if (read_at(fd_, piece_.data(), size, offset - origin_, error) != size) {
        if (error == 0) error = EIO;
        return nullptr;
    }
    return piece_.data();
}

void stream_spool::drop_before(std::uint64_t offset) {
    if (offset <= base_) return;
    if (offset > end_) offset = end_;
    const std::uint64_t dropped = offset - base_;
    base_ = offset;
    if (fd_ >= 0) {
        if (base_ == end_) {
            close_file();  // nothing held: back to memory
            return;
        }
        const std::uint64_t to = (base_ - origin_) / hole_step * hole_step;
        // A file system that cannot punch holes keeps the bytes: only room is lost.
        if (to > punched_ &&
            ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(punched_), static_cast<off_t>(to - punched_)) == 0)
            punched_ = to;
        return;
    }
    start_ += static_cast<std::size_t>(dropped);
    if (start_ == memory_.size()) {
        memory_.clear();
        start_ = 0;
    } else if (start_ >= memory_.size() / 2) {
        memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}
