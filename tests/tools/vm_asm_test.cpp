// vm_asm run as a process: the round trip through vm_disasm, what it passes
// over, its messages, its output file and its manners.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "process.h"
#include "record_helpers.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

process_result vm_asm(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_process(VM_ASM_PATH, args, options);
}

process_result vm_disasm(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_process(VM_DISASM_PATH, args, options);
}

// Records that reach every row and the open points, then random ones.
std::string records() {
    // Every record is 32 bytes and the parts are joined without separators, so the result stays a
    // whole number of records. A stray byte would make vm_disasm report a cut record and end with
    // status 1.
    std::string bytes;
    for (const vm_instruction& r : every_row_records())
        bytes += bytes_of(r);
    // The seed is fixed so that each run, and each test's fixture, gets the same bytes and a
    // failure can be repeated.
    std::mt19937 random(5);
    // One byte is added per step: 3000 * 32 = 96000 bytes, which is 3000 records.
    for (int i = 0; i < 3000 * 32; ++i)
        bytes += static_cast<char>(random());
    return bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against the expected contents. On a FIFO the open waits for a writer and the read ends when the
// last writer closes.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VmAsm : public scratch_dir_test {
  protected:
    // GoogleTest makes a new fixture object for each test, so this is built again every time, with
    // the same bytes because of the fixed seed.
    const std::string r = records();
};

TEST_F(VmAsm, TheTextOfAnyRecordComesBackAsTheSameText) {
    const std::string text = vm_disasm({"-a", file("r.vm", r)}).out;
    const auto made = vm_asm({}, {.stdin_text = text});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // Texts are compared here, not records. Equality of the bytes is asked for in the next test,
    // whose listings carry them through -b.
    EXPECT_EQ(vm_disasm({"-a", file("made.vm", made.out)}).out, text);
}

TEST_F(VmAsm, WithTheBytesEveryRecordComesBackByteForByteWhateverElseIsShown) {
    const std::string path = file("r.vm", r);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-a", "-b"}, {"-a", "-b", "-o"}, {"-a", "-b", "-o", "-d"}}) {
        std::vector<std::string> args = options;
        args.push_back(path);
        const auto listing = vm_disasm(args);
        if (listing.exit_status == 2) continue;  // -d in a build without a decoder
        ASSERT_EQ(listing.exit_status, 0) << listing.err;
        const auto made = vm_asm({}, {.stdin_text = listing.out});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing about 100 KB of binary
        // records. The last option of the set is enough to tell which listing went wrong.
        EXPECT_TRUE(made.out == r) << "not byte for byte with " << options.back();
    }
}

TEST_F(VmAsm, PassesOverBlankLinesCommentsHeadersAndDecodedLines) {
    const std::string text =
        "; a program\n"
        "\n"
        "==> code.vm <==\n"
        "00000000: mov eax,[0x2c8b0d00]   # the sample\n"
        "here x86 codes:0x90 \n"
        "    nop\n"
        "\tnot checked\n"
        "int3\r\n"
        "nop";  // no line end at the end
    // Four of the nine lines give a record: the mov, the x86 codes, int3 with its CRLF end, and
    // the unended nop. The two indented lines follow an x86 line and so count as its decoded code;
    // the "    nop" among them must not add a second nop to the expected text.
    const auto made = vm_asm({}, {.stdin_text = text});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // The records go to vm_disasm as hex digits in an argument, since raw records hold NUL bytes
    // and an argument ends at the first one.
    EXPECT_EQ(vm_disasm({"-x",
                         [&] {
                             std::string hex;
                             // The loop variable is unsigned so that a byte such as 0x89 prints as
                             // "89". As a negative char it would be widened to 0xffffff89 and cut
                             // short by the three-byte buffer.
                             for (unsigned char c : made.out) {
                                 char pair[3];
                                 std::snprintf(pair, sizeof pair, "%02x", c);
                                 hex += pair;
                             }
                             return hex;
                         }()})
                  .out,
              "mov eax,[0x2c8b0d00]\nhere x86 codes:0x90 \nint3\nnop\n");
}

