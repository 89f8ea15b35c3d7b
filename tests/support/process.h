// Runs a program as a child process with chosen stdin and stdout, and collects
// what it wrote and how it ended. For tests of the command-line tools.
#pragma once

#include <sstream>
#include <string>
#include <vector>

enum class stdin_mode {
    text,          ///< a pipe fed with `stdin_text`, then closed
    closed,        ///< file descriptor 0 closed
    endless_pipe,  ///< a pipe that is kept open and never written: reading it would block
};

enum class stdout_mode {
    capture,      ///< a pipe whose contents are returned
    dev_full,     ///< /dev/full: every write fails with ENOSPC
    closed_pipe,  ///< a pipe whose read end is closed after `read_limit` bytes
};

struct run_options {
    stdin_mode in = stdin_mode::text;
    std::string stdin_text{};
    stdout_mode out = stdout_mode::capture;
    std::size_t read_limit = 0;      ///< with closed_pipe: bytes read before closing
    std::vector<std::string> env{};  ///< extra "NAME=value" entries
    bool ignore_sigpipe =
        false;  ///< start the program with SIGPIPE ignored, so writes fail with EPIPE
    int timeout_seconds = 60;
    int signal = 0;           ///< a signal sent to the program once, or 0
    int signal_after_ms = 0;  ///< after this long
};

struct process_result {
    int exit_status = -1;  ///< exit status, or -1 when ended by a signal
    int signal = 0;        ///< the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const run_options& options = {});

/// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
