// vm_listing run as a process: one fixed line whatever it is given.
#include <gtest/gtest.h>
#include <signal.h>

#include "process.h"

namespace {

// Compared as the whole of standard output, so an extra byte or a missing newline fails too.
constexpr const char* sample_line = "mov eax,[0x2c8b0d00]\n";

struct ignored_input_case {
    const char* name;
    std::vector<std::string> args;
    run_options options;
};

// gtest finds this by argument-dependent lookup and prints the case's name in a failure, where it
// would otherwise dump the struct's raw bytes.
void PrintTo(const ignored_input_case& c, std::ostream* os) {
    *os << c.name;
}

class VmListingIgnoresItsInput : public testing::TestWithParam<ignored_input_case> {};

TEST_P(VmListingIgnoresItsInput, PrintsTheSampleLineAndExitsZero) {
    const auto result = run_process(VM_LISTING_PATH, GetParam().args, GetParam().options);
    // Checked first because a tool that reads its input would hang on the endless pipe; the time
    // limit turns that hang into a failure with a reason.
    EXPECT_FALSE(result.timed_out) << "it waited for standard input";
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, sample_line);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmListingIgnoresItsInput,
    testing::Values(
        ignored_input_case{"NoArguments", {}, {}},
        ignored_input_case{"Options", {"--help", "-x", "--version", "-"}, {}},
        ignored_input_case{"FileNames", {"/nonexistent", "/dev/zero"}, {}},
        ignored_input_case{"EmptyAndOddArguments", {"", " ", "\x01\xff"}, {}},
        ignored_input_case{"Environment", {}, {.env = {"LANG=xx_YY.UTF-8", "POSIXLY_CORRECT=1"}}},
        ignored_input_case{"StdinWithData", {}, {.stdin_text = std::string(100000, 'x')}},
        ignored_input_case{"StdinClosed", {}, {.in = stdin_mode::closed}},
        ignored_input_case{
            "StdinNeverEnds", {}, {.in = stdin_mode::endless_pipe, .timeout_seconds = 20}}),
    [](const auto& info) { return info.param.name; });

// Opening /dev/full works and writing to it fails with ENOSPC, so status 1 needs the tool to
// notice that its output was lost.
TEST(VmListingOutput, AFullDeviceIsReportedWithStatusOne) {
    const auto result = run_process(VM_LISTING_PATH, {}, {.out = stdout_mode::dev_full});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "vm_listing: write error: No space left on device\n");
}

TEST(VmListingOutput, AClosedPipeEndsItQuietly) {
    // With the default action the kernel ends a process that writes to a pipe with no reader. With
    // SIGPIPE ignored the write returns EPIPE instead, and the tool has to turn that into a status
    // itself. Standard error stays empty both ways.
    for (bool ignore_sigpipe : {false, true}) {
        const auto result = run_process(
            VM_LISTING_PATH, {},
            {.out = stdout_mode::closed_pipe, .read_limit = 0, .ignore_sigpipe = ignore_sigpipe});
        EXPECT_EQ(result.err, "") << ignore_sigpipe;
        if (ignore_sigpipe)
            EXPECT_EQ(result.exit_status, 1);  // EPIPE: a failed write, never success
        else
            EXPECT_EQ(result.signal, SIGPIPE);
    }
}

}  // namespace