TEST_F(VmAsm, EveryBadLineIsReportedWithFileLineAndColumnAndNoOutputFileIsLeft) {
    // Columns count from 1 and include whatever precedes the operation. In the fourth line
    // "00000060: " takes 10 columns and "mov " four more, so the bad register is at 15. In the
    // last line the operation ends at column 4 and the missing blank is reported at 5.
    const std::string input = file("bad.txt",
                                   "nop\n"
                                   "movx eax,[0x00000001]\n"
                                   "vm_push 0x123456789\n"
                                   "00000060: mov eaz,[0x00000001]\n"
                                   "idiv\n");
    const fs::path output = dir / "out.vm";
    // The stream is a temporary, closed at the end of this statement, so "old" is on disk before
    // vm_asm starts.
    std::ofstream(output) << "old";
    const auto r = vm_asm({"-o", output.string(), input});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vm_asm: " + input + ":2:1: expected an operation\n" + "vm_asm: " + input +
                         ":3:11: expected a value of at most 8 hex digits\n" + "vm_asm: " + input +
                         ":4:15: expected a register or '['\n" + "vm_asm: " + input +
                         ":5:5: expected ' '\n");
    EXPECT_EQ(read_file(output), "old");  // the old file stays, and no temporary beside it
    // The two entries are bad.txt and out.vm; a temporary file left behind would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    const auto from_stdin = vm_asm({}, {.stdin_text = "nop\nbad\n"});
    EXPECT_EQ(from_stdin.exit_status, 1);
    EXPECT_EQ(from_stdin.err, "vm_asm: standard input:2:1: expected an operation\n");
}

TEST_F(VmAsm, TakesTypedTextAndIndentedLinesOutsideDecodedCode) {
    // An indented line is passed over after an x86 line, as an earlier test shows, but here no
    // such line comes first, so "  nop" must give a record. Upper case, short values and a blank
    // after the comma are accepted too, and the listing shows them in its own form.
    const auto typed = vm_asm({}, {.stdin_text = "  nop\nVM_PUSH 1\nmov eax, [0x10]\n"});
    ASSERT_EQ(typed.exit_status, 0) << typed.err;
    EXPECT_EQ(vm_disasm({"-", "-a"}, {.stdin_text = typed.out}).out,
              "nop\nvm_push 0x00000001\nmov eax,[0x00000010]\n");
    const auto refused = vm_asm({}, {.stdin_text = "mov eax,ebx\n"});
    EXPECT_EQ(refused.exit_status, 1);
    // Column 9 is the "e" of ebx: "mov " takes four columns, "eax" three and the comma one.
    EXPECT_EQ(refused.err, "vm_asm: standard input:1:9: expected a value or '['\n");
}

// A line longer than the read buffer's room: where it falls must not matter.
TEST_F(VmAsm, ALongLineIsDecidedTheSameWhereverItFalls) {
    // The amounts move the long line through the input. With 65530 bytes before it, "nop ;" fills
    // bytes 65531 to 65535, so the comment's text begins right at the 64 KiB mark.
    for (const std::size_t before : {std::size_t{0}, std::size_t{4000}, std::size_t{62000},
                                     std::size_t{65530}, std::size_t{70000}}) {
        std::string padding(before, 'p');  // a comment line of `before` bytes
        // The padding must be one whole comment line, adding no record and exactly one to the line
        // number. An empty string has no front or back to set, hence the test for zero.
        if (before != 0) padding.front() = ';', padding.back() = '\n';
        const auto comment =
            vm_asm({}, {.stdin_text = padding + "nop ;" + std::string(100000, 'x') + "\nint3\n"});
        EXPECT_EQ(comment.exit_status, 0) << before << comment.err;
        // 64 bytes are two records, nop and int3. A long comment costs nothing, as it does not
        // count towards the line's limit.
        EXPECT_EQ(comment.out.size(), 64u) << before;
        const auto text =
            vm_asm({}, {.stdin_text = padding + "nop" + std::string(70000, ' ') + "x\nint3\n"});
        EXPECT_EQ(text.exit_status, 1) << before;
        EXPECT_EQ(text.err, "vm_asm: standard input:" + std::to_string(before == 0 ? 1 : 2) +
                                ":4097: expected a line of at most 4096 bytes, its comment aside\n")
            << before;
    }
}

