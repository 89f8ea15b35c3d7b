#include "tool_status.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
void (*before_message)() = nullptr;
}

void report_oversized_writes() {
    ::signal(SIGXFSZ, SIG_IGN);
}

void call_before_messages(void (*hook)()) {
    before_message = hook;
}

void report_error(const char* program, const char* what, const char* why) {
    if (before_message != nullptr) before_message();
    std::fprintf(stderr, "%s: %s: %s\n", program, what, why);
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
