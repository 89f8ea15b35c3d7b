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
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <vm_listing/listing.h>
#include <vm_listing/scan.h>
#include <vm_listing/vm_listing.h>
#include "common/command_line.h"
#include "common/guarded_main.h"
#include "common/inputs.h"
#include "common/io_buffer.h"
#include "common/json_text.h"
#include "common/output_file.h"
#include "common/progress.h"
#include "common/quoted_name.h"
#include "common/threads.h"
#include "common/tool_status.h"
#include "decoders/instruction_decoder.h"
#include "scan_map.h"
#include "scan_options.h"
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

/// errno of the first failed write to stdout, before stdio's own state is gone.
int write_error = 0;

/// The longest file name the extract directory takes.
std::size_t extract_name_max = NAME_MAX;

/// Writes what is found in one input.
struct reporter {
    const scan_options& options;
    std::string file;  // for JSON with several inputs; empty otherwise
    std::string line;
    bool write_failed = false;

    bool put(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
            write_failed = true;
            if (write_error == 0) write_error = errno != 0 ? errno : EIO;
        }
        return !write_failed;
    }

    /// A run's line, or with --list its head; `listed` says a listing follows.
    bool begin_run(const vm_scan_run& run, bool listed) {
        const unsigned share =
            static_cast<unsigned>((run.native_records * 100 + run.records / 2) / run.records);
        char head[160];
        line.clear();
        if (options.json) {
            line += "{";
            if (!file.empty()) {
                line += "\"file\":";
                append_json_string(line, file);
                line += ",";
            }
            std::snprintf(
                head, sizeof head,
                "\"offset\":%llu,\"records\":%llu,\"native_records\":%llu,"
                "\"score\":%.1f,\"native_share\":%.2f",
                run.offset, run.records, run.native_records, run.score,
                static_cast<double>(run.native_records) / static_cast<double>(run.records));
            line += head;
            line += listed ? ",\"lines\":[" : "}\n";
        } else {
            std::snprintf(head, sizeof head, "0x%08llx  %llu records  score %.1f  %u%% native\n",
                          run.offset, run.records, run.score, share);
            line += head;
        }
        return put(line);
    }

    /// Lists `count` records of a run at `bytes`, the first at `offset`
    /// (`first` when it is the run's first), and writes them out: a run's
    /// listing goes out piece by piece, however long the run. In JSON, each
    /// record has its place in `lines`, a silent operation's an empty text.
    bool list_piece(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset,
                    bool first) {
        char text[64 * 1024];
        line.clear();
        std::uint64_t next = offset;  // the record whose text comes next, in JSON
        auto add = [&](const char* p, std::size_t n) {
            if (!first) line += ",";
            first = false;
            append_json_string(line, std::string_view(p, n));
        };
        for (std::uint64_t done = 0; done < count;) {
            const std::uint8_t* from = bytes + done * vm_instruction_size;
            const std::uint64_t left = count - done;
            const vm_records_listed l = format_vm_records_with_offsets(
                from, left, offset + done * vm_instruction_size, text, sizeof text);
            if (!options.json) {
                line.append(text, l.length);
            } else {
                // Each line is "OFFSET: TEXT"; records between have no text.
                for (const char* p = text; p < text + l.length;) {
                    const char* end =
                        static_cast<const char*>(std::memchr(p, '\n', text + l.length - p));
                    char* after = nullptr;
                    const std::uint64_t at = std::strtoull(p, &after, 16);
                    for (; next < at; next += vm_instruction_size)
                        add("", 0);
                    add(after + 2, static_cast<std::size_t>(end - after - 2));
                    next += vm_instruction_size;
                    p = end + 1;
                }
            }
            done += l.records;
        }
        for (; options.json && next < offset + count * vm_instruction_size;
             next += vm_instruction_size)
            add("", 0);
        return put(line);
    }

    bool end_run() { return !options.json || put("]}\n"); }

    /// The input's name in extracted files' names ("stdin" for standard input).
    std::string extract_base;
    /// What could not be extracted, and why, once it failed.
    std::string extract_failed, extract_why;

    /// The name of `run`'s extract, the `k`th when the others are taken.
    /// One longer than the directory takes has the input's name cut, to what
    /// leaves room for the longest offset and number, and after it "~" and
    /// a hash of the whole name (FNV-1a, 64 bits): the same for each of the
    /// input's extracts, on every scan, and another input's differs.
    std::string extract_path(const vm_scan_run& run, unsigned k) const {
        char suffix[48];
        if (k == 0)
            std::snprintf(suffix, sizeof suffix, "-%08llx.vm", run.offset);
        else
            std::snprintf(suffix, sizeof suffix, "-%08llx.%u.vm", run.offset, k);
        std::string base = extract_base;
        if (base.size() + std::strlen(suffix) > extract_name_max) {
            std::uint64_t hash = 0xcbf29ce484222325;
            for (const char c : extract_base)
                hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
            constexpr std::size_t longest_suffix = 24, mark_size = 17;  // -OFFSET.999.vm, ~HASH
            std::size_t keep = extract_name_max > longest_suffix + mark_size
                                   ? extract_name_max - longest_suffix - mark_size
                                   : 0;
            // Not within a UTF-8 sequence.
            while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80)
                --keep;
            char mark[24];
            std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
            base.resize(keep);
            base += mark;
        }
        return options.extract + '/' + base + suffix;
    }

    /// Writes the records of `run`, from `records_at` as report() takes
    /// them, to a new file in the extract directory, or to standard output;
    /// false when it could not. The file is written under a temporary name
    /// and given its own only once whole, never over what has that name:
    /// a file cut by a full disk could pass for a shorter run.
    template <typename Records>
    bool extract(const vm_scan_run& run, Records&& records_at) {
        const bool to_stdout = options.extract == "-";
        output_file file;
        std::string path;
        if (!to_stdout) {
            path = extract_path(run, 0);
            std::string what;
            if (!open_new_output(path, file, what)) {
                const int error = errno;
                return extract_failure(
                    quoted_name(what) + (what != path ? ": cannot make a temporary file" : ""),
                    error);
            }
        }
        constexpr std::uint64_t piece = 32768;  // records, 1 MiB
        for (std::uint64_t done = 0; done < run.records; done += piece) {
            const std::uint64_t n = std::min<std::uint64_t>(piece, run.records - done);
            const std::uint8_t* bytes = records_at(run.offset + done * vm_instruction_size, n);
            const auto length = static_cast<std::size_t>(n * vm_instruction_size);
            if (bytes == nullptr) {
                if (!to_stdout) {
                    ::close(file.fd);
                    discard_output(file);
                }
                return false;  // the read's failure is the input's
            }
            if (to_stdout) {
                if (!put(std::string(reinterpret_cast<const char*>(bytes), length))) return false;
            } else if (!write_all(file.fd, bytes, length)) {
                const int error = errno;
                ::close(file.fd);
                discard_output(file);
                return extract_failure(quoted_name(path), error);
            }
        }
        if (to_stdout) return true;
        for (unsigned k = 0;; ++k) {
            if (k > 0) path = extract_path(run, k);
            if (name_new_output(file, path)) return true;
            if (errno != EEXIST || k == 999) break;
        }
        const int error = errno;
        discard_output(file);
        return extract_failure(quoted_name(path), error);
    }

    bool extract_failure(const std::string& subject, int error) {
        extract_failed = subject;
        extract_why = std::strerror(error);
        return false;
    }

    static bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::write(fd, bytes, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return false;
            }
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    /// A run and, with --list, its listing from `records_at(offset, n)`, the
    /// bytes of n records from `offset` or null: written piece by piece,
    /// so that memory stays the same for a run of any length.
    template <typename Records>
    bool report(const vm_scan_run& run, bool listed, Records&& records_at) {
        if (!begin_run(run, listed)) return false;
        if (!listed) return true;
        constexpr std::uint64_t piece = 32768;  // records, 1 MiB
        for (std::uint64_t done = 0; done < run.records; done += piece) {
            const std::uint64_t n = std::min<std::uint64_t>(piece, run.records - done);
            const std::uint64_t offset = run.offset + done * vm_instruction_size;
            const std::uint8_t* bytes = records_at(offset, n);
            if (bytes == nullptr || !list_piece(bytes, n, offset, done == 0)) return false;
        }
        return end_run();
    }
};

