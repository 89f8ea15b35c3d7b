// vm_scan: finds runs of VM instruction records inside any file (a memory
// dump, an executable, a disk image) and reports each, with its listing on
// request.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vm_listing/listing.h>
#include <vm_listing/scan.h>
#include <vm_listing/vm_listing.h>
#include "common/command_line.h"
#include "common/elf_layout.h"
#include "common/guarded_main.h"
#include "common/inputs.h"
#include "common/io_buffer.h"
#include "common/output_file.h"
#include "common/parallel_input.h"
#include "common/progress.h"
#include "common/quoted_name.h"
#include "common/tool_status.h"
#include "decoders/instruction_decoder.h"
#include "scan_archive.h"
#include "scan_map.h"
#include "scan_options.h"
#include "scan_process.h"
#include "scan_report.h"
#include "stream_spool.h"

namespace {

constexpr const char* program = "vm_scan";

int misuse(const std::string& subject, const std::string& why) {
    return report_misuse(program, subject, why);
}

// The library's x86 check (Zydis, loaded on its first use), noting that it
// ran: a Zydis that is installed but will not load is said at the end.
int x86_check(const unsigned char* code, std::size_t length, void* context) {
    auto& used = *static_cast<std::atomic<bool>*>(context);
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
    return vm_listing_x86_check(code, length, nullptr);
}

// Written by the scanner's threads as they read: atomics.
struct file_source {
    int fd;
    std::atomic<int> error{0};
    std::atomic<bool> shrank{false};  // a read found the end before the size scanned
    std::atomic<std::uint64_t> end_found{~std::uint64_t{0}};
};

void lower_to(std::atomic<std::uint64_t>& value, std::uint64_t to) {
    std::uint64_t now = value.load();
    while (to < now && !value.compare_exchange_weak(now, to)) {
    }
}

// Reads for the scanner's threads, and again for a run's listing.
std::size_t read_source(file_source& source, std::uint64_t offset, void* to, std::size_t want) {
    int error = 0;
    const std::size_t got = read_at(source.fd, to, want, offset, error);
    progress_reached(offset + got);
    if (got < want) {
        if (error != 0)
            source.error = error;
        else {
            source.shrank = true;
            lower_to(source.end_found, offset + got);
        }
    }
    return got;
}

// The map's entropy band of a file: a 64 KiB block at each of up to 1000
// places along it, so that a map costs at most 64 MB of reading whatever the
// file's size.
void sample_entropy(int fd, std::uint64_t size, map_input& map) {
    map.size = size;
    const std::uint64_t blocks = (size + map_block - 1) / map_block;
    const std::uint64_t samples = std::min<std::uint64_t>(blocks, 1000);
    std::vector<unsigned char> block(map_block);
    for (std::uint64_t k = 0; k < samples; ++k) {
        const std::uint64_t offset = blocks * k / samples * map_block;
        int error = 0;
        const std::size_t got = read_at(fd, block.data(), block.size(), offset, error);
        if (got == 0) break;
        map.entropy.emplace_back(offset, byte_entropy(block.data(), got));
    }
}

/// How scanning an input ended, for its message.
struct scan_end {
    int error = 0;        ///< errno of a failed read (ENOMEM: memory short), or 0
    int spool_error = 0;  ///< errno of holding a pipe's bytes for a run's listing, or 0
    std::string why;      ///< a message of its own, said before any other
};

// An input of `size` bytes (a file, a disk): read at its offsets by the
// scanner's threads, and again a piece at a time for a run's listing.
scan_end scan_sized(int fd, std::uint64_t size, const vm_scan_options& scan, unsigned jobs,
                    scan_reporter& out) {
    scan_end result;
    file_source source{fd};
    std::vector<std::uint8_t> bytes;
    const run_records records_at = [&](std::uint64_t offset,
                                       std::uint64_t n) -> const std::uint8_t* {
        const std::size_t length = static_cast<std::size_t>(n * vm_instruction_size);
        bytes.resize(length);
        return read_source(source, offset, bytes.data(), length) == length ? bytes.data() : nullptr;
    };
    auto read = [&](std::uint64_t offset, void* to, std::size_t want) {
        return read_source(source, offset, to, want);
    };
    auto found = [&](const vm_scan_run& run, const unsigned char*) {
        return out.take_run(run, records_at);
    };
    const unsigned threads = jobs != 0 ? jobs : threads_for_bytes(size, 1);
    vm_scan_end end = vm_scan_end::done;
    bool no_memory = false;
    try {
        end = vm_scan_source(read, size, scan, threads, found);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    if (source.error == 0 && source.shrank && end != vm_scan_end::done && !out.write_failed()) {
        // Say what happened: the runs before the end it found were reported.
        char why[128];
        std::snprintf(why, sizeof why,
                      "file shrank while scanned (%" PRIu64 " bytes, not %" PRIu64 ")",
                      source.end_found.load(), size);
        result.why = why;
        return result;
    }
    if (end == vm_scan_end::read_failed || (end != vm_scan_end::done && source.error))
        result.error = source.error != 0 ? source.error.load() : EIO;
    else if (no_memory)
        result.error = ENOMEM;
    if (out.map() != nullptr && result.error == 0) sample_entropy(fd, size, *out.map());
    return result;
}

// Reads up to `want` bytes of a stream: read(2)'s answer.
using stream_read = std::function<ssize_t(void* to, std::size_t want)>;

// An input without a size (a pipe, /proc's files, a member unpacked):
// read to its end, in order. The runs' bytes are kept here, not by the
// scanner, so that a long run waits in a temporary file rather than in
// memory.
scan_end scan_stream(const stream_read& read_some, const vm_scan_options& scan,
                     const scan_options& options, scan_reporter& out) {
    scan_end result;
    int& error = result.error;
    int& spool_error = result.spool_error;
    stream_spool spool;
    const bool keep = options.list || !options.extract.empty() || options.yara;
    int read_back_error = 0;  // of reading the spool back
    const run_records records_at = [&](std::uint64_t offset, std::uint64_t n) {
        return spool.at(offset, static_cast<std::size_t>(n * vm_instruction_size), read_back_error);
    };
    auto found = [&](const vm_scan_run& run, const unsigned char*) {
        return out.take_run(run, records_at);
    };
    try {
        // Made at the first byte: an empty input (many are) needs none.
        std::unique_ptr<vm_scanner> scanner;
        // Uncleared: clearing 1 MiB was most of an empty input's cost.
        constexpr std::size_t buffer_size = 1 << 20;
        const auto buffer = make_io_buffer<char>(buffer_size);
        std::uint64_t read_so_far = 0;
        stream_entropy entropy;
        for (;;) {
            const ssize_t n = read_some(buffer.get(), buffer_size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) {
                if (scanner) scanner->finish(found);
                break;
            }
            if (!scanner) scanner = std::make_unique<vm_scanner>(scan);
            read_so_far += static_cast<std::uint64_t>(n);
            progress_reached(read_so_far);
            if (out.map() != nullptr)
                entropy.add(reinterpret_cast<const unsigned char*>(buffer.get()),
                            static_cast<std::size_t>(n));
            if (keep) {
                spool_error = spool.append(buffer.get(), static_cast<std::size_t>(n));
                if (spool_error != 0) break;
            }
            if (!scanner->feed(buffer.get(), static_cast<std::size_t>(n), found)) break;
            if (keep) spool.drop_before(scanner->undecided());
        }
        if (read_back_error != 0) spool_error = read_back_error;
        if ((error != 0 || spool_error != 0) && !out.write_failed() && read_back_error == 0) {
            // What was read is still scanned: its runs come before the message.
            if (scanner) scanner->finish(found);
        }
        if (read_back_error != 0) spool_error = read_back_error;
        if (out.map() != nullptr) {
            out.map()->size = read_so_far;
            out.map()->entropy = entropy.finish();
        }
    } catch (const std::bad_alloc&) {
        if (error == 0) error = ENOMEM;
    }
    return result;
}

// An ELF input's layout, for its runs' addresses and the map's sections.
// One that starts as ELF but is not valid is still scanned, its runs by
// offset alone, after a note.
void read_layout(int fd, std::uint64_t size, const std::string& name, elf_layout& layout,
                 map_input* map) {
    const elf_reader read = [fd](std::uint64_t offset, void* to, std::size_t want) {
        int error = 0;
        return read_at(fd, to, want, offset, error);
    };
    const std::string why = layout.read(read, size);
    if (!why.empty()) {
        std::fflush(stdout);
        report_error(program, input_name(name).c_str(),
                     ("not a valid ELF file (" + why + "); runs by offset only").c_str());
        layout = elf_layout();
        return;
    }
    if (map != nullptr)
        for (const elf_section& s : layout.sections())
            map->sections.push_back({s.begin, s.end, s.name});
}

constexpr int exit_plain = -1;  // not compressed, no archive: scanned as it is

// With -z: scans each stream unpacked of `input` (`name`); returns the exit
// status, or exit_plain when the input is neither compressed nor an
// archive and has a size (scanned at its offsets then, on threads).
int scan_unpacked(const std::string& name, input_file& input, bool sized,
                  const vm_scan_options& scan, const scan_options& options, scan_reporter& out) {
    const std::string shown = input.is_stdin() ? standard_input_name : name;
    bool failed = false;
    auto member_failed = [&](const std::string& subject, const std::string& why) {
        std::fflush(stdout);
        report_error(program, input_name(subject).c_str(), why.c_str());
        failed = true;
    };
    auto member = [&](const std::string& path, unpacked_stream& stream) {
        if (!stream.plain) {
            out.begin_member(path, shown.size(), path.size() > shown.size());
            progress_input(input_name(path), 0);  // its bytes unpacked, of a size not known
        }
        const scan_end end =
            scan_stream([&](void* to, std::size_t want) { return stream.read_some(to, want); },
                        scan, options, out);
        if (out.write_failed()) return false;
        if (!out.extract_failed().empty()) {
            member_failed(out.extract_failed(), out.extract_why());
            return false;
        }
        if (!stream.why().empty())
            member_failed(path, stream.why());
        else if (end.error != 0)
            member_failed(path, std::strerror(end.error));
        else if (end.spool_error != 0)
            member_failed(path, std::string("cannot hold a run's bytes for its listing: ") +
                                    std::strerror(end.spool_error));
        return true;
    };
    unpack_limits limits;
    limits.depth = options.unpack_depth;
    unpack_end end;
    try {
        end = unpack_input(input.fd(), sized, shown, limits, member, member_failed);
    } catch (const std::bad_alloc&) {
        member_failed(shown, std::strerror(ENOMEM));
    }
    if (!end.container && sized && !failed) return exit_plain;
    if (out.write_failed()) return exit_io_failure;
    return failed ? exit_io_failure : exit_ok;
}

// Scans one input; returns its exit status.
int scan_input(const std::string& name, const vm_scan_options& scan, const scan_options& options,
               bool headers, bool& first, bool several, map_input* map, scan_reporter& out) {
    auto fail_because = [&](const char* why) {
        std::fflush(stdout);
        report_error(program, input_name(name).c_str(), why);
        return exit_io_failure;
    };
    input_file input;
    if (const std::string why = input.open(name, out.output()); !why.empty())
        return fail_because(why.c_str());
    // JSON escapes the name itself: as it is, not quoted.
    const std::string shown = input.is_stdin() ? standard_input_name : name;
    out.begin_input(name, input.is_stdin(), several && options.json ? shown : std::string(), map);
    if (headers) {
        if (!out.put(input_header(name, first))) return exit_io_failure;
        first = false;
    }
    const std::optional<std::uint64_t> size = input_size(input.fd(), input.status());
    progress_input(input_name(name), size.value_or(0));
    out.set_layout(nullptr);
    if (options.unpack) {
        const int status = scan_unpacked(name, input, size.has_value(), scan, options, out);
        if (status != exit_plain) return status;
    }
    elf_layout layout;
    if (size) read_layout(input.fd(), *size, name, layout, map);
    out.set_layout(layout.is_elf() ? &layout : nullptr);
    const int fd = input.fd();
    const scan_end end =
        size ? scan_sized(fd, *size, scan, options.jobs, out)
             : scan_stream([fd](void* to, std::size_t want) { return ::read(fd, to, want); }, scan,
                           options, out);
    if (!end.why.empty()) return fail_because(end.why.c_str());
    if (!out.extract_failed().empty()) {
        std::fflush(stdout);
        report_error(program, out.extract_failed().c_str(), out.extract_why().c_str());
        return exit_io_failure;
    }
    if (out.write_failed()) return exit_io_failure;
    if (end.error != 0) return fail_because(std::strerror(end.error));
    if (end.spool_error != 0)
        return fail_because((std::string("cannot hold a run's bytes for its listing: ") +
                             std::strerror(end.spool_error))
                                .c_str());
    return exit_ok;
}

// Writes the map to `path`, replacing a regular file only once it is
// written whole; false, with the message given, when it could not.
bool draw_map(const std::string& path, const std::vector<map_input>& maps, double threshold) {
    const std::string svg = map_svg(maps, threshold);
    output_file file;
    std::string what;
    auto failed = [&](const std::string& subject, int error) {
        std::fflush(stdout);
        report_error(program, quoted_name(subject).c_str(), std::strerror(error));
        return false;
    };
    if (!open_output(path, file, what)) return failed(what, errno);
    for (std::size_t done = 0; done < svg.size();) {
        const ssize_t n = ::write(file.fd, svg.data() + done, svg.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(file.fd);
            discard_output(file);
            return failed(path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (!commit_output(file)) {
        const int error = errno;
        discard_output(file);
        return failed(path, error);
    }
    return true;
}

}  // namespace

static int run(int argc, char** argv) {
    scan_options options;
    if (const command_line line = parse_scan_command_line(argc, argv, options); line.refused())
        return misuse(line.subject(), line.why());
    if (options.help) return show_help(scan_tool);
    if (options.version) return show_version(program);
    scan_reporter out(options);
    if (options.extract == "-" && ::isatty(1))
        return misuse("standard output",
                      "is a terminal; records are not written to it (--extract=DIR)");
    if (!options.extract.empty() && options.extract != "-") {
        // A directory that is not there is made, as unzip -d does.
        if (!make_directories(options.extract)) {
            report_error(program, quoted_name(options.extract).c_str(), std::strerror(errno));
            return exit_io_failure;
        }
        out.set_extract_name_max(longest_name_in(options.extract));
    }
    vm_scan_options scan;
    scan.min_records = static_cast<std::size_t>(options.min_records);
    scan.min_score = options.threshold;
    std::atomic<bool> checked{false};
    if (options.check && x86_decoder_present()) {
        scan.native_check = x86_check;
        scan.native_context = &checked;
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const std::vector<std::string> stdin_only{"-"};
    const std::vector<std::string>& inputs = options.files.empty() ? stdin_only : options.files;
    const bool several = inputs.size() > 1;
    if (!options.map.empty()) {
        // The map replaces its file at the end: never an input's.
        struct stat map_st, input_st;
        if (::stat(options.map.c_str(), &map_st) == 0)
            for (const std::string& input : inputs)
                if (input != "-" && ::stat(input.c_str(), &input_st) == 0 &&
                    input_st.st_dev == map_st.st_dev && input_st.st_ino == map_st.st_ino)
                    return misuse(options.map, "the map's file is also an input");
    }
    bool first = true;
    int status = exit_ok;
    std::optional<progress_meter> progress;
    if (progress_wanted(options.progress)) progress.emplace(program, "runs");
    if (options.pid != 0) {
        status = scan_process(static_cast<pid_t>(options.pid), scan, options, out);
        progress.reset();
        if (out.write_error() != 0) return report_write_error(program, out.write_error());
        const int flushed = finish_stdout(program);
        return flushed != exit_ok ? flushed : status;
    }
    std::vector<map_input> maps;
    maps.reserve(inputs.size());  // the reporter points into it
    for (const std::string& input : inputs) {
        map_input* map = nullptr;
        if (!options.map.empty()) {
            map = &maps.emplace_back();
            map->name = input;
        }
        if (scan_input(input, scan, options, several && !options.json && !options.yara, first,
                       several, map, out) != exit_ok) {
            status = exit_io_failure;
            if (map != nullptr) map->problem = "not scanned whole";
        }
        if (std::ferror(stdout)) break;
    }
    progress.reset();
    if (!options.map.empty() && !draw_map(options.map, maps, scan.min_score))
        status = exit_io_failure;
    if (checked.load() && !vm_listing_x86_check_available())
        report_error(program, "x86 check",
                     "cannot load the x86 decoder (Zydis); native code taken unchecked");
    if (out.write_error() != 0) return report_write_error(program, out.write_error());
    const int flushed = finish_stdout(program);
    return flushed != exit_ok ? flushed : status;
}

int main(int argc, char** argv) {
    return guarded_main(program, run, argc, argv);
}
