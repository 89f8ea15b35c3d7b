// Exit statuses and error messages shared by the command-line tools, in the
// manner of the standard Unix tools: "name: what: why" on stderr.
#pragma once

/// Exit status when all went well.
inline constexpr int exit_ok = 0;
/// Exit status when an input could not be read or the output could not be written.
inline constexpr int exit_io_failure = 1;
/// Exit status for misuse of the command line.
inline constexpr int exit_misuse = 2;

/// Makes a write past the file size limit (ulimit -f) fail with EFBIG, to be
/// reported as "File too large" like any other write error, instead of
/// ending the process with SIGXFSZ and its output cut. Every tool calls it
/// first (guarded_main does).
void report_oversized_writes();

/// Prints "program: what: why" and a line end on stderr.
void report_error(const char* program, const char* what, const char* why);

/// Has `writer` write each message line (a progress line cleared first, with
/// no redraw between); nullptr for stderr itself.
void write_messages_with(void (*writer)(const char* line));

/// Reports a failed write to stdout with error number `err` and returns
/// `exit_io_failure`. A closed pipe (EPIPE, when SIGPIPE is ignored) is not
/// reported: the reader has gone, and saying so would only be noise.
int report_write_error(const char* program, int err);

/// Flushes stdio's stdout and returns `exit_ok`, or reports the write error and
/// returns `exit_io_failure`.
int finish_stdout(const char* program);
