// vm_disasm run as a process, its output held against the listing library's
// own text for the same records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "process.h"
#include "record_helpers.h"

namespace {

namespace fs = std::filesystem;

// Records of every kind: each operation number, native code, silent numbers,
// bad registers; then random bytes.
std::string sample_stream(std::size_t random_records, unsigned seed) {
    std::string bytes;
    // The range runs past the last operation number, 35, to cover numbers without text. reg1
    // cycles through 0 to 8, and 8 is the first index with no register name, so operations 8, 17,
    // 26 and 35 get a bad register.
    for (int opcode = 0; opcode < 40; ++opcode)
        bytes += bytes_of(make_record({.opcode = static_cast<std::uint8_t>(opcode),
                                       .reg1 = static_cast<std::uint8_t>(opcode % 9),
                                       .value1 = 0x1000u * static_cast<std::uint32_t>(opcode),
                                       .reg2 = 5,
                                       .value2 = 0xdeadbeef}));
    // Here the kind, not the opcode, makes the record native code, with value1 as its count of 5
    // bytes.
    bytes += bytes_of(make_record({.kind = vm_kind_native, .opcode = 7, .value1 = 5}));
    // The standard fixes the sequence of mt19937 for a given seed, so a failure repeats with the
    // same bytes. Each draw gives one byte, its low 8 bits.
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < random_records * vm_instruction_size; ++i)
        bytes += static_cast<char>(random());
    return bytes;
}

// Builds the expected text record by record with listing_of. A partial record at the end is left
// out, as it has no listing, so callers with cut input must expect its error message separately.
std::string expected_listing(const std::string& bytes, bool offsets) {
    std::string text;
    for (std::size_t at = 0; at + vm_instruction_size <= bytes.size(); at += vm_instruction_size) {
        const std::string line = listing_of(vm_instruction_from_bytes(bytes.data() + at));
        // Skipped before the prefix is made, so a silent record leaves no bare offset. The
        // position still moves on by a whole record.
        if (line.empty()) continue;
        if (offsets) {
            char prefix[32];
            // The offset is the record's byte position: the second record gives "00000020: ".
            // Eight digits are a minimum, and the buffer also holds the 16 of a full 64-bit
            // offset.
            std::snprintf(prefix, sizeof prefix, "%08zx: ", at);
            text += prefix;
        }
        text += line;
    }
    return text;
}

// The lines of an input after its header, as vm_disasm shows several inputs.
std::string headed(const std::string& name, const std::string& lines, bool first = false) {
    // A blank line parts each header from the text before it, so only the first input shown goes
    // without.
    return (first ? "==> " : "\n==> ") + name + " <==\n" + lines;
}

std::string to_hex(const std::string& bytes, bool upper) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char pair[3];
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
        // print as eight digits instead of two.
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x",
                      static_cast<unsigned char>(bytes[i]));
        hex += pair;
        // Puts a space after every 4 bytes and a newline after every 32: byte 3 is followed by a
        // space, byte 31 by a newline. The -x tests thereby also check that white space between
        // digits is skipped.
        if (i % 4 == 3) hex += i % 32 == 31 ? "\n" : " ";
    }
    return hex;
}

// The form offsets take in error messages, with 0x, unlike the bare digits of a listing's prefix.
std::string hex_offset(std::size_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08zx", offset);
    return text;
}

class VmDisasm : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name together give each test its own directory, so tests
        // run in parallel don't remove each other's files.
        dir = fs::temp_directory_path() /
              ("vm_disasm_test." + std::to_string(::getpid()) + "." +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name, const std::string& bytes) {
        const fs::path path = dir / name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when its path is returned. Using the same name again within a test replaces the
        // content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static process_result run(const std::vector<std::string>& args,
                              const run_options& options = {}) {
        return run_process(VM_DISASM_PATH, args, options);
    }

    fs::path dir;
    // Both streams begin with 41 fixed records, so a has 341 and b has 61. The different seeds
    // keep their random parts apart, which shows up inputs listed in the wrong order.
    const std::string a = sample_stream(300, 1);
    const std::string b = sample_stream(20, 2);
};

// Success also means an empty stderr, so a stray warning fails the test even with the right
// listing and status 0.
void expect_success(const process_result& r, const std::string& out) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
}

TEST_F(VmDisasm, ListsFilesStdinAndDashLikeTheLibrary) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    const std::string la = expected_listing(a, false), lb = expected_listing(b, false);
    expect_success(run({fa}), la);
    // Without arguments the input is stdin, the same as "-". A single input gets no header.
    expect_success(run({}, {.stdin_text = a}), la);
    expect_success(run({"-"}, {.stdin_text = a}), la);
    // stdin carries b here, so the same lines are expected under "standard input" and under fb's
    // own name.
    expect_success(run({fa, "-", fb}, {.stdin_text = b}),
                   headed(fa, la, true) + headed("standard input", lb) + headed(fb, lb));
    // "--" ends the options and is not an input itself, so only two headers appear.
    expect_success(run({fa, "--", fb}), headed(fa, la, true) + headed(fb, lb));
    expect_success(run({file("empty.vm", "")}), "");
}

