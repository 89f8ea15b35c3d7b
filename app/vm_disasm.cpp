// vm_disasm: lists files of VM instruction records, back to back, with the
// same text as print_vm_instruction.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disasm_options.h"
#include "hex_text.h"
#include "output_buffer.h"
#include "record_listing.h"
#include "tool_status.h"
#include "vm/vm_instruction.h"
#include "vm/vm_listing.h"
#include "x86_decoder.h"

namespace {

constexpr const char* program = "vm_disasm";
constexpr std::size_t output_capacity = 64 * 1024;

// Reports the usage error and returns the status without exiting, so callers must return its
// result.
int misuse(const std::string& subject, const std::string& why) {
    report_error(program, subject.c_str(), why.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return exit_misuse;
}

// Lists one input; returns its exit status. Output is flushed before any
// message, so that the message follows the lines it is about.
int list_input(const std::string& name, const listing_style& style, output_buffer& out) {
    const bool is_stdin = name == "-";
    const int fd = is_stdin ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first because the flush below may write, and a failed write would replace errno.
        const int err = errno;
        if (!flush(out)) return exit_io_failure;
        report_error(program, name.c_str(), std::strerror(err));
        return exit_io_failure;
    }
    const input_result result = list_stream(fd, style, out);
    // Descriptor 0 was not opened here, so it stays open; a second "-" among the inputs reads on
    // from wherever the first one stopped.
    if (!is_stdin) ::close(fd);
    // No message here: main sees out.error, leaves its loop, and finish reports the write failure
    // once.
    if (result.output_failed) return exit_io_failure;
    if (result.read_error == 0 && result.trailing == 0) return exit_ok;
    if (!flush(out)) return exit_io_failure;
    // A read error hides the trailing bytes, since a record cut short by it says nothing about the
    // file's real length.
    if (result.read_error != 0) {
        report_error(program, name.c_str(), std::strerror(result.read_error));
    } else {
        char why[128];
        // The offset is where the incomplete record starts: with length 100 and trailing 4 it is
        // 96, printed as 0x00000060.
        std::snprintf(why, sizeof why,
                      "%zu trailing bytes at offset 0x%08" PRIx64 ", not a whole %zu-byte record",
                      result.trailing, result.length - result.trailing, vm_instruction_size);
        report_error(program, name.c_str(), why);
    }
    return exit_io_failure;
}

// Every listing path ends here, because text may still sit in the buffer. A failed flush overrides
// the status passed in.
int finish(output_buffer& out, int status) {
    if (!flush(out)) return report_write_error(program, out.error);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const parsed_command_line parsed = parse_disasm_command_line(argc, argv);
    if (!parsed.error.empty()) return misuse(parsed.error_subject, parsed.error);
    const disasm_options& options = parsed.options;
    if (options.help) {
        std::fputs(disasm_usage, stdout);
        return finish_stdout(program);
    }
    if (options.version) {
        std::fputs("vm_disasm (vm_listing) " VM_LISTING_VERSION "\n", stdout);
        return finish_stdout(program);
    }
    if (options.decode && !x86_decoding_available())
        return misuse("--decode", x86_decoding_problem());

    // All hex texts are parsed before any is listed, so a bad one ends the run with no partial
    // output.
    std::vector<std::vector<std::uint8_t>> hex_inputs;
    for (const std::string& text : options.hex_texts) {
        hex_text_result hex = parse_hex_records(text);
        if (!hex.error.empty()) return misuse("-x", hex.error);
        hex_inputs.push_back(std::move(hex.bytes));
    }

    const listing_style style{.offsets = options.offsets, .decode = options.decode};
    output_buffer out = make_output_buffer(1, output_capacity);
    int status = exit_ok;
    // Once hex texts are given, options.files is not looked at, nor is standard input read.
    if (!options.hex_texts.empty()) {
        for (const auto& bytes : hex_inputs)
            if (!list_records(bytes.data(), bytes.size() / vm_instruction_size, 0, style, out))
                return finish(out, exit_io_failure);
        return finish(out, status);
    }

    // A named vector, so that both arms of the conditional below are const lvalues and the loop
    // refers to the chosen list without copying it.
    const std::vector<std::string> stdin_only{"-"};
    for (const std::string& name : options.files.empty() ? stdin_only : options.files) {
        // An input that fails marks the whole run as failed, but the remaining ones are still
        // listed.
        if (list_input(name, style, out) != exit_ok) status = exit_io_failure;
        if (out.error != 0) break;  // nowhere left to write
    }
    return finish(out, status);
}
