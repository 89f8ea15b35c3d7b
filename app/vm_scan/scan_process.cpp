/*
 * Scans the readable memory of a running process. The mappings are listed from /proc, one probe
 * read settles permission, and each mapping gets a place in one imaginary source whose offsets run
 * from 0 to a total. The scanner reads that source through a callback that turns offsets into
 * process addresses; each run found is turned back into an address, given its mapping's name and
 * handed to the reporter. Read errors are noted per mapping on the way and weighed only after the
 * scan, when the exit status is settled.
 */
#include "scan_process.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <vm_listing/vm_instruction.h>
#include "common/parallel_input.h"
#include "common/progress.h"
#include "common/quoted_name.h"
#include "common/tool_status.h"

namespace {

constexpr const char* program = "vm_scan";

struct mapping {
    // Half-open: `end` is the first address past the mapping, so the size is end - begin.
    std::uint64_t begin, end;
    std::string name;  // the file, [heap], [stack], ..., or "anon"
};

// The readable mappings of /proc/PID/maps, in order of address; false, with
// errno, when it cannot be read.
bool read_maps(pid_t pid, std::vector<mapping>& maps) {
    const std::string path = "/proc/" + std::to_string(pid) + "/maps";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[65536];
    for (;;) {
        // A read of a /proc file may return less than the whole text, so only a count of 0 ends
        // the loop.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, which the caller turns into its message.
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        unsigned long long begin = 0, end = 0;
        char perms[8] = {};
        // %n stores how far the line was read and does not count in sscanf's result, nor do the
        // skipped %*s fields, so 3 means both addresses and the permissions. In "00400000-00401000
        // r-xp 00000000 08:01 42   /opt/a b" it is the index of the "/", which keeps a name with
        // spaces whole.
        int name_at = 0;
        // start-end perms offset dev inode [name]
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &begin, &end, perms,
                        &name_at) < 3)
            continue;
        // Later code relies on a size above 0 and on memory that its permissions let one read.
        if (perms[0] != 'r' || end <= begin) continue;
        std::string name = name_at > 0 && static_cast<std::size_t>(name_at) <= line.size()
                               ? line.substr(static_cast<std::size_t>(name_at))
                               : std::string();
        maps.push_back({begin, end, name.empty() ? "anon" : name});
    }
    errno = 0;
    return true;
}

// Reads the process's memory at an address; reads from several threads.
class process_memory {
  public:
    explicit process_memory(pid_t pid) : pid_(pid) {}
    ~process_memory() {
        if (mem_ >= 0) ::close(mem_);
    }

    /// Up to `want` bytes at `address`; fewer where the memory ends or
    /// cannot be read, the errno in `error`.
    std::size_t read(std::uint64_t address, void* to, std::size_t want, int& error) {
        // The flag only goes from false to true. A thread that still sees false tries the system
        // call and learns the same for itself, so relaxed order is enough.
        if (!use_mem_.load(std::memory_order_relaxed)) {
            std::size_t done = 0;
            while (done < want) {
                iovec local{static_cast<char*>(to) + done, want - done};
                iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + done)),
                             want - done};
                const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == ENOSYS) {
                    use_mem_ = true;
                    break;
                }
                // A short transfer is asked again from where it stopped. When nothing more comes,
                // the bytes before that point still count and the errno tells why; a result of 0
                // sets no errno, hence EIO.
                if (n <= 0) {
                    error = n < 0 ? errno : EIO;
                    return done;
                }
                done += static_cast<std::size_t>(n);
            }
            if (!use_mem_.load()) return done;
        }
        // This starts at `address` again, not at what the loop had done, so the result counts from
        // the start of the buffer whichever way the bytes came.
        return read_at(mem_fd(), to, want, address, error);
    }

  private:
    int mem_fd() {
        // Opened once, on first need: a kernel without process_vm_readv.
        std::call_once(opened_, [this] {
            mem_ = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        });
        return mem_;
    }

    pid_t pid_;
    std::atomic<bool> use_mem_{false};
    std::once_flag opened_;
    // Stays -1 until mem_fd() opens it under `opened_`; threads that arrive meanwhile wait there,
    // so they see the final value.
    int mem_ = -1;
};

