/*
 * Prints the tools' error messages and turns output failures into an exit status: finish_stdout
 * hands a failed flush to report_write_error, which prints through report_error unless the pipe
 * was closed. quoted_name escapes control bytes in names.
 */
#include "tool_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void report_error(const char* program, const char* what, const char* why) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, why);
}

int report_write_error(const char* program, int err) {
    if (err != EPIPE) report_error(program, "write error", std::strerror(err));
    return exit_io_failure;
}

int finish_stdout(const char* program) {
    // Cleared so that a value left by an unrelated call is not reported as the cause.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // A failure recorded by an earlier write may have left errno behind;
        // EIO is the honest guess then.
        return report_write_error(program, errno != 0 ? errno : EIO);
    }
    return exit_ok;
}

std::string quoted_name(std::string_view name) {
    bool plain = true;
    for (const char c : name)
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    // A backslash or quote alone does not lead to quoting: a\b comes back unchanged, but in a name
    // that also holds a tab its backslash is doubled.
    if (plain) return std::string(name);
    static constexpr char digits[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\'':
                quoted += "\\'";
                break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    quoted += "\\x";
                    // The high half first: 0x1b gives "1", then "b". With both digits written, a
                    // digit that follows in the name is not read as part of the escape.
                    quoted += digits[b >> 4];
                    quoted += digits[b & 15];
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "'";
}