// A file of several ranges assembled on threads gives one thread's records,
// messages and status, whatever it holds and wherever its faults fall.
TEST_F(VmAsm, ThreadsGiveWhatOneThreadGives) {
    // The 64 digits are one 32-byte record, given just to learn from the status whether this build
    // accepts -d.
    if (vm_disasm({"-d", "-x", std::string(64, '0')}).exit_status == 2)
        GTEST_SKIP() << "this build has no x86 decoding for the indented lines";
    std::string records;
    // Whole copies of r are added until there are at least 160000 records, 5120000 bytes, so the
    // file still ends on a record.
    while (records.size() < 160000 * 32)
        records += r;
    const std::string listing =
        vm_disasm({"-a", "-b", "-o", "-d", file("records.vm", records)}).out;  // ~20 MB
    // The cases below insert lines at offsets counted in megabytes, so a short listing would leave
    // them testing something else. Stop here if it is not over 4 MiB.
    ASSERT_GT(listing.size(), 4u << 20);
    // Inserts `line` at the start of the first line that begins after offset `at`, working on a
    // copy so that the cases do not disturb one another. `at` must lie before the listing's last
    // newline: find would otherwise return npos, and npos + 1 is 0, the front of the text.
    auto with = [&](std::size_t at, const std::string& line) {
        std::string text = listing;
        const std::size_t start = text.find('\n', at) + 1;
        return text.insert(start, line);
    };
    std::string many_faults = listing;
    // 25 faults about 700 KB apart are more than the 20 that get reported, so the threads must
    // agree on which come first in the file, not on which were found first.
    for (std::size_t k = 0; k < 25; ++k)
        many_faults.insert(many_faults.find('\n', k * 700001) + 1, "bad\n");
    // The inserts sit around multiples of 1 MiB. The overlong line, for one, starts about 3000
    // bytes short of 1048576 and is 5000 long, so it lies across that mark.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"every line taken", listing},
        {"no line end at the end", listing.substr(0, listing.size() - 1)},
        {"a refused line in the third range", with(2500000, "mov eax,ebx\n")},
        {"more refused lines than are reported", many_faults},
        {"a line too long near a range's end",
         with((1u << 20) - 3000, std::string(5000, 'x') + "\n")},
        {"a long comment across a range's end",
         with((1u << 20) - 3000, "nop ;" + std::string(200000, 'c') + "\n")},
        {"typed text and indented lines at a range's start",
         with((2u << 20) - 10, std::string(20, ' ') + "NOP\n  vm_push 1\n")},
    };
    for (const auto& c : cases) {
        // Both runs read the same path, which each case overwrites. The messages contain the path,
        // so they can be compared as they are.
        const std::string path = file("text", c.text);
        const auto one = vm_asm({"-j", "1", path});
        const auto many = vm_asm({"-j", "4", path});
        EXPECT_EQ(many.exit_status, one.exit_status) << c.name;
        EXPECT_EQ(many.err, one.err) << c.name;
        EXPECT_TRUE(many.out == one.out)
            << c.name << ": " << many.out.size() << " bytes against " << one.out.size();
    }
    EXPECT_EQ(vm_asm({"-j", "0"}).exit_status, 2);
}

TEST_F(VmAsm, ReportsUpToALimitThenStops) {
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "bad\n";
    const auto r = vm_asm({}, {.stdin_text = text});
    EXPECT_EQ(r.exit_status, 1);
    // 20 refused lines and the one saying that it stopped make 21, although the input holds 50 bad
    // lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 21);
    EXPECT_NE(r.err.find("vm_asm: stopped after 20 refused lines\n"), std::string::npos);
}

