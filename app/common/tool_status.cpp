#include "tool_status.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
void (*message_writer)(const char* line) = nullptr;
}

void report_oversized_writes() {
    ::signal(SIGXFSZ, SIG_IGN);
}

void write_messages_with(void (*writer)(const char* line)) {
    message_writer = writer;
}

void report_error(const char* program, const char* what, const char* why) {
    if (message_writer == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", program, what, why);
        return;
    }
    char line[4096];
    std::snprintf(line, sizeof line, "%s: %s: %s\n", program, what, why);
    message_writer(line);
}

int report_write_error(const char* program, int err) {
    if (err != EPIPE) report_error(program, "write error", std::strerror(err));
    return exit_io_failure;
}

int finish_stdout(const char* program) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // A failure recorded by an earlier write may have left errno behind;
        // EIO is the honest guess then.
        return report_write_error(program, errno != 0 ? errno : EIO);
    }
    return exit_ok;
}
