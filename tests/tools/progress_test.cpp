// Progress on stderr, for vm_scan and vm_disasm: shown after a second of
// work when stderr is a terminal and stdout is not, or when asked; never on
// short work, with --no-progress, or to a stderr that is not a terminal; the
// line cleared before a message and at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Tools, Progress, testing::Values(VM_SCAN_PATH, VM_DISASM_PATH),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

}  // namespace