TEST_F(VmAsm, TheOutputFileIsReplacedWholeOnSuccess) {
    const fs::path output = dir / "out.vm";
    // The old text is 33 bytes and the new record 32, so writing over the start of the file
    // without cutting it would leave one old byte at the end.
    std::ofstream(output) << "old contents, longer than the new";
    const auto r = vm_asm({"--output", output.string()}, {.stdin_text = "int3\n"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string expected(32, '\0');
    expected[17] = 27;
    EXPECT_EQ(read_file(output), expected);
    const auto missing_dir =
        vm_asm({"-o", (dir / "no" / "out.vm").string()}, {.stdin_text = "nop\n"});
    EXPECT_EQ(missing_dir.exit_status, 1);
    EXPECT_NE(missing_dir.err.find("No such file or directory"), std::string::npos);
}

// Counts the names directly in `dir`, without going into subdirectories. Tests use it to show that
// no temporary file stays behind, so each expected number is the files that the test itself
// accounts for.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// fs::status follows symbolic links, so for a link this is the mode of its target.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions();
}

// The record of int3 written out by hand: 32 bytes, all zero but byte 17. Tests compare against it
// directly, so a mistake shared by vm_asm and vm_disasm cannot hide in a round trip.
const std::string int3_record = [] {
    std::string r(32, '\0');
    r[17] = 27;
    return r;
}();

// Lines at the limits: a CRLF line end is a line end, a header passes
// whatever it holds, a byte-order mark may start the input, and junk glued
// to an operation is reported where the operation ends.
TEST_F(VmAsm, LinesAtTheLimitsAndGluedJunk) {
    const std::string nop = vm_asm({}, {.stdin_text = "nop\n"}).out;
    ASSERT_EQ(nop.size(), 32u);
    // 3 + 4093 = 4096 bytes, exactly the longest line allowed. The "\r\n" that follows must not
    // count towards it.
    const std::string long_nop = "nop" + std::string(4093, ' ');
    const struct {
        const char* name;
        // A std::string because one text contains a NUL: it is built with its length, 10, where a
        // plain literal would end at "NOP".
        std::string text;
        int status;
        // `out` is what standard output gets even when the status is 1: with no -o, good lines
        // around a refused one still give their records. `fault` starts at the colon after the
        // name, so it serves for a path and for "standard input" alike.
        std::string out, fault;  // the message after the input's name
    } cases[] = {
        {"a 4096-byte line with CRLF", long_nop + "\r\nint3\r\n", 0, nop + int3_record, ""},
        {"a header of 5000 bytes", "==> " + std::string(5000, 'h') + " <==\r\nint3\n", 0,
         int3_record, ""},
        // Longer than vm_asm's read buffer, " <==" at or across its ends.
        {"a header of 65531 bytes", "==> " + std::string(65523, 'h') + " <==\nint3\n", 0,
         int3_record, ""},
        {"a header of 200000 bytes", "==> " + std::string(199992, 'h') + " <==  \t\r\nint3\n", 0,
         int3_record, ""},
        {"a header's end after blanks", "==> h <==" + std::string(100000, ' ') + "\nint3\n", 0,
         int3_record, ""},
        {"a long line not a header", "==> " + std::string(200000, 'h') + " <=\nint3\n", 1,
         int3_record, ":1:4097: expected a line of at most 4096 bytes, its comment aside\n"},
        {"a byte-order mark", "\xef\xbb\xbfint3\n", 0, int3_record, ""},
        {"nopz", "nopz\n", 1, "", ":1:4: expected the line's end after the operation\n"},
        {"nop and a NUL", std::string("int3\nNOP\0\n", 10), 1, int3_record,
         ":2:4: expected the line's end after the operation\n"},
    };
    for (const auto& c : cases) {
        for (const bool threaded : {false, true}) {
            std::string text = c.text;
            if (threaded) {  // the same first lines, then enough for threads
                if (c.status != 0) continue;
                for (int i = 0; i < 1000000; ++i)
                    text += "int3\n";
            }
            const std::string path = file("in.txt", text);
            const auto r = vm_asm({"-j", threaded ? "4" : "1", path});
            EXPECT_EQ(r.exit_status, c.status) << c.name;
            EXPECT_EQ(r.err, c.fault.empty() ? "" : "vm_asm: " + path + c.fault) << c.name;
            // Only the start is compared, because the threaded text goes on with a million more
            // int3 lines. The piped run below checks the whole output.
            EXPECT_TRUE(r.out.substr(0, c.out.size()) == c.out) << c.name;
            if (!threaded) {
                const auto piped = vm_asm({}, {.stdin_text = c.text});
                EXPECT_EQ(piped.err, c.fault.empty() ? "" : "vm_asm: standard input" + c.fault)
                    << c.name;
                EXPECT_TRUE(piped.out == c.out) << c.name;
            }
        }
    }
}

// vm_scan --list's output goes back to the runs' records: its line of each
// run is passed over, and only such a line.
TEST_F(VmAsm, VmScanListingsGiveBackTheRunsRecords) {
    const std::string code = vm_asm({}, {.stdin_text = "vm_push ebp\nhere x86 codes:0x89 0xe5\n"
                                                       "mov eax,[ebp+0x8]\nxor edx,edx\n"
                                                       "here x86 codes:0xc3\n"})
                                 .out;
    ASSERT_EQ(code.size(), 5u * 32);
    const std::string records =
        "0002464b: vm_push ebp\n"
        "0002466b: here x86 codes:0x89 0xe5 \n"
        "0002468b: mov eax,[ebp+0x00000008]\n"
        "000246ab: xor edx,edx\n"
        "000246cb: here x86 codes:0xc3 \n";
    // The run's line as vm_scan prints it, and as it did before 2.2, without 0x.
    for (const char* run : {"0x0002464b  5 records  score 81.2  40% native",
                            "0x10002464b  5 records  score 81.2  40% native",
                            "0002464b  5 records  score 81.2  40% native"}) {
        const std::string listed = "==> dump.bin <==\n" + std::string(run) + "\n" + records;
        const auto back = vm_asm({}, {.stdin_text = listed});
        EXPECT_EQ(back.exit_status, 0) << back.err;
        EXPECT_TRUE(back.out == code) << run;
    }
    for (const char* near :
         {"0002464b  5 records  score 81.2  40%", "0002464b 5 records score 81.2 40% native",
          "2464b  5 records  score 81.2  40% native", "0x2464b  5 records  score 81.2  40% native",
          "0X0002464b  5 records  score 81.2  40% native",
          "0x0x0002464b  5 records  score 81.2  40% native"}) {
        const auto r = vm_asm({}, {.stdin_text = std::string(near) + "\n"});
        EXPECT_EQ(r.exit_status, 1) << near;
    }
}

TEST_F(VmAsm, ASymbolicLinkIsFollowedAndStays) {
    file("target", "old");
    // Both link targets are relative and so resolve from the link's own directory. "made" does not
    // exist yet: writing through "dangling" has to create it there.
    fs::create_symlink("target", dir / "link");
    fs::create_symlink("made", dir / "dangling");
    for (const char* name : {"link", "dangling"}) {
        const auto r = vm_asm({"-o", (dir / name).string()}, {.stdin_text = "int3\n"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // Renaming a new file onto the link's own name would replace the link by a regular file.
        EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    }
    EXPECT_EQ(read_file(dir / "target"), int3_record);
    EXPECT_EQ(read_file(dir / "made"), int3_record);
    // The four are target, link, dangling and the newly made file.
    EXPECT_EQ(entries(dir), 4u);
}

TEST_F(VmAsm, AReplacedFileKeepsItsModeAndANewOneTakesTheUmask) {
    const std::string private_file = file("private", "old");
    fs::permissions(private_file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(vm_asm({"-o", private_file}, {.stdin_text = "int3\n"}).exit_status, 0);
    EXPECT_EQ(read_file(private_file), int3_record);
    EXPECT_EQ(mode_of(private_file), fs::perms::owner_read | fs::perms::owner_write);
    // The child process inherits this umask. It is put back before the assertion below, which may
    // leave the test early, so that later tests do not run under it.
    const mode_t mask = ::umask(027);
    const auto made = vm_asm({"-o", (dir / "new").string()}, {.stdin_text = "int3\n"});
    ::umask(mask);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // 0666 without the bits of 027 is 0640.
    EXPECT_EQ(static_cast<unsigned>(mode_of(dir / "new")), 0640u);
    // Owner and group too, where this process may set them.
    const std::string owned = file("owned", "old");
    // Giving a file to another user takes privilege, so this part comes last: the mode checks
    // above have been made by the time the test is skipped.
    if (::chown(owned.c_str(), 12345, 23456) != 0) GTEST_SKIP() << "not allowed to give files away";
    ASSERT_EQ(vm_asm({"-o", owned}, {.stdin_text = "int3\n"}).exit_status, 0);
    struct stat st;
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
}

TEST_F(VmAsm, WhatIsNoRegularFileIsWrittenStraightInto) {
    struct case_ {
        const char* path;
        int status;
        std::string err;
        std::string out;
    };
    for (const case_& c :
         {case_{"/dev/null", 0, "", ""},
          case_{"/dev/full", 1, "vm_asm: /dev/full: No space left on device\n", ""},
          case_{"/dev/stdout", 0, "", int3_record}, case_{"/proc/self/fd/1", 0, "", int3_record}}) {
        const auto r = vm_asm({"-o", c.path}, {.stdin_text = "int3\n"});
        EXPECT_EQ(r.exit_status, c.status) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.out, c.out) << c.path;
    }
    // Root could replace the device by a regular file of that name, so check that it is still a
    // device.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // A FIFO gets the records and stays a FIFO, as with cp.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read_back;
    // Opening a FIFO for writing waits for a reader, so the reader must be started before vm_asm.
    // It finishes when vm_asm closes its end, and the join comes before read_back is looked at
    // because the thread writes to it.
    std::thread reader([&] { read_back = read_file(fifo); });
    const auto r = vm_asm({"-o", fifo.string()}, {.stdin_text = "int3\n"});
    reader.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_back, int3_record);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(entries(dir), 1u);
}

// A name of one of the program's descriptors is that descriptor, as a shell
// redirection gives it: its position, O_APPEND, whatever file it is.
TEST_F(VmAsm, ANameOfItsOwnDescriptorIsWrittenAtThatDescriptor) {
    const std::string in = file("in.txt", "int3\n");
    const std::string log = file("log.vm", "old");
    const std::string vm_asm_path = VM_ASM_PATH;
    // The arguments after the script become $0, $1 and $2: the program, its input and the log.
    // Quoted in the scripts, they may hold any characters.
    auto sh = [&](const std::string& script) {
        return run_process("/bin/sh", {"-c", script, vm_asm_path, in, log});
    };
    for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        // The second script below empties the log, so each name starts again from "old".
        file("log.vm", "old");
        const auto appended = sh("\"$0\" -o " + std::string(name) + " \"$1\" >> \"$2\"");
        ASSERT_EQ(appended.exit_status, 0) << name << appended.err;
        EXPECT_EQ(read_file(log), "old" + int3_record) << name;
        // The two printfs and vm_asm share one open file and its position: HEAD takes bytes 0 to
        // 3, the record 4 to 35, and TAIL follows. Opening the path anew would start at 0 and
        // overwrite HEAD.
        const auto between = sh("{ printf HEAD; \"$0\" -o " + std::string(name) +
                                " \"$1\"; printf TAIL; } > \"$2\"");
        ASSERT_EQ(between.exit_status, 0) << name << between.err;
        EXPECT_EQ(read_file(log), "HEAD" + int3_record + "TAIL") << name;
    }
    // Its own input through the descriptor is refused, as with a plain redirection.
    const auto self = sh("\"$0\" -o /dev/stdout \"$1\" >> \"$1\"");
    EXPECT_EQ(self.exit_status, 1);
    EXPECT_EQ(self.err, "vm_asm: " + in + ": input file is output file\n");
    EXPECT_EQ(read_file(in), "int3\n");
    // A deleted file open on a descriptor gets the records; nothing is made
    // under the name the descriptor's link shows ("NAME (deleted)").
    const auto deleted =
        sh("exec 3> \"$2\"; rm \"$2\"; \"$0\" -o /proc/self/fd/3 \"$1\" && "
           "wc -c < /proc/self/fd/3");
    // The redirection of wc opens the deleted file afresh and so reads from its start, counting
    // one record of 32 bytes. The && lets it run only if vm_asm succeeded.
    EXPECT_EQ(deleted.exit_status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "32\n");
    // Only in.txt is left, the log having been removed by the script.
    EXPECT_EQ(entries(dir), 1u);
    const auto closed = vm_asm({"-o", "/dev/fd/9", in});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "vm_asm: /dev/fd/9: Bad file descriptor\n");
}