// Standard output is flushed first, so that a message comes after the runs already written when
// both go to the same place.
void fail(const std::string& subject, const std::string& why) {
    std::fflush(stdout);
    report_error(program, subject.c_str(), why.c_str());
}

std::string not_permitted(int error) {
    return std::string(std::strerror(error)) +
           ": reading another process's memory needs a debugger's permission (the same user "
           "with ptrace allowed, see /proc/sys/kernel/yama/ptrace_scope, or CAP_SYS_PTRACE)";
}

}  // namespace

int scan_process(pid_t pid, const vm_scan_options& scan, const scan_options& options,
                 scan_reporter& out) {
    const std::string subject = "pid " + std::to_string(pid);
    std::vector<mapping> maps;
    if (!read_maps(pid, maps)) {
        const int e = errno;
        fail(subject, e == ENOENT                 ? std::string("no such process")
                      : e == EACCES || e == EPERM ? not_permitted(e)
                                                  : std::string(std::strerror(e)));
        return exit_io_failure;
    }
    process_memory memory(pid);
    if (!maps.empty()) {
        // Permission is the process's, not a mapping's: asked once.
        unsigned char byte;
        // Only a refusal or a missing process ends the scan here. Another error, such as EFAULT
        // for a first page that cannot be read, concerns that mapping alone and is met again in
        // the scan.
        int e = 0;
        if (memory.read(maps.front().begin, &byte, 1, e) == 0 &&
            (e == EPERM || e == EACCES || e == ESRCH)) {
            fail(subject, e == ESRCH ? std::string("no such process") : not_permitted(e));
            return exit_io_failure;
        }
    }

    // The mappings are scanned as one source, as gcore's dump would hold
    // them, so that all of them share the threads: each at a place of its
    // own (a MiB or 64 KiB boundary, as the scanner's byte statistics go),
    // after at least a page of bytes that hold no record, so that no run
    // joins two mappings.
    constexpr std::uint64_t gap = 4096, big = 1 << 20, small = 1 << 16;
    // The offset of each mapping in the joined source, in rising order, which the binary search in
    // region_of needs.
    std::vector<std::uint64_t> place(maps.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const std::uint64_t size = maps[i].end - maps[i].begin;
        const std::uint64_t align = size >= big ? big : small;
        if (i > 0) total += gap;
        // Rounds up to the boundary. With mappings of 0x3000, 0x200000 and 0x1000 bytes, the first
        // is at 0; the second goes from 0x3000 + 0x1000 = 0x4000 up to 0x100000; the third from
        // 0x300000 + 0x1000 = 0x301000 up to 0x310000.
        total = (total + align - 1) / align * align;
        place[i] = total;
        total += size;
    }
    // One errno for each mapping, all 0 at first; atomic because reads from several threads may
    // fail in the same mapping.
    const auto errors = std::make_unique<std::atomic<int>[]>(maps.size());
    // The last mapping placed at or before `at`. place[0] is 0, so there is one for every offset,
    // and an offset in a gap gives the mapping before the gap: with places 0, 0x100000 and
    // 0x310000, 0x301000 gives 1.
    auto region_of = [&](std::uint64_t at) {
        return static_cast<std::size_t>(std::upper_bound(place.begin(), place.end(), at) -
                                        place.begin() - 1);
    };
    // Fills all of `want`, whatever fails, so that an unreadable page does not end the scan. One
    // request may cross several mappings and gaps; each turn of the loop handles the part up to
    // the next border.
    auto read = [&](std::uint64_t offset, void* to, std::size_t want) {
        auto* bytes = static_cast<unsigned char*>(to);
        for (std::size_t done = 0; done < want;) {
            const std::size_t i = region_of(offset + done);
            const std::uint64_t at = offset + done - place[i];
            const std::uint64_t size = maps[i].end - maps[i].begin;
            std::size_t n;
            if (at < size) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, size - at));
                int e = 0;
                const std::size_t got = memory.read(maps[i].begin + at, bytes + done, n, e);
                if (got < n) {
                    // What cannot be read is scanned as bytes that hold no record.
                    int none = 0;
                    // Swaps only when the slot still holds 0, so the first errno of a mapping is
                    // the one kept.
                    errors[i].compare_exchange_strong(none, e != 0 ? e : EIO);
                    std::memset(bytes + done + got, 0xff, n - got);
                }
            } else {
                // Past the mapping's end: the filler runs to the next mapping's place, alignment
                // included.
                const std::uint64_t next = i + 1 < maps.size() ? place[i + 1] : total;
                n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want - done, next - (offset + done)));
                std::memset(bytes + done, 0xff, n);
            }
            done += n;
        }
        progress_reached(offset + want);
        return want;
    };
    std::vector<std::uint8_t> bytes;
    int records_error = 0;
    // Takes process addresses, not offsets in the joined source, since `found` has already changed
    // the run's offset. It reads the memory anew, and the process may have changed it since the
    // scan. The single buffer is used again by the next call, and a failure stays in records_error
    // for the checks after the scan.
    const run_records records_at = [&](std::uint64_t address,
                                       std::uint64_t n) -> const std::uint8_t* {
        const auto length = static_cast<std::size_t>(n * vm_instruction_size);
        bytes.resize(length);
        return memory.read(address, bytes.data(), length, records_error) == length ? bytes.data()
                                                                                   : nullptr;
    };
    // A run at 0x100040 in a mapping placed at 0x100000 that begins at 0x7f0000000000 is reported
    // at 0x7f0000000040. The name is set before take_run, which writes it in the run's line.
    auto found = [&](const vm_scan_run& run, const unsigned char*) {
        const std::size_t i = region_of(run.offset);
        vm_scan_run at = run;
        at.offset = maps[i].begin + (run.offset - place[i]);  // as /proc/PID/mem's offsets are
        out.set_mapping(&maps[i].name);
        return out.take_run(at, records_at);
    };
    // The name becomes the start of the extracts' file names; there is no "file" key in JSON and
    // no map for a process.
    out.begin_input("pid-" + std::to_string(pid), false, std::string(), nullptr);
    progress_input(subject, total);
    const unsigned threads = options.jobs != 0 ? options.jobs : threads_for_bytes(total, 8u << 20);
    vm_scan_end end = vm_scan_end::done;
    try {
        if (total > 0) end = vm_scan_source(read, total, scan, threads, found);
    } catch (const std::bad_alloc&) {
        fail(subject, std::strerror(ENOMEM));
        return exit_io_failure;
    }
    // The reporter holds a pointer into `maps`, which goes when this function returns.
    out.set_mapping(nullptr);
    // Output failures are looked at before `end`: they stop the scan too, and would otherwise be
    // told as a process that ended. No message is given here; the reporter keeps the errno in
    // write_error().
    if (out.write_failed()) return exit_io_failure;
    if (!out.extract_failed().empty()) {
        fail(out.extract_failed(), out.extract_why());
        return exit_io_failure;
    }
    if (end != vm_scan_end::done || records_error != 0) {
        fail(subject, records_error == ESRCH || records_error == 0
                          ? std::string("the process ended while scanned")
                          : std::string("cannot read a run's records again: ") +
                                std::strerror(records_error));
        return exit_io_failure;
    }
    std::uint64_t skipped = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const int e = errors[i].load();
        // A process that ended outweighs any mappings noted before it, so the note waits until the
        // whole list is seen.
        if (e == ESRCH) {
            fail(subject, "the process ended while scanned");
            return exit_io_failure;
        }
        // Counts the mappings with an error and remembers the first, the only one the note names.
        if (e != 0 && skipped++ == 0) first = i;
    }
    if (skipped != 0) {
        // Some mappings are never readable ([vvar], a file's pages past its
        // end): one note, not a failure.
        char note[64];
        std::snprintf(note, sizeof note, "%" PRIu64 " mapping%s not read whole (", skipped,
                      skipped == 1 ? "" : "s");
        fail(subject, note + quoted_name(maps[first].name) + ": " +
                          std::strerror(errors[first].load()) +
                          (skipped > 1 ? ", ...); the rest scanned" : "); the rest scanned"));
    }
    return exit_ok;
}