TEST_F(VmDisasm, OffsetsCountFromEachInputsStart) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    expect_success(run({"-o", fa, fb}), headed(fa, expected_listing(a, true), true) +
                                            headed(fb, expected_listing(b, true)));
    expect_success(run({fb, "--offsets"}, {}), expected_listing(b, true));
    // A record without text takes no line and no offset.
    const std::string silent_then_nop =
        bytes_of(make_record({.opcode = 2})) + bytes_of(make_record({.opcode = 0}));
    // Operation 2 has no text but fills bytes 0 to 0x1f, so the nop is listed at 0x20.
    expect_success(run({"-o", file("s.vm", silent_then_nop)}), "00000020: nop\n");
}

TEST_F(VmDisasm, HexTextListsTheSameAsTheFile) {
    expect_success(run({"-x", to_hex(b, false)}), expected_listing(b, false));
    expect_success(run({"--hex", to_hex(b, true), "-o"}), expected_listing(b, true));
    // Each header names the option as it was spelled and the text's place among all hex texts,
    // counted across both spellings.
    expect_success(run({"--hex=" + to_hex(a, true), "-x", to_hex(b, false)}),
                   headed("--hex text 1", expected_listing(a, false), true) +
                       headed("-x text 2", expected_listing(b, false)));
    // Empty text is zero records, which is a whole number of them, so it succeeds with no output.
    expect_success(run({"-x", ""}), "");
}

TEST_F(VmDisasm, AStreamArrivingInPiecesIsListedWhole) {
    // 40041 records make 1,281,312 bytes, so a record can be split between two reads. The run with
    // -o also shows whether offsets carry on from one read to the next.
    const std::string big = sample_stream(40000, 3);  // far more than one read or write
    expect_success(run({}, {.stdin_text = big}), expected_listing(big, false));
    expect_success(run({"-o"}, {.stdin_text = big}), expected_listing(big, true));
}

TEST_F(VmDisasm, BadInputsAreReportedAndTheRestIsStillListed) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    // The added bytes contain no zero, which would end the literal early when it is joined to the
    // string.
    const std::string cut = b + "\x01\x02\x03\x04\x05";
    const std::string missing = (dir / "missing.vm").string();
    const std::string unreadable = file("unreadable.vm", a);
    ::chmod(unreadable.c_str(), 0);
    // The permission bits don't stop root from reading, so the unreadable case would list the file
    // instead of failing.
    const bool root = ::geteuid() == 0;  // root reads any file

    // A missing file gets no header, so the input after it is shown as the first; a directory gets
    // its header and then the error. Whole records before a cut are still listed: b is 61 records,
    // 1952 bytes, so its leftover bytes are reported at offset 0x000007a0.
    const struct {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string out;
        std::string err;
    } cases[] = {
        {{missing, fb},
         "",
         headed(fb, expected_listing(b, false), true),
         "vm_disasm: " + missing + ": No such file or directory\n"},
        {{fa, dir.string(), fb},
         "",
         headed(fa, expected_listing(a, false), true) + headed(dir.string(), "") +
             headed(fb, expected_listing(b, false)),
         "vm_disasm: " + dir.string() + ": Is a directory\n"},
        {{file("cut.vm", cut), fa},
         "",
         headed((dir / "cut.vm").string(), expected_listing(b, false), true) +
             headed(fa, expected_listing(a, false)),
         "vm_disasm: " + (dir / "cut.vm").string() + ": 5 trailing bytes at offset " +
             hex_offset(b.size()) + ", not a whole 32-byte record\n"},
        {{"-"},
         "\x01\x02\x03",
         "",
         "vm_disasm: -: 3 trailing bytes at offset 0x00000000, not a whole 32-byte record\n"},
        {{"-"},
         b + "\x01",
         expected_listing(b, false),
         "vm_disasm: -: 1 trailing byte at offset " + hex_offset(b.size()) +
             ", not a whole 32-byte record\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args, {.stdin_text = c.stdin_text});
        // Status 1 stands even when the last input lists well, so an earlier failure is not
        // overwritten by a later success.
        EXPECT_EQ(r.exit_status, 1) << c.err;
        EXPECT_EQ(r.out, c.out) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    if (!root) {
        const auto r = run({unreadable, fb});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, headed(fb, expected_listing(b, false), true));
        EXPECT_EQ(r.err, "vm_disasm: " + unreadable + ": Permission denied\n");
    }
}