// The kernel clears set-id bits when anyone but root writes a file or
// changes its group, so the group is set first and the mode after the last
// write. The owner is the user's own, its group any: the user's primary
// group, another of its groups (both bits kept), or one it is not in (the
// group cannot be kept: set-gid goes, set-uid stays). As root the run is
// made as nobody, with a group besides its primary one.
TEST_F(VmAsm, AReplacedFileKeepsItsSetIdBits) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const gid_t primary = root ? 65534 : ::getegid();
    gid_t other = 4242;  // a group of the user's own besides its primary one
    if (!root) {
        std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
        groups.resize(
            static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
        const auto found =
            std::find_if(groups.begin(), groups.end(), [&](gid_t g) { return g != primary; });
        other = found != groups.end() ? *found : primary;
    }
    std::vector<std::string> runner = {"/usr/bin/env", "--"};  // as the user it is
    if (root) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv(1) to drop root";
        ::chmod(dir.c_str(), 0777);
        runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                  "--groups=" + std::to_string(other)};
        std::vector<std::string> version(runner.begin() + 1, runner.end());
        version.insert(version.end(), {VM_ASM_PATH, "--version"});
        if (run_process(runner[0], version).exit_status != 0)
            GTEST_SKIP() << "nobody may not run the program from this build";
    }
    const struct {
        const char* name;
        gid_t group;
        unsigned mode;     // after
        gid_t group_kept;  // after
    } cases[] = {
        {"the user's primary group", primary, 06755, primary},
        {"another group of the user's", other, 06755, other},
        {"a group the user is not in", 4343, 04755, primary},
    };
    int tried = 0;
    for (const auto& c : cases) {
        const std::string target = file("setid", "old");
        if (::chown(target.c_str(), user, c.group) != 0 || (c.group == other && other == primary))
            continue;  // not a case this user can make
        ++tried;
        ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
        std::vector<std::string> command(runner.begin() + 1, runner.end());
        command.insert(command.end(), {VM_ASM_PATH, "-o", target});
        const auto r = run_process(runner[0], command, {.stdin_text = "int3\n"});
        ASSERT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(target), int3_record) << c.name;
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_uid, user) << c.name;
        EXPECT_EQ(st.st_gid, c.group_kept) << c.name;
        EXPECT_EQ(entries(dir), 1u) << c.name;
        fs::remove(target);
    }
    if (tried < 3) GTEST_SKIP() << "only " << tried << " of the 3 groups could be given the file";
}

