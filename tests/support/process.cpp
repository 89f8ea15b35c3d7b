/*
 * Runs a program with its standard streams set up as the caller asks, and collects its output and
 * the way it ended. run_process prepares pipes, arguments and environment, forks, and then serves
 * stdin, stdout and stderr from one poll loop, so that a full pipe on one stream does not stall
 * the others. The loop ends when both outputs are closed or the deadline passes, and only then is
 * the child waited for.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// Close-on-exec removes the child's copies of all the pipe ends at execve. The descriptors made by
// dup2 do not inherit the flag, so 0, 1 and 2 stay open.
void make_pipe(int fds[2]) {
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
}

// Reads what is there from `fd` into `sink`; false at end of file.
bool drain(int fd, std::string& sink, std::size_t limit) {
    char buffer[65536];
    // At most the rest of the limit is read: with a limit of 10 and 4 bytes in sink, 6. Once the
    // limit is reached the result is false, and the caller closes the pipe.
    const std::size_t want = std::min(sizeof buffer, limit - std::min(limit, sink.size()));
    if (want == 0) return false;
    const ssize_t n = ::read(fd, buffer, want);
    if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const run_options& options) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading its stdin must not end the test
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    // These pointers, like those in argv, refer to the strings' own storage, so the string vectors
    // must not change after this. Building both before the fork leaves the child no memory to
    // allocate.
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A pipe that is never read has no reader from the start: closing it after
    // the fork would race with the child's first write.
    if (options.out == stdout_mode::closed_pipe && options.read_limit == 0) {
        ::close(out[0]);
        out[0] = -1;
    }
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    // An ignored signal stays ignored across execve, so the child has to undo the parent's SIGPIPE
    // setting itself. If execve fails, _exit gives status 127 without running the parent's exit
    // handlers.
    if (pid == 0) {
        ::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (options.in == stdin_mode::closed)
            ::close(0);
        else
            ::dup2(in[0], 0);
        if (options.out == stdout_mode::dev_full) {
            const int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, 1);
        } else {
            ::dup2(out[1], 1);
        }
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (options.out == stdout_mode::dev_full) {
        ::close(out[0]);
        out[0] = -1;
    }
    // endless_pipe keeps the write end open, unwritten, until the child has ended.
    int in_fd = in[1];
    std::size_t written = 0;
    const bool feeding = options.in == stdin_mode::text;
    if (options.in == stdin_mode::closed || (feeding && options.stdin_text.empty())) {
        ::close(in_fd);
        in_fd = -1;
    }
    // A blocking write could wait for a child that is itself waiting for its output to be read.
    if (feeding && in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);

    process_result result;
    // With closed_pipe, the read end is closed after read_limit bytes, so the child's later writes
    // meet a broken pipe. Other modes read without a limit.
    const std::size_t out_limit =
        options.out == stdout_mode::closed_pipe ? options.read_limit : static_cast<std::size_t>(-1);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    const auto signal_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.signal_after_ms);
    // Signal 0 means that none is to be sent.
    bool signal_sent = options.signal == 0;
    int out_fd = out[0], err_fd = err[0];
    if (out_fd >= 0 && options.out == stdout_mode::closed_pipe && out_limit == 0) {
        ::close(out_fd);
        out_fd = -1;
    }
    // End of file can arrive only because the parent closed its own copies of the write ends after
    // the fork.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (feeding && in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // The short timeout while a signal is pending keeps it close to its due time; the longer
        // one still lets the deadline be checked when the child is silent.
        const int ready = ::poll(fds, n, signal_sent ? 100 : 10);
        if (!signal_sent && std::chrono::steady_clock::now() >= signal_at) {
            ::kill(pid, options.signal);
            signal_sent = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, a hang-up included: the read then returns 0 and drain reports the
            // end.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, options.stdin_text.data() + written,
                                          options.stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A lasting error, such as a child that closed its stdin, counts as everything
                // written, so the pipe is closed below and not polled again.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
                if (written == options.stdin_text.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
            } else if (fds[i].fd == out_fd) {
                if (!drain(out_fd, result.out, out_limit)) {
                    ::close(out_fd);
                    out_fd = -1;
                }
            } else if (fds[i].fd == err_fd) {
                if (!drain(err_fd, result.err, static_cast<std::size_t>(-1))) {
                    ::close(err_fd);
                    err_fd = -1;
                }
            }
        }
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For endless_pipe this comes after the wait, so the child never sees end of file on its
    // stdin.
    if (in_fd >= 0) ::close(in_fd);
    // Only one of the two applies; the other field keeps its initial value.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}
