// Progress on stderr, for vm_scan and vm_disasm: shown after a second of
// work when stderr is a terminal and stdout is not, or when asked; never on
// short work, with --no-progress, or to a stderr that is not a terminal; the
// line cleared before a message and at the end, fitted to the terminal's
// width, and never redrawn on a terminal that cannot (TERM=dumb).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

const std::string progress_line = "\r";
const std::string cleared = "\r\033[K";

// A shell command whose input stays open for 2.5 s: work that outlasts the
// meter's first second without being slow.
std::string slow_input(const std::string& tool, const std::string& options) {
    return "(head -c 100000 /dev/zero; sleep 2.5) | " + tool + " " + options;
}

process_result in_shell(const std::string& command) {
    return run_process("/bin/sh", {"-c", command}, {.env = {"TERM=xterm"}});
}

// The command with a terminal for stderr (and stdin), as script(1) makes one.
process_result on_terminal(const std::string& command) {
    return run_process("/usr/bin/script", {"-qec", command, "/dev/null"}, {.env = {"TERM=xterm"}});
}

class Progress : public testing::TestWithParam<const char*> {};

TEST_P(Progress, IsShownOnlyWhereItHelps) {
    const std::string tool = GetParam();
    const std::string name = fs::path(tool).filename().string();
    const std::string shown = progress_line + name + ": standard input  ";
    // Asked for, on a stderr that is a pipe: drawn, then cleared at the end.
    const auto forced = in_shell(slow_input(tool, "--progress") + " 2>&1 >/dev/null");
    EXPECT_EQ(forced.exit_status, 0);
    EXPECT_NE(forced.out.find(shown), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("B/s"), std::string::npos) << forced.out;
    EXPECT_TRUE(forced.out.ends_with(cleared)) << forced.out;
    // Not asked for, stderr a pipe: nothing.
    EXPECT_EQ(in_shell(slow_input(tool, "") + " 2>&1 >/dev/null").out, "");
    // Short work shows nothing even when asked.
    EXPECT_EQ(in_shell("head -c 1024 /dev/zero | " + tool + " --progress 2>&1 >/dev/null").out, "");
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to make a terminal";
    // A terminal for stderr, stdout a file: shown by default, not with --no-progress.
    const auto terminal = on_terminal(slow_input(tool, "") + " >/dev/null");
    EXPECT_NE(terminal.out.find(shown), std::string::npos) << terminal.out;
    EXPECT_EQ(on_terminal(slow_input(tool, "--no-progress") + " >/dev/null").out.find(shown),
              std::string::npos);
    // Output on the terminal too: that output is the progress, so none.
    const auto both = on_terminal(slow_input(tool, "-n 1000"));
    EXPECT_EQ(both.out.find(shown), std::string::npos) << both.out;
}

TEST_P(Progress, TheLineIsClearedBeforeAMessage) {
    const std::string tool = GetParam();
    const std::string name = fs::path(tool).filename().string();
    const auto r = in_shell("(head -c 100000 /dev/zero; sleep 2.5) | " + tool +
                            " --progress - /nonexistent/input 2>&1 >/dev/null");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find(cleared + name + ": /nonexistent/input: No such file or directory\n"),
              std::string::npos)
        << r.out;
}

// The lines drawn, each as the terminal shows it: what follows a "\r",
// without the erase at its end.
std::vector<std::string> drawn_lines(const std::string& out) {
    std::vector<std::string> lines;
    for (std::size_t at = out.find('\r'); at != std::string::npos;) {
        const std::size_t next = out.find('\r', at + 1);
        std::string line = out.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (line.ends_with("\033[K")) line.resize(line.size() - 3);
        if (!line.empty()) lines.push_back(line);
        at = next;
    }
    return lines;
}

// Columns a line takes at most: a character outside ASCII may be wide.
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) {
        const auto b = static_cast<unsigned char>(c);
        n += b < 0x80 ? 1 : (b & 0xc0) == 0xc0 ? 2 : 0;
    }
    return n;
}

TEST_P(Progress, TheLineFitsTheTerminalsWidth) {
    const std::string tool = GetParam();
    const std::string name = fs::path(tool).filename().string();
    // An input with a name longer than the line (a FIFO, slow to read):
    // the name's end is shown, and at 80 columns the rate too.
    const std::string slow_named =
        "d=$(mktemp -d) && f=\"$d/$0\" && mkfifo \"$f\" && "
        "{ (head -c 100000 /dev/zero; sleep 2.5) > \"$f\" & } && \"$1\" --progress \"$f\" "
        "2>&1 >/dev/null; s=$?; rm -r \"$d\"; exit $s";
    const std::string long_name = std::string(70, 'n') + "\xc3\xa9.bin";
    for (const int width : {80, 40, 24}) {
        const auto r = run_process("/bin/sh", {"-c", slow_named, long_name, tool},
                                   {.env = {"TERM=xterm", "COLUMNS=" + std::to_string(width)}});
        EXPECT_EQ(r.exit_status, 0) << width;
        const auto lines = drawn_lines(r.out);
        ASSERT_FALSE(lines.empty()) << width << r.out;
        for (const std::string& line : lines) {
            EXPECT_LT(columns(line), static_cast<std::size_t>(width)) << line;
            EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << line;
            if (width >= 40) {
                EXPECT_NE(line.find("n\xc3\xa9.bin  "), std::string::npos) << line;
            }
            if (width == 80) {
                EXPECT_NE(line.find("B/s"), std::string::npos) << line;
            }
        }
    }
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to make a terminal";
    // Without COLUMNS, the terminal's own width.
    const auto terminal =
        on_terminal("stty cols 30; unset COLUMNS; " + slow_input(tool, "") + " >/dev/null");
    const auto lines = drawn_lines(terminal.out);
    ASSERT_FALSE(lines.empty()) << terminal.out;
    for (const std::string& line : lines) {
        EXPECT_LT(columns(line), 30u) << line;
        EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << line;
    }
}

// A terminal that cannot redraw a line (TERM=dumb, as in Emacs's shell)
// shows no progress unless asked; asked, each report is a line of its own,
// with no carriage return and no escape sequence.
TEST_P(Progress, ADumbTerminalGetsNoRedrawnLine) {
    const std::string tool = GetParam();
    const std::string name = fs::path(tool).filename().string();
    const auto asked =
        run_process("/bin/sh", {"-c", slow_input(tool, "--progress") + " 2>&1 >/dev/null"},
                    {.env = {"TERM=dumb"}});
    EXPECT_EQ(asked.exit_status, 0);
    EXPECT_EQ(asked.out.find_first_of("\r\033"), std::string::npos) << asked.out;
    EXPECT_EQ(asked.out.rfind(name + ": standard input  ", 0), 0u) << asked.out;
    EXPECT_TRUE(asked.out.ends_with("\n")) << asked.out;
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to make a terminal";
    const auto terminal =
        run_process("/usr/bin/script", {"-qec", slow_input(tool, "") + " >/dev/null", "/dev/null"},
                    {.env = {"TERM=dumb"}});
    EXPECT_EQ(terminal.out.find(name + ": standard input"), std::string::npos) << terminal.out;
}

INSTANTIATE_TEST_SUITE_P(Tools, Progress, testing::Values(VM_SCAN_PATH, VM_DISASM_PATH),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

}  // namespace