TEST_F(VmAsm, ANameAsLongAsADirectoryEntryTakesIsReplaced) {
    // 255 bytes is the usual limit for one name on Linux, so a temporary name made by lengthening
    // this one would be refused; 249 leaves room for just six more.
    for (const std::size_t length : {std::size_t{249}, std::size_t{255}}) {
        const std::string name = file(std::string(length, 'n'), "old");
        const auto r = vm_asm({"-o", name}, {.stdin_text = "int3\n"});
        ASSERT_EQ(r.exit_status, 0) << length << r.err;
        EXPECT_EQ(read_file(name), int3_record);
        EXPECT_EQ(entries(dir), 1u);
        // The next length expects to find a single entry again.
        fs::remove(name);
    }
}

TEST_F(VmAsm, PastTheFileSizeLimitItSaysSoAndLeavesTheFile) {
    const std::string keep = file("keep.vm", "old");
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "nop\n";
    const std::string in = file("in.txt", many);
    // ulimit -f counts 512-byte blocks in dash and 1024 in bash: 32 KB is past both.
    const auto r = run_process(
        "/bin/sh", {"-c", "ulimit -f 1; exec \"$0\" -o \"$1\" \"$2\"", VM_ASM_PATH, keep, in});
    // Passing the limit raises SIGXFSZ, which by default kills the process. A plain status 1 and a
    // message need the write to fail with EFBIG instead.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_asm: " + keep + ": File too large\n");
    EXPECT_EQ(read_file(keep), "old");
    EXPECT_EQ(entries(dir), 2u);
}

