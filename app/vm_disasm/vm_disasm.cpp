// vm_disasm: lists files of VM instruction records, back to back, with the
// same text as print_vm_instruction.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <vm_listing/vm_instruction.h>
#include <vm_listing/vm_listing.h>
#include "address_listing.h"
#include "common/guarded_main.h"
#include "common/inputs.h"
#include "common/json_text.h"
#include "common/output_buffer.h"
#include "common/parallel_input.h"
#include "common/progress.h"
#include "common/quoted_name.h"
#include "common/tool_status.h"
#include "decoders/instruction_decoder.h"
#include "disasm_options.h"
#include "hex_parser.h"
#include "parallel_listing.h"
#include "record_listing.h"

namespace {

constexpr const char* program = "vm_disasm";

int misuse(const std::string& subject, const std::string& why) {
    return report_misuse(program, subject, why);
}

// Reports a problem with an input after the lines listed before it.
int input_failure(output_buffer& out, const std::string& name, const std::string& why) {
    if (!flush(out)) return exit_io_failure;
    report_error(program, input_name(name).c_str(), why.c_str());
    return exit_io_failure;
}

// Checks in order how a listing ended: a failed output returns without a message, as finish
// reports it; a read error hides any trailing bytes; trailing bytes alone still count as a
// failure, though the whole records before them were listed.
int result_status(output_buffer& out, const std::string& name, const input_result& result) {
    if (result.output_failed) return exit_io_failure;
    if (result.read_error != 0) return input_failure(out, name, std::strerror(result.read_error));
    if (result.trailing == 0) return exit_ok;
    char why[160];
    // length - trailing is where the leftover starts: an input of 100 bytes holds 3 records and 4
    // more bytes, reported at offset 0x00000060.
    std::snprintf(why, sizeof why,
                  "%zu trailing byte%s at offset 0x%08" PRIx64 ", not a whole %zu-byte record",
                  result.trailing, result.trailing == 1 ? "" : "s", result.length - result.trailing,
                  vm_instruction_size);
    return input_failure(out, name, why);
}

// "==> NAME <==" before each input when there are several, as head does: a
// blank line before each header but the first.
struct headers {
    bool shown = false;  ///< whether inputs get headers
    bool first = true;
};

// Goes through the same buffer as the listed text, which keeps the two in order. False means that
// the output failed and this input is not to be listed.
bool put_header(output_buffer& out, const std::string& name, headers& h) {
    if (!h.shown) return true;
    const std::string header = input_header(name, h.first);
    h.first = false;
    if (out.capacity - out.used < header.size() && !drain(out)) return false;
    if (out.capacity - out.used < header.size())  // a name longer than the buffer
        return put_through(out, header.data(), header.size());
    std::memcpy(out.data.get() + out.used, header.data(), header.size());
    out.used += header.size();
    return true;
}

// The threads for listing `fd`: those asked for, or by default one per
// processor (16 at most) for a regular file large enough to gain from them.
unsigned threads_for(int fd, const struct stat& st, const input_range& range, unsigned jobs) {
    if (jobs != 0) return jobs;
    if (!S_ISREG(st.st_mode)) return 1;
    const std::uint64_t size = input_size(fd, st).value_or(0);
    const std::uint64_t listed = size > range.skip ? size - range.skip : 0;
    const std::uint64_t counted =
        range.count < listed / vm_instruction_size ? range.count * vm_instruction_size : listed;
    return worth_threads(counted) ? default_threads(counted) : 1;
}

// Lists an ELF input by address (--addresses): from the address -s gives,
// else from its first segment.
int list_file_by_address(const std::string& name, int fd, const struct stat& st,
                         const listing_style& style, const input_range& range, bool start_given,
                         output_buffer& out) {
    const std::optional<std::uint64_t> size = input_size(fd, st);
    if (!size)
        return input_failure(out, name, "--addresses needs a file read at its offsets, not a pipe");
    elf_layout layout;
    const elf_reader read = [fd](std::uint64_t offset, void* to, std::size_t want) {
        int error = 0;
        return read_at(fd, to, want, offset, error);
    };
    const std::string invalid = layout.read(read, *size);
    if (!layout.is_elf()) return input_failure(out, name, "not an ELF file: it has no addresses");
    if (!invalid.empty()) return input_failure(out, name, "not a valid ELF file (" + invalid + ")");
    std::string why;
    const std::optional<std::uint64_t> from =
        address_start(layout, start_given ? std::optional(range.skip) : std::nullopt, why);
    if (!from) return input_failure(out, name, why);
    return result_status(out, name, list_by_address(fd, layout, *from, range.count, style, out));
}

// Lists one input; returns its exit status. Output is flushed before any
// message, so that the message follows the lines it is about.
int list_file(const std::string& name, const listing_style& style, const input_range& range,
              unsigned jobs, const file_identity& output, headers& h, output_buffer& out,
              bool by_address = false, bool start_given = false) {
    input_file input;
    if (const std::string why = input.open(name, output); !why.empty())
        return input_failure(out, name, why);
    const int fd = input.fd();
    const struct stat& st = input.status();
    if (!put_header(out, name, h)) return exit_io_failure;
    progress_input(input_name(name), input_size(fd, st).value_or(0));
    if (by_address) return list_file_by_address(name, fd, st, style, range, start_given, out);
    const unsigned threads = threads_for(fd, st, range, jobs);
    const input_result result = threads > 1 ? list_file_in_parallel(fd, style, range, threads, out)
                                            : list_stream(fd, style, range, out);
    return result_status(out, name, result);
}

// Ends both listing paths of run: what is still buffered goes out here, and a failed write
// replaces whatever status the inputs gave.
int finish(output_buffer& out, int status) {
    if (!flush(out)) return report_write_error(program, out.error);
    return status;
}

// An explicit mode wins over NO_COLOR and the terminal test. In auto mode standard output must be
// a terminal, TERM must be set and not "dumb", and NO_COLOR must be unset: even an empty NO_COLOR
// turns colour off.
bool use_color(color_mode mode) {
    if (mode != color_mode::auto_) return mode == color_mode::always;
    const char* term = std::getenv("TERM");
    return ::isatty(1) && term != nullptr && std::strcmp(term, "dumb") != 0 &&
           std::getenv("NO_COLOR") == nullptr;
}

}  // namespace

