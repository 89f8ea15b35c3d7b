// vm_asm: turns listing text back into 32-byte records, the reverse of
// vm_disasm. Reads what vm_disasm prints with -o, -a, -b and -d, blank lines
// and comments, and writes the records to stdout or to a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vm_listing/assembler.h>
#include <vm_listing/vm_listing.h>
#include "asm_options.h"
#include "common/command_line.h"
#include "common/guarded_main.h"
#include "common/inputs.h"
#include "common/io_buffer.h"
#include "common/output_buffer.h"
#include "common/output_file.h"
#include "common/quoted_name.h"
#include "common/tool_status.h"
#include "parallel_assembly.h"

namespace {

constexpr const char* program = "vm_asm";
constexpr std::size_t max_errors = 20;

int misuse(const std::string& subject, const std::string& why) {
    return report_misuse(program, subject, why);
}

struct assembly {
    output_buffer& out;
    std::size_t errors = 0;
    bool output_failed = false;
};

void refused(assembly& a, const std::string& name, std::size_t line, const vm_assembly_error& e) {
    if (++a.errors <= max_errors)
        std::fprintf(stderr, "%s: %s:%zu:%zu: expected %s\n", program, name.c_str(), line, e.column,
                     e.expected);
}

// A line too long for the read buffer that starts as a header does: its
// first bytes are kept and its last ones followed, so that at its end the
// line reader decides it on those alone, as on the whole line.
class long_header {
  public:
    bool pending() const { return !first_.empty(); }

    void start(const char* text, std::size_t length) {
        first_.assign(text, vm_assembly_max_line + 1);
        take(text, length);
    }

    // Follows the line's bytes: the last four, and the four that end at its
    // last byte that is not white space.
    void take(const char* text, std::size_t length) {
        std::size_t last = length;
        while (last > 0 &&
               (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
            --last;
        if (last > 0) ends_ = last_four(recent_, text, last);
        recent_ = last_four(recent_, text, length);
    }

    // Decides the line as a whole; false when the errors are at their limit.
    bool decide(assembly& a, const std::string& name, std::size_t& number, vm_lines_state& state) {
        std::string line = first_ + ends_ + "\n";
        first_.clear();
        ends_.clear();
        recent_.clear();
        vm_assembly_error e;
        unsigned char image[vm_instruction_size];
        const vm_lines_assembled done =
            assemble_vm_lines(line.data(), line.size(), false, image, 1, e, state);
        number += done.lines;
        if (e.column != 0) refused(a, name, number, e);
        return a.errors < max_errors;
    }

  private:
    static std::string last_four(const std::string& before, const char* text, std::size_t length) {
        if (length >= 4) return std::string(text + length - 4, 4);
        std::string joined = before + std::string(text, length);
        return joined.substr(joined.size() > 4 ? joined.size() - 4 : 0);
    }

    std::string first_, ends_, recent_;
};

// Reads `fd` and assembles its lines into the output buffer, counting them
// from `number`; false when it could not be read.
bool assemble_stream(int fd, const std::string& name, assembly& a, std::size_t number = 0) {
    constexpr std::size_t chunk = 64 * 1024;
    static_assert(chunk > vm_assembly_max_line + 2);
    const auto buffer = make_io_buffer<char>(chunk);
    std::size_t held = 0;
    vm_lines_state state;
    bool skipping = false;        // to the end of a long line, whose start was taken
    long_header header;           // a long line that may be a header: decided at its end
    bool at_start = number == 0;  // where a byte-order mark may stand
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get() + held, chunk - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            if (!flush(a.out)) a.output_failed = true;
            report_error(program, name.c_str(), std::strerror(err));
            return false;
        }
        const bool at_end = n == 0;
        held += static_cast<std::size_t>(n);
        std::size_t at = 0;
        if (at_start && (held >= 3 || at_end)) {
            at = byte_order_mark_length(buffer.get(), held);
            at_start = false;
        }
        if (skipping) {
            const void* line_end = std::memchr(buffer.get(), '\n', held);
            const std::size_t line_part =
                line_end == nullptr
                    ? held
                    : static_cast<std::size_t>(static_cast<const char*>(line_end) - buffer.get());
            if (header.pending()) header.take(buffer.get(), line_part);
            if (line_end == nullptr && !at_end) {
                held = 0;
                continue;
            }
            at = line_end == nullptr ? held : line_part + 1;
            skipping = false;
            if (header.pending() && !header.decide(a, name, number, state)) return true;
            if (line_end == nullptr) return true;
        }
        for (;;) {
            if (a.out.capacity - a.out.used < vm_instruction_size && !flush(a.out)) {
                a.output_failed = true;
                return true;
            }
            vm_assembly_error e;
            const vm_lines_assembled done = assemble_vm_lines(
                buffer.get() + at, held - at, at_end, a.out.data.get() + a.out.used,
                (a.out.capacity - a.out.used) / vm_instruction_size, e, state);
            a.out.used += done.records * vm_instruction_size;
            at += done.consumed;
            number += done.lines;
            if (e.column != 0) {
                refused(a, name, number, e);
                if (a.errors >= max_errors) return true;
                continue;
            }
            if (a.out.capacity - a.out.used < vm_instruction_size) continue;  // full: flush
            break;  // the rest waits for more input
        }
        std::memmove(buffer.get(), buffer.get() + at, held - at);
        held -= at;
        if (at_end) return true;
        if (held > vm_assembly_max_line + 1) {  // a CR of a CRLF line end aside
            // A line longer than the limit: its first bytes decide it (its
            // text must end within them, at a comment), so they are
            // assembled as a line of their own and the rest is passed over.
            skipping = true;
            if (std::memcmp(buffer.get(), "==> ", 4) == 0) {
                header.start(buffer.get(), held);
                held = 0;
                continue;
            }
            buffer[vm_assembly_max_line + 1] = '\n';
            vm_assembly_error e;
            const vm_lines_assembled done =
                assemble_vm_lines(buffer.get(), vm_assembly_max_line + 2, false,
                                  a.out.data.get() + a.out.used, 1, e, state);
            a.out.used += done.records * vm_instruction_size;
            number += done.lines;
            if (e.column != 0) refused(a, name, number, e);
            if (a.errors >= max_errors) return true;
            // The rest is a comment's: it says nothing of native code.
            held = 0;
        }
    }
}

// A large regular file on threads as far as they take it, then the rest the
// one-thread way; anything else the one-thread way.
bool assemble_file(int fd, const std::string& name, unsigned jobs, assembly& a) {
    struct stat st;
    if (jobs == 1 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return assemble_stream(fd, name, a);
    const std::uint64_t size = input_size(fd, st).value_or(0);
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here != 0 || (jobs == 0 && size < assembly_threads_from))
        return assemble_stream(fd, name, a);
    const parallel_assembly done =
        assemble_in_parallel(fd, size, jobs != 0 ? jobs : assembly_threads(size), a.out);
    if (done.output_failed) {
        a.output_failed = true;
        return true;
    }
    if (::lseek(fd, static_cast<off_t>(done.resume_at), SEEK_SET) < 0) {
        report_error(program, name.c_str(), std::strerror(errno));
        return false;
    }
    return assemble_stream(fd, name, a, done.lines);
}

}  // namespace