TEST_F(VmAsm, FailuresLeaveTheOutputFileAsItWas) {
    const std::string keep = file("keep.bin", "old");
    const auto closed = vm_asm({"-o", keep}, {.in = stdin_mode::closed});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "vm_asm: standard input: Bad file descriptor\n");
    EXPECT_EQ(read_file(keep), "old");
    // Without a directory to make the temporary file in, the message names it.
    const auto no_temporary = vm_asm({"-o", "/proc/version"}, {.stdin_text = "nop\n"});
    EXPECT_EQ(no_temporary.exit_status, 1);
    // rfind with position 0 tests for a prefix. The reason that follows is the system's own and is
    // left open.
    EXPECT_EQ(no_temporary.err.rfind("vm_asm: /proc: cannot make a temporary file: ", 0), 0u)
        << no_temporary.err;
    EXPECT_EQ(vm_asm({"-o", ""}, {.stdin_text = "nop\n"}).exit_status, 2);
    EXPECT_EQ(entries(dir), 1u);
}

TEST_F(VmAsm, ACaughtSignalRemovesTheTemporaryFileAndEndsByThatSignal) {
    const std::string keep = file("keep.bin", "old");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Standard input that never ends holds the program with its file open.
        const auto r = vm_asm(
            {"-o", keep}, {.in = stdin_mode::endless_pipe, .signal = sig, .signal_after_ms = 300});
        // The process must really die by the signal, not exit with a status of its own, so that a
        // calling shell can tell it was interrupted.
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(read_file(keep), "old");
        EXPECT_EQ(entries(dir), 1u) << "a temporary file is left after signal " << sig;
    }
}

