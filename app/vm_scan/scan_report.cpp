#include "scan_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <vm_listing/listing.h>
#include <vm_listing/vm_listing.h>
#include "common/json_text.h"
#include "common/output_file.h"
#include "common/progress.h"
#include "common/quoted_name.h"
#include "scan_place.h"

namespace {

constexpr std::uint64_t piece = 32768;  // records, 1 MiB

bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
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

}  // namespace

scan_reporter::scan_reporter(const scan_options& options)
    : options_(options), stdout_file_(identity_of(1)), extract_name_max_(NAME_MAX) {}

void scan_reporter::begin_input(const std::string& name, bool is_stdin, std::string json_name,
                                map_input* map) {
    file_ = std::move(json_name);
    extract_base_ = is_stdin ? std::string("stdin") : name.substr(name.find_last_of('/') + 1);
    map_ = map;
    layout_ = nullptr;
    write_failed_ = false;
    extract_failed_.clear();
    extract_why_.clear();
}

bool scan_reporter::put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        write_failed_ = true;
        if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
    }
    return !write_failed_;
}

bool scan_reporter::take_run(const vm_scan_run& run, const run_records& records_at) {
    progress_found();
    if (map_ != nullptr) map_->runs.push_back({run.offset, run.records, run.score});
    const std::string& extract = options_.extract;
    if (extract != "-" && !report(run, options_.list, records_at)) return false;
    return extract.empty() || this->extract(run, records_at);
}

/// A run's line, or with --list its head; `listed` says a listing follows.
/// All of its text is made here.
bool scan_reporter::begin_run(const vm_scan_run& run, bool listed) {
    const int form = options_.json ? VM_LISTING_RUN_JSON : VM_LISTING_RUN_LINE;
    const char* name = options_.json && !file_.empty() ? file_.data() : nullptr;
    auto format = [&] {
        return vm_listing_format_run(&run, name, file_.size(), form, line_.data(),
                                     line_.size() + 1);
    };
    line_.resize(160 + json_escape_room * file_.size());
    const std::size_t length = format();
    if (length > line_.size()) line_.resize(length), format();
    line_.resize(length);
    if (layout_ != nullptr) {
        // After the line, or before the object's closing brace.
        std::string place;
        if (options_.json) {
            append_place_json(place, *layout_, run.offset);
            line_.insert(line_.size() - 1, place);
        } else {
            append_place_text(line_, *layout_, run.offset);
        }
    }
    if (mapping_ != nullptr) {
        if (options_.json) {
            std::string key = ",\"mapping\":";
            append_json_string(key, *mapping_);
            line_.insert(line_.size() - 1, key);
        } else {
            line_ += "  " + quoted_name(*mapping_);
        }
    }
    if (options_.json && listed)
        line_.replace(line_.size() - 1, 1, ",\"lines\":[");
    else
        line_ += '\n';
    return put(line_);
}

/// Lists `count` records of a run at `bytes`, the first at `offset`
/// (`first` when it is the run's first), and writes them out: a run's
/// listing goes out piece by piece, however long the run. In JSON, each
/// record has its place in `lines`, a silent operation's an empty text.
bool scan_reporter::list_piece(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset,
                               bool first) {
    char text[64 * 1024];
    line_.clear();
    std::uint64_t next = offset;  // the record whose text comes next, in JSON
    auto add = [&](const char* p, std::size_t n) {
        if (!first) line_ += ",";
        first = false;
        append_json_string(line_, std::string_view(p, n));
    };
    for (std::uint64_t done = 0; done < count;) {
        const std::uint8_t* from = bytes + done * vm_instruction_size;
        const std::uint64_t left = count - done;
        const vm_records_listed l = format_vm_records_with_offsets(
            from, left, offset + done * vm_instruction_size, text, sizeof text);
        if (!options_.json) {
            line_.append(text, l.length);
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
    for (; options_.json && next < offset + count * vm_instruction_size;
         next += vm_instruction_size)
        add("", 0);
    return put(line_);
}

bool scan_reporter::end_run() {
    return !options_.json || put("]}\n");
}

/// A run and, with --list, its listing: written piece by piece, so that
/// memory stays the same for a run of any length.
bool scan_reporter::report(const vm_scan_run& run, bool listed, const run_records& records_at) {
    if (!begin_run(run, listed)) return false;
    if (!listed) return true;
    for (std::uint64_t done = 0; done < run.records; done += piece) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, run.records - done);
        const std::uint64_t offset = run.offset + done * vm_instruction_size;
        const std::uint8_t* bytes = records_at(offset, n);
        if (bytes == nullptr || !list_piece(bytes, n, offset, done == 0)) return false;
    }
    return end_run();
}

/// The name of `run`'s extract, the `k`th when the others are taken.
/// One longer than the directory takes has the input's name cut, to what
/// leaves room for the longest offset and number, and after it "~" and
/// a hash of the whole name (FNV-1a, 64 bits): the same for each of the
/// input's extracts, on every scan, and another input's differs.
std::string scan_reporter::extract_path(const vm_scan_run& run, unsigned k) const {
    char suffix[48];
    if (k == 0)
        std::snprintf(suffix, sizeof suffix, "-%08llx.vm", run.offset);
    else
        std::snprintf(suffix, sizeof suffix, "-%08llx.%u.vm", run.offset, k);
    std::string base = extract_base_;
    if (base.size() + std::strlen(suffix) > extract_name_max_) {
        std::uint64_t hash = 0xcbf29ce484222325;
        for (const char c : extract_base_)
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
        constexpr std::size_t longest_suffix = 24, mark_size = 17;  // -OFFSET.999.vm, ~HASH
        std::size_t keep = extract_name_max_ > longest_suffix + mark_size
                               ? extract_name_max_ - longest_suffix - mark_size
                               : 0;
        // Not within a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80)
            --keep;
        char mark[24];
        std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
        base.resize(keep);
        base += mark;
    }
    return options_.extract + '/' + base + suffix;
}

/// Writes the records of `run` to a new file in the extract directory, or
/// to standard output; false when it could not. The file is written under
/// a temporary name and given its own only once whole, never over what has
/// that name: a file cut by a full disk could pass for a shorter run.
bool scan_reporter::extract(const vm_scan_run& run, const run_records& records_at) {
    const bool to_stdout = options_.extract == "-";
    output_file file;
    std::string path;
    if (!to_stdout) {
        path = extract_path(run, 0);
        std::string what;
        if (!open_new_output(path, file, what)) {
            const int error = errno;
            return extract_failure(
                quoted_name(what) + (what != path ? ": cannot make a temporary file" : ""), error);
        }
    }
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

bool scan_reporter::extract_failure(const std::string& subject, int error) {
    extract_failed_ = subject;
    extract_why_ = std::strerror(error);
    return false;
}