static int run(int argc, char** argv) {
    hold_closed_standard_descriptors();
    asm_options options;
    if (const command_line line = parse_asm_command_line(argc, argv, options); line.refused())
        return misuse(line.subject(), line.why());
    if (options.help) return show_help(asm_tool);
    if (options.version) return show_version(program);
    const std::string& output_path = options.output;
    const unsigned jobs = options.jobs;
    if (options.have_output && output_path.empty()) return misuse("-o", "empty file name");
    if (output_path.empty() && ::isatty(1))
        return misuse("standard output",
                      "is a terminal; binary records are not written to it (use -o FILE)");

    output_file file;
    if (!output_path.empty()) {
        std::string what;
        if (!open_output(output_path, file, what)) {
            const int err = errno;
            std::string subject = quoted_name(what);
            if (what != output_path) subject += ": cannot make a temporary file";
            report_error(program, subject.c_str(), std::strerror(err));
            return exit_io_failure;
        }
        if (!file.regular && ::isatty(file.fd))
            return misuse(output_path, "is a terminal; binary records are not written to it");
    }
    // Only a regular file written straight into (stdout, or -o naming a
    // descriptor) is read back while it grows: a replaced one is written beside.
    file_identity output;
    if (output_path.empty())
        output = identity_of(1);
    else if (!file.regular && file.inode != 0)
        output = {true, file.device, file.inode};
    output_buffer out = make_output_buffer(output_path.empty() ? 1 : file.fd, 64 * 1024);
    assembly a{out};
    bool inputs_ok = true;
    std::vector<std::string> inputs = options.files;
    if (inputs.empty()) inputs.emplace_back("-");
    for (const std::string& name_given : inputs) {
        const std::string name = input_name(name_given);
        input_file input;
        if (const std::string why = input.open(name_given, output); !why.empty()) {
            report_error(program, name.c_str(), why.c_str());
            inputs_ok = false;
            continue;
        }
        inputs_ok = assemble_file(input.fd(), name, jobs, a) && inputs_ok;
        if (a.output_failed || a.errors >= max_errors) break;
    }
    if (a.errors >= max_errors)
        std::fprintf(stderr, "%s: stopped after %zu refused lines\n", program, max_errors);

    const bool wrote = !a.output_failed && flush(out);
    int status = wrote && inputs_ok && a.errors == 0 ? exit_ok : exit_io_failure;
    if (output_path.empty()) {
        if (!wrote) status = report_write_error(program, out.error);
        return status;
    }
    const std::string shown = quoted_name(output_path);
    if (!wrote && out.error != EPIPE)
        report_error(program, shown.c_str(), std::strerror(out.error));
    if (status == exit_ok) {
        if (!commit_output(file)) {
            report_error(program, shown.c_str(), std::strerror(errno));
            status = exit_io_failure;
        }
    } else {
        ::close(file.fd);
    }
    if (status != exit_ok) discard_output(file);
    return status;
}

int main(int argc, char** argv) {
    return guarded_main(program, run, argc, argv);
}