static int run(int argc, char** argv) {
    disasm_options options;
    if (const command_line line = parse_disasm_command_line(argc, argv, options); line.refused())
        return misuse(line.subject(), line.why());
    if (options.help) return show_help(disasm_tool);
    if (options.version) return show_version(program);

    std::vector<std::vector<std::uint8_t>> hex_inputs;
    for (std::size_t i = 0; i < options.hex_texts.size(); ++i) {
        hex_text_result hex = parse_hex_records(options.hex_texts[i].text);
        if (!hex.error.empty())
            return misuse(options.hex_texts[i].name + " text " + std::to_string(i + 1), hex.error);
        hex_inputs.push_back(std::move(hex.bytes));
    }
    decoder_load decoder;
    if (options.decode) {
        // A build without the decoder is misused; one whose decoder cannot be
        // loaded here has failed.
        decoder = load_x86_decoder(options.syntax);
        if (!decoder.built) return misuse("--decode", decoder.problem);
        if (decoder.decoder == nullptr) {
            report_error(program, "--decode", decoder.problem.c_str());
            return exit_io_failure;
        }
    }

    const listing_style style =
        make_listing_style((options.offsets || options.addresses ? with_offsets : 0u) |
                               (options.all ? with_placeholders : 0u) |
                               (options.bytes ? with_bytes : 0u) | (options.json ? as_json : 0u) |
                               (!options.json && use_color(options.color) ? in_color : 0u),
                           decoder.decoder.get());
    const input_range range{.skip = options.skip, .count = options.count};
    output_buffer out = make_output_buffer_for(1);
    int status = exit_ok;
    if (!options.hex_texts.empty()) {
        headers h{.shown = hex_inputs.size() > 1 && !options.json};
        for (std::size_t i = 0; i < hex_inputs.size(); ++i) {
            const std::string name = options.hex_texts[i].name + " text " + std::to_string(i + 1);
            if (!put_header(out, name, h)) break;
            const input_result result =
                list_bytes(hex_inputs[i].data(), hex_inputs[i].size(), style, range, out);
            if (result_status(out, name, result) != exit_ok) status = exit_io_failure;
            if (out.error != 0) break;
        }
        return finish(out, status);
    }

    const std::vector<std::string> stdin_only{"-"};
    const std::vector<std::string>& inputs = options.files.empty() ? stdin_only : options.files;
    headers h{.shown = inputs.size() > 1 && !options.json};
    const file_identity output = identity_of(1);
    // JSON names each object's input when there are several, as vm_scan does.
    const bool name_inputs = options.json && inputs.size() > 1;
    std::optional<progress_meter> progress;
    if (progress_wanted(options.progress)) progress.emplace(program, nullptr);
    for (const std::string& input : inputs) {
        listing_style named = style;
        std::string file_key;
        if (name_inputs) {
            file_key = "\"file\":";
            append_json_string(file_key, input == "-" ? standard_input_name : input);
            file_key += ',';
            named.json_file = file_key;
        }
        if (list_file(input, named, range, options.jobs, output, h, out, options.addresses,
                      options.skip_given) != exit_ok)
            status = exit_io_failure;
        if (out.error != 0) break;  // nowhere left to write
    }
    return finish(out, status);
}

int main(int argc, char** argv) {
    return guarded_main(program, run, argc, argv);
}