/// With --map: what the map shows of the input being scanned.
map_input* mapping = nullptr;

// A run found: counted for the progress line, placed on the map.
void note_run(const vm_scan_run& run) {
    progress_found();
    if (mapping != nullptr) mapping->runs.push_back({run.offset, run.records, run.score});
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

struct file_scan {
    reporter* out;
    file_source* source;
    std::vector<std::uint8_t> bytes;
};

/// A run reported, and with --extract its records written; `records_at`
/// gives the bytes of its records a piece at a time.
template <typename Records>
int take_run(reporter& out, const vm_scan_run& run, bool listed, Records&& records_at) {
    const std::string& extract = out.options.extract;
    if (extract != "-" && !out.report(run, listed, records_at)) return 1;
    return extract.empty() || out.extract(run, records_at) ? 0 : 1;
}

// A run found in a file; false to stop.
bool found_in_file(file_scan& scan, const vm_scan_run& run) {
    note_run(run);
    // Read again, a piece at a time.
    return take_run(
               *scan.out, run, scan.out->options.list,
               [&](std::uint64_t offset, std::uint64_t n) -> const std::uint8_t* {
                   const std::size_t length = static_cast<std::size_t>(n * vm_instruction_size);
                   scan.bytes.resize(length);
                   return read_source(*scan.source, offset, scan.bytes.data(), length) == length
                              ? scan.bytes.data()
                              : nullptr;
               }) == 0;
}

struct stream_scan {
    reporter* out;
    stream_spool* spool;  // with --list or --extract: the input from the oldest run not yet decided
    int error = 0;        // of reading the spool back
};

// A run found in a stream; false to stop.
bool found_in_stream(stream_scan& scan, const vm_scan_run& run) {
    note_run(run);
    return take_run(*scan.out, run, scan.out->options.list,
                    [&](std::uint64_t offset, std::uint64_t n) {
                        return scan.spool->at(
                            offset, static_cast<std::size_t>(n * vm_instruction_size), scan.error);
                    }) == 0;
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

/// Standard output's file when it is a regular one: an input that is that
/// file would be read while it grows.
file_identity stdout_file;

// Scans one input; returns its exit status.
int scan_input(const std::string& name, const vm_scan_options& scan, const scan_options& options,
               bool headers, bool& first, bool several) {
    auto fail_because = [&](const char* why) {
        std::fflush(stdout);
        report_error(program, input_name(name).c_str(), why);
        return exit_io_failure;
    };
    auto fail = [&](int error) { return fail_because(std::strerror(error)); };
    input_file input;
    if (const std::string why = input.open(name, stdout_file); !why.empty())
        return fail_because(why.c_str());
    const bool is_stdin = input.is_stdin();
    const int fd = input.fd();
    const struct stat& st = input.status();
    // JSON escapes the name itself: as it is, not quoted.
    const std::string shown = is_stdin ? standard_input_name : name;
    reporter out{options,
                 several && options.json ? shown : std::string(),
                 {},
                 false,
                 is_stdin ? std::string("stdin") : name.substr(name.find_last_of('/') + 1),
                 {},
                 {}};
    if (headers) {
        if (!out.put(input_header(name, first))) return exit_io_failure;
        first = false;
    }
    int error = 0, spool_error = 0;
    const bool sized = (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISBLK(st.st_mode);
    progress_input(input_name(name),
                   S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
    // A file that reports no size (/proc's) is read as a stream, to its end.
    if (sized) {
        file_source source{fd};
        file_scan context{&out, &source, {}};
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (S_ISBLK(st.st_mode)) {
            const off_t end = ::lseek(fd, 0, SEEK_END);
            size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
        const unsigned jobs = options.jobs != 0 ? options.jobs : threads_for_bytes(size, 1);
        vm_scan_end end = vm_scan_end::done;
        bool no_memory = false;
        try {
            end = vm_scan_source(
                [&](std::uint64_t offset, void* to, std::size_t want) {
                    return read_source(source, offset, to, want);
                },
                size, scan, jobs,
                [&](const vm_scan_run& run, const unsigned char*) {
                    return found_in_file(context, run);
                });
        } catch (const std::bad_alloc&) {
            no_memory = true;
        }
        if (source.error == 0 && source.shrank && end != vm_scan_end::done && !out.write_failed) {
            // Say what happened: the runs before the end it found were reported.
            char why[128];
            std::snprintf(why, sizeof why,
                          "file shrank while scanned (%" PRIu64 " bytes, not %" PRIu64 ")",
                          source.end_found.load(), size);
            return fail_because(why);
        }
        if (end == vm_scan_end::read_failed || (end != vm_scan_end::done && source.error))
            error = source.error != 0 ? source.error.load() : EIO;
        else if (no_memory)
            error = ENOMEM;
        if (mapping != nullptr && error == 0) sample_entropy(fd, size, *mapping);
    } else {
        // The runs' bytes are kept here, not by the scanner, so that a long
        // run waits in a temporary file rather than in memory.
        stream_spool spool;
        const bool keep = options.list || !options.extract.empty();
        stream_scan context{&out, keep ? &spool : nullptr};
        auto found = [&](const vm_scan_run& run, const unsigned char*) {
            return found_in_stream(context, run);
        };
        try {
            vm_scanner scanner(scan);
            // Uncleared: clearing 1 MiB was most of an empty input's cost.
            constexpr std::size_t buffer_size = 1 << 20;
            const auto buffer = make_io_buffer<char>(buffer_size);
            bool going = true;
            std::uint64_t read_so_far = 0;
            stream_entropy entropy;
            for (;;) {
                const ssize_t n = ::read(fd, buffer.get(), buffer_size);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    error = errno;
                    break;
                }
                if (n == 0) {
                    going = scanner.finish(found);
                    break;
                }
                read_so_far += static_cast<std::uint64_t>(n);
                progress_reached(read_so_far);
                if (mapping != nullptr)
                    entropy.add(reinterpret_cast<const unsigned char*>(buffer.get()),
                                static_cast<std::size_t>(n));
                if (keep) {
                    spool_error = spool.append(buffer.get(), static_cast<std::size_t>(n));
                    if (spool_error != 0) break;
                }
                going = scanner.feed(buffer.get(), static_cast<std::size_t>(n), found);
                if (!going) break;
                if (keep) spool.drop_before(scanner.undecided());
            }
            if (context.error != 0) spool_error = context.error;
            if ((error != 0 || spool_error != 0) && !out.write_failed && context.error == 0) {
                // What was read is still scanned: its runs come before the message.
                scanner.finish(found);
            }
            if (context.error != 0) spool_error = context.error;
            if (mapping != nullptr) {
                mapping->size = read_so_far;
                mapping->entropy = entropy.finish();
            }
        } catch (const std::bad_alloc&) {
            if (error == 0) error = ENOMEM;
        }
    }
    if (!out.extract_failed.empty()) {
        std::fflush(stdout);
        report_error(program, out.extract_failed.c_str(), out.extract_why.c_str());
        return exit_io_failure;
    }
    if (out.write_failed) return exit_io_failure;
    if (error != 0) return fail(error);
    if (spool_error != 0)
        return fail_because((std::string("cannot hold a run's bytes for its listing: ") +
                             std::strerror(spool_error))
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
    if (options.extract == "-" && ::isatty(1))
        return misuse("standard output",
                      "is a terminal; records are not written to it (--extract=DIR)");
    if (!options.extract.empty() && options.extract != "-") {
        // A directory that is not there is made, as unzip -d does.
        if (!make_directories(options.extract)) {
            report_error(program, quoted_name(options.extract).c_str(), std::strerror(errno));
            return exit_io_failure;
        }
        extract_name_max = longest_name_in(options.extract);
    }
    vm_scan_options scan;
    scan.min_records = static_cast<std::size_t>(options.min_records);
    scan.min_score = options.threshold;
    std::atomic<bool> checked{false};
    if (options.check && x86_decoder_present()) {
        scan.native_check = x86_check;
        scan.native_context = &checked;
    }
    stdout_file = identity_of(1);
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
    std::vector<map_input> maps;
    maps.reserve(inputs.size());  // `mapping` points into it
    for (const std::string& input : inputs) {
        if (!options.map.empty()) {
            mapping = &maps.emplace_back();
            mapping->name = input;
        }
        if (scan_input(input, scan, options, several && !options.json, first, several) != exit_ok) {
            status = exit_io_failure;
            if (mapping != nullptr) mapping->problem = "not scanned whole";
        }
        mapping = nullptr;
        if (std::ferror(stdout)) break;
    }
    progress.reset();
    if (!options.map.empty() && !draw_map(options.map, maps, scan.min_score))
        status = exit_io_failure;
    if (checked.load() && !vm_listing_x86_check_available())
        report_error(program, "x86 check",
                     "cannot load the x86 decoder (Zydis); native code taken unchecked");
    if (write_error != 0) return report_write_error(program, write_error);
    const int flushed = finish_stdout(program);
    return flushed != exit_ok ? flushed : status;
}

int main(int argc, char** argv) {
    return guarded_main(program, run, argc, argv);
}