TEST_F(VmAsm, RefusesAnInputThatIsItsOutputFile) {
    const std::string text = file("text", "nop\n");
    const auto r =
        run_process("/bin/sh", {"-c", std::string(VM_ASM_PATH) + " \"$0\" >> \"$0\"", text});
    // The redirection is >> because > would have the shell empty the file before vm_asm started,
    // and there would be no contents left to protect.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_asm: " + text + ": input file is output file\n");
    EXPECT_EQ(read_file(text), "nop\n");
}

TEST_F(VmAsm, RefusesToWriteRecordsToATerminal) {
    // script(1), from util-linux, gives the program a terminal for stdout.
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to make a terminal";
    // -e makes script end with the command's status, -c gives the command, and the typescript goes
    // to /dev/null. Standard input is empty, so the refusal does not depend on there being a
    // record to write.
    const auto r = run_process("/usr/bin/script",
                               {"-qec", std::string(VM_ASM_PATH) + " < /dev/null", "/dev/null"});
    EXPECT_EQ(r.exit_status, 2);
    // The terminal carries standard error as well, so the message is found in `out`.
    EXPECT_NE(r.out.find("vm_asm: standard output: is a terminal"), std::string::npos) << r.out;
}

TEST_F(VmAsm, UnixManners) {
    const auto help = vm_asm({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vm_asm [OPTION]... [FILE]...\n", 0), 0u);
    EXPECT_EQ(vm_asm({"--version"}).out.rfind("vm_asm ", 0), 0u);
    EXPECT_EQ(vm_asm({"-V"}).out, vm_asm({"--version"}).out);
    const auto unknown = vm_asm({"--frob"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_EQ(unknown.err,
              "vm_asm: --frob: unknown option\nTry 'vm_asm --help' for more information.\n");
    EXPECT_EQ(vm_asm({"-o"}).exit_status, 2);
    // The same command-line rules as the other tools.
    const struct {
        std::vector<std::string> args;
        // Just the first line of the message; the "Try" line common to all of them is added in the
        // loop.
        std::string err;
    } misuse[] = {
        {{"--help=1"}, "vm_asm: --help: takes no argument\n"},
        {{"--he=1"}, "vm_asm: --he: --help takes no argument\n"},
        {{"--out"}, "vm_asm: --out: missing argument (--output)\n"},
        {{"--jobs=abc"}, "vm_asm: --jobs: not a thread count from 1 to 1024: abc\n"},
        {{"-j", "0"}, "vm_asm: -j: not a thread count from 1 to 1024: 0\n"},
    };
    for (const auto& m : misuse) {
        const auto r = vm_asm(m.args);
        EXPECT_EQ(r.exit_status, 2) << m.args[0];
        EXPECT_EQ(r.err, m.err + "Try 'vm_asm --help' for more information.\n");
    }
    // The thread count may be given in hex, and one short line must still come out as one record
    // when four threads are asked for.
    const auto hex_jobs = vm_asm({"-j", "0x4"}, {.stdin_text = "nop\n"});
    EXPECT_EQ(hex_jobs.exit_status, 0) << hex_jobs.err;
    EXPECT_EQ(hex_jobs.out.size(), 32u);
    const auto full = vm_asm({}, {.stdin_text = "nop\n", .out = stdout_mode::dev_full});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "vm_asm: write error: No space left on device\n");
    const auto missing = vm_asm({(dir / "missing.txt").string()});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err,
              "vm_asm: " + (dir / "missing.txt").string() + ": No such file or directory\n");
    // A closed pipe ends it quietly.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "nop\n";
    // 100000 records are 3.2 MB, far more than a pipe holds, so vm_asm is still writing when the
    // reader leaves after 64 bytes. With SIGPIPE ignored the write fails with EPIPE, and the
    // program has to end by itself, with status 1 and no message.
    const auto closed = vm_asm({}, {.stdin_text = many,
                                    .out = stdout_mode::closed_pipe,
                                    .read_limit = 64,
                                    .ignore_sigpipe = true});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "");
}

}  // namespace