TEST_F(VmDisasm, MisuseExitsTwoWithAHintAndListsNothing) {
    const std::string fa = file("a.vm", a);
    const std::string hint = "Try 'vm_disasm --help' for more information.\n";
    // Positions count from 1 and include spaces, so the g of "00 1g" is at 5. In "-oq" the letters
    // are separate options and only q is named. An abbreviation that fits two long options is
    // refused with both listed. The count of twenty nines is above the largest 64-bit number,
    // 18446744073709551615, and must be refused rather than wrapped.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--frobnicate", fa}, "vm_disasm: --frobnicate: unknown option\n"},
        {{fa, "-q"}, "vm_disasm: -q: unknown option\n"},
        {{"-oq", fa}, "vm_disasm: -q: unknown option\n"},
        {{fa, "-x"}, "vm_disasm: -x: missing argument\n"},
        {{"--hex"}, "vm_disasm: --hex: missing argument\n"},
        {{"--offsets=yes", fa}, "vm_disasm: --offsets: takes no argument\n"},
        {{"-x", "00 1g"}, "vm_disasm: -x text 1: not a hex digit at position 5\n"},
        {{"-x", std::string(64, '0'), "--hex", "abc"},
         "vm_disasm: --hex text 2: odd number of hex digits\n"},
        {{"-x", std::string(62, '0')},
         "vm_disasm: -x text 1: 31 bytes is not a whole number of 32-byte records\n"},
        {{"--hex=00"},
         "vm_disasm: --hex text 1: 1 byte is not a whole number of 32-byte records\n"},
        {{"--co", fa}, "vm_disasm: --co: ambiguous option (could be --count, --color)\n"},
        {{"--s=1", fa}, "vm_disasm: --s: ambiguous option (could be --skip, --syntax)\n"},
        {{"-s", "12k", fa}, "vm_disasm: -s: not a byte count: 12k\n"},
        {{"--count=0x", fa}, "vm_disasm: --count: not a record count: 0x\n"},
        {{"-n", "99999999999999999999", fa},
         "vm_disasm: -n: not a record count: 99999999999999999999\n"},
        {{"--syntax=masm", fa}, "vm_disasm: --syntax: unknown syntax 'masm' (intel or att)\n"},
        {{"--color=sometimes", fa},
         "vm_disasm: --color: unknown value 'sometimes' (auto, always or never)\n"},
        {{"-x", to_hex(a.substr(0, 32), false), fa},
         "vm_disasm: " + fa + ": a FILE cannot be given with -x\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.err;
        // Several cases name a readable file, so empty output shows that the arguments are checked
        // before any listing is written.
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err + hint);
    }
}

TEST_F(VmDisasm, HelpAndVersionGoToStdout) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    // rfind from position 0 can match only at the very start, so this tests how the text begins
    // without searching the rest.
    EXPECT_EQ(help.out.rfind("Usage: vm_disasm [OPTION]... [FILE]...\n", 0), 0u);
    for (const char* option : {"-o, --offsets", "-s, --skip=N", "-n, --count=N", "-a, --all",
                               "-b, --bytes", "--json", "-x, --hex=TEXT", "-d, --decode",
                               "--syntax=SYNTAX", "--color[=WHEN]", "-h, --help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Help is printed even with a file named that doesn't exist, and is the same for both
    // spellings.
    EXPECT_EQ(run({"-h", "missing-file"}).out, help.out);

    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // Only the program's name is held fixed, so a new version number doesn't break the test.
    EXPECT_EQ(version.out.rfind("vm_disasm ", 0), 0u);
}

TEST_F(VmDisasm, AWriteErrorIsReportedNeverSuccess) {
    const std::string fa = file("a.vm", a);
    // The first element spells out its type, which the braced ones after it take on. A listing
    // from a file, one from hex text and the help are all tried, as each must notice a failed
    // write.
    for (const auto& args : {std::vector<std::string>{fa}, {"-x", to_hex(b, false)}, {"--help"}}) {
        // On Linux, writes to /dev/full fail with "No space left on device", which gives a write
        // error without filling a disk.
        const auto r = run(args, {.out = stdout_mode::dev_full});
        EXPECT_EQ(r.exit_status, 1) << args[0];
        EXPECT_EQ(r.err, "vm_disasm: write error: No space left on device\n");
    }
}

TEST_F(VmDisasm, AClosedPipeEndsItQuietlyAndAtOnce) {
    // Much more output than a pipe holds; the reader leaves after its first bytes.
    const std::string big = file("big.vm", sample_stream(200000, 4));
    // With the default action, the first write after the reader leaves kills the process by
    // SIGPIPE. With the signal ignored, that write fails with EPIPE instead, and the program must
    // end by itself with status 1 and no message.
    for (bool ignore_sigpipe : {false, true}) {
        // The big file is given three times so that a program which merely gave up on the current
        // input would still have others to go through; the time limit catches one that doesn't
        // end.
        const auto r = run({big, big, big}, {.out = stdout_mode::closed_pipe,
                                             .read_limit = 100,
                                             .ignore_sigpipe = ignore_sigpipe,
                                             .timeout_seconds = 20});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        if (ignore_sigpipe)
            EXPECT_EQ(r.exit_status, 1);
        else
            EXPECT_EQ(r.signal, SIGPIPE);
    }
}

}  // namespace
