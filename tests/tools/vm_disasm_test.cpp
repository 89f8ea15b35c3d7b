// vm_disasm run as a process, its output held against the listing library's
// own text for the same records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "process.h"
#include "record_helpers.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Records of every kind: each operation number, native code, silent numbers,
// bad registers; then random bytes.
std::string sample_stream(std::size_t random_records, unsigned seed) {
    // The 40 operations come first and in order, so record n of the stream holds operation n at
    // byte n * 32, and tests can pick one by offset. Operation 16, for example, sits at byte 512
    // with reg1 = 16 % 9 = 7 and value1 = 0x10000. The stream holds 41 fixed records plus
    // random_records more.
    std::string bytes;
    for (int opcode = 0; opcode < 40; ++opcode)
        bytes += bytes_of(make_record({.opcode = static_cast<std::uint8_t>(opcode),
                                       .reg1 = static_cast<std::uint8_t>(opcode % 9),
                                       .value1 = 0x1000u * static_cast<std::uint32_t>(opcode),
                                       .reg2 = 5,
                                       .value2 = 0xdeadbeef}));
    bytes += bytes_of(make_record({.kind = vm_kind_native, .opcode = 7, .value1 = 5}));
    // The seed is fixed and the standard defines mt19937's sequence, so the same arguments give
    // the same bytes on every run.
    std::mt19937 random(seed);
    // One draw is spent per byte, and the cast keeps its low 8 bits.
    for (std::size_t i = 0; i < random_records * vm_instruction_size; ++i)
        bytes += static_cast<char>(random());
    return bytes;
}

// Builds the listing by calling the library on one whole record at a time. A partial record at the
// end is left out, because the loop needs all vm_instruction_size bytes to be there. The text from
// listing_of already ends in a newline, so none is added here.
std::string expected_listing(const std::string& bytes, bool offsets) {
    std::string text;
    for (std::size_t at = 0; at + vm_instruction_size <= bytes.size(); at += vm_instruction_size) {
        const std::string line = listing_of(vm_instruction_from_bytes(bytes.data() + at));
        // A record without text gives no line, but the loop still advances `at`, so the offsets of
        // later records are unaffected.
        if (line.empty()) continue;
        if (offsets) {
            char prefix[32];
            // The width of 8 is a minimum: an offset that needs more digits is printed in full.
            // Sixteen digits, the colon, the space and the terminator still fit in 32 bytes.
            std::snprintf(prefix, sizeof prefix, "%08zx: ", at);
            text += prefix;
        }
        text += line;
    }
    return text;
}

// The lines of an input after its header, as vm_disasm shows several inputs.
std::string headed(const std::string& name, const std::string& lines, bool first = false) {
    // The blank line belongs to the header that follows it, so the first header shown has none.
    // `first` means the first one printed, not the first one named: after an input that could not
    // be opened, the next input takes it.
    return (first ? "==> " : "\n==> ") + name + " <==\n" + lines;
}

// Writes the bytes as groups of 8 digits, eight groups to a line. The separator follows byte 3, 7
// and so on, and a newline takes its place after byte 31, 63 and so on. One record therefore
// becomes 64 digits, 7 spaces and a final newline, and texts given to -x contain white space that
// has to be passed over.
std::string to_hex(const std::string& bytes, bool upper) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char pair[3];
        // Without the cast, a byte such as 0x80 would be negative where char is signed and print
        // as ffffff80, of which the three-byte buffer would keep only "ff".
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x",
                      static_cast<unsigned char>(bytes[i]));
        hex += pair;
        if (i % 4 == 3) hex += i % 32 == 31 ? "\n" : " ";
    }
    return hex;
}

// Offsets in error messages carry a 0x prefix, unlike the bare digits in front of listing lines.
std::string hex_offset(std::size_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08zx", offset);
    return text;
}

// Each test gets a fresh fixture from GoogleTest, and the fixed seeds make its samples the same
// every time. Tests put the samples into files of the scratch directory or pass them as standard
// input.
class VmDisasm : public scratch_dir_test {
  protected:
    static process_result run(const std::vector<std::string>& args,
                              const run_options& options = {}) {
        return run_process(VM_DISASM_PATH, args, options);
    }

    // These are 341 records (10912 bytes) and 61 records (1952 bytes). The first 41 records of
    // both are the same; the lengths and the random parts differ, so a test with two inputs
    // notices when one is listed in place of the other.
    const std::string a = sample_stream(300, 1);
    const std::string b = sample_stream(20, 2);
};

// Checks status, error text and output separately, so a failure in one still shows the others.
// Error output has to be empty, which means a warning fails the test even when the exit status is
// 0.
void expect_success(const process_result& r, const std::string& out) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
}

// Covers the ways to name an input and when headers appear: a single input is listed without one,
// several get one each. The "--" ends the options and is not counted as an input itself.
TEST_F(VmDisasm, ListsFilesStdinAndDashLikeTheLibrary) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    const std::string la = expected_listing(a, false), lb = expected_listing(b, false);
    expect_success(run({fa}), la);
    expect_success(run({}, {.stdin_text = a}), la);
    expect_success(run({"-"}, {.stdin_text = a}), la);
    // Standard input may stand between two files, and its header then reads "standard input"
    // instead of the dash.
    expect_success(run({fa, "-", fb}, {.stdin_text = b}),
                   headed(fa, la, true) + headed("standard input", lb) + headed(fb, lb));
    expect_success(run({fa, "--", fb}), headed(fa, la, true) + headed(fb, lb));
    expect_success(run({file("empty.vm", "")}), "");
}

TEST_F(VmDisasm, OffsetsCountFromEachInputsStart) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    expect_success(run({"-o", fa, fb}), headed(fa, expected_listing(a, true), true) +
                                            headed(fb, expected_listing(b, true)));
    // The option follows the file name here, so options are accepted after operands too.
    expect_success(run({fb, "--offsets"}, {}), expected_listing(b, true));
    // A record without text takes no line and no offset.
    const std::string silent_then_nop =
        bytes_of(make_record({.opcode = 2})) + bytes_of(make_record({.opcode = 0}));
    // The first record has no text but still fills bytes 0 to 31, so the nop is shown at 0x20 and
    // not at 0.
    expect_success(run({"-o", file("s.vm", silent_then_nop)}), "00000020: nop\n");
}

TEST_F(VmDisasm, HexTextListsTheSameAsTheFile) {
    // The text from to_hex has spaces between groups and newlines between records, so this also
    // covers white space inside the argument.
    expect_success(run({"-x", to_hex(b, false)}), expected_listing(b, false));
    expect_success(run({"--hex", to_hex(b, true), "-o"}), expected_listing(b, true));
    // A header for a hex text gives the option as it was spelled and the text's position among the
    // texts, counted from 1.
    expect_success(run({"--hex=" + to_hex(a, true), "-x", to_hex(b, false)}),
                   headed("--hex text 1", expected_listing(a, false), true) +
                       headed("-x text 2", expected_listing(b, false)));
    expect_success(run({"-x", ""}), "");
}

// The listing of the records in `bytes[skip, ...)`, at most `count` of them,
// with offsets from the input's start.
std::string expected_range(const std::string& bytes, std::size_t skip, std::size_t count) {
    // `skip` is in bytes while `count` is in records. A silent record uses up the count although
    // it adds no line: skip 0x40 with count 2 covers operations 2 and 3, and operation 2 has no
    // text, so at most one line results.
    std::string text;
    for (std::size_t at = skip, n = 0; at + vm_instruction_size <= bytes.size() && n < count;
         at += vm_instruction_size, ++n) {
        const std::string line = listing_of(vm_instruction_from_bytes(bytes.data() + at));
        if (line.empty()) continue;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%08zx: ", at);
        text += prefix + line;
    }
    return text;
}

TEST_F(VmDisasm, SkipAndCountTakeTheSameRangeFromAFileAndFromAPipe) {
    const std::string fa = file("a.vm", a);
    const std::size_t records = a.size() / vm_instruction_size;
    const struct {
        const char* skip;
        const char* count;
        std::size_t skip_bytes, count_records;
    } cases[] = {
        {"0x40", "2", 0x40, 2},
        {"100", "5", 100, 5},  // not on a record's start; offsets stay the input's
        {"0", "0", 0, 0},
        {"0X3e0", "1000000", 0x3e0, 1000000},
        {"64", "0x10", 64, 16},
        // Offsets as vm_scan prints them.
        {"0x000003e0", "1", 0x3e0, 1},
        {"0x00000100", "2", 0x100, 2},
    };
    for (const auto& c : cases) {
        const std::string expected = expected_range(a, c.skip_bytes, c.count_records);
        const std::vector<std::string> args = {"-o", "-s", c.skip, "--count", c.count};
        auto with = [&](std::vector<std::string> v, const std::string& name) {
            v.push_back(name);
            return v;
        };
        expect_success(run(with(args, fa)), expected);
        expect_success(run(with(args, "-"), {.stdin_text = a}), expected);
    }
    // Past the end: nothing listed, and nothing wrong.
    expect_success(run({"-s", std::to_string(a.size() + 5), fa}), "");
    expect_success(run({"-s", "99999999999", "-"}, {.stdin_text = a}), "");
    // A device that seeks is skipped by seeking, however far.
    expect_success(run({"-o", "-a", "-n", "1", "-s", "0x7fffffffffffff00", "/dev/zero"}),
                   "7fffffffffffff00: nop\n");
    // A skip off the records' grid leaves bytes at the end, from a file as from a pipe.
    for (const std::string& name : {fa, std::string("-")}) {
        const auto r = run({"-o", "-s", "100", name}, {.stdin_text = a});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, expected_range(a, 100, records));
        EXPECT_EQ(r.err, "vm_disasm: " + (name == "-" ? "standard input" : name) +
                             ": 28 trailing bytes at offset " + hex_offset(a.size() - 28) +
                             ", not a whole 32-byte record\n");
    }
    // -x texts are ranged too.
    expect_success(run({"-o", "-s", "32", "-n", "1", "-x", to_hex(b, false)}),
                   expected_range(b, 32, 1));
    // A file that reports no size (procfs) still holds bytes to pass over.
    std::ifstream proc("/proc/version", std::ios::binary);
    const std::string version{std::istreambuf_iterator<char>(proc), {}};
    ASSERT_GE(version.size(), 96u);
    const auto from_proc = run({"-a", "-o", "-s", "64", "-n", "1", "/proc/version"});
    EXPECT_EQ(from_proc.exit_status, 0) << from_proc.err;
    EXPECT_EQ(from_proc.out,
              run({"-a", "-o", "-s", "64", "-n", "1", "-"}, {.stdin_text = version}).out);
    EXPECT_EQ(from_proc.out.rfind("00000040: ", 0), 0u) << from_proc.out;
}

TEST_F(VmDisasm, AllGivesALineForEveryRecordAndSaysWhichHaveNoText) {
    const std::string fa = file("a.vm", a);
    const auto r = run({"-a", "-o", fa});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::size_t at = 0, lines = 0;
    // Walks the output by line and the sample by record in step: line n is compared with the
    // record at byte n * 32. That pairing holds only because -a gives silent records a line as
    // well.
    for (std::size_t start = 0; start < r.out.size(); at += vm_instruction_size, ++lines) {
        const std::size_t end = r.out.find('\n', start);
        // Has to stop the test here: with npos, end + 1 would wrap to 0 and the loop would start
        // over without end.
        ASSERT_NE(end, std::string::npos);
        const std::string line = r.out.substr(start, end + 1 - start);
        const vm_instruction insn = vm_instruction_from_bytes(a.data() + at);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%08zx: ", at);
        const std::string text = listing_of(insn);
        EXPECT_EQ(line, prefix + (text.empty()
                                      ? "(no text: operation " + std::to_string(insn.opcode) + ")\n"
                                      : text));
        start = end + 1;
    }
    // The loop checks only the lines that are there, so missing lines at the end show up in this
    // count alone.
    EXPECT_EQ(lines, a.size() / vm_instruction_size);
    expect_success(run({"--all", "-x", to_hex(bytes_of(make_record({.opcode = 14})), false)}),
                   "(no text: operation 14)\n");
}

TEST_F(VmDisasm, BytesShowEveryRecordInHexGroupedByField) {
    // The digits are grouped as the output groups the record's fields. The 10 is operation 16, and
    // the four bytes 00 0d 8b 2c are its address stored low byte first, which the listing shows as
    // 0x2c8b0d00.
    const std::string sample =
        "663da38848b621becd0c5c8d54126590 00 10 00 000d8b2c 65 e058cce4 b501852f";
    expect_success(run({"-b", "-o", "-x", sample}),
                   "00000000: " + sample + "  mov eax,[0x2c8b0d00]\n");
    // The 64 digits are the record's bytes in order, for every kind of record.
    const auto r = run({"-a", "-b", file("a.vm", a)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::size_t start = 0;
    for (std::size_t at = 0; at < a.size(); at += vm_instruction_size) {
        // Eight groups make 64 digits and 7 spaces, 71 characters. The 72nd is the first of the
        // two spaces before the text, and it is removed with the others.
        std::string digits = r.out.substr(start, 72);
        digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
        // Takes the seven spaces out of to_hex's text from left to right. Each removal moves the
        // rest down by one, so the next space is at the next multiple of 8. The newline at the end
        // stays and matches the one added to `digits`.
        ASSERT_EQ(digits + "\n", to_hex(a.substr(at, 32), false)
                                     .erase(8, 1)
                                     .erase(16, 1)
                                     .erase(24, 1)
                                     .erase(32, 1)
                                     .erase(40, 1)
                                     .erase(48, 1)
                                     .erase(56, 1));
        start = r.out.find('\n', start) + 1;
    }
}

// With several inputs each JSON object names its input first, as vm_scan's
// do (standard input by that name, a name that is no UTF-8 escaped); with
// one it does not, and the rest of each object is the same.
TEST_F(VmDisasm, JsonNamesTheInputOfEachRecordWhenThereAreSeveral) {
    // The byte 0xff cannot occur in UTF-8, so this name has to be escaped before it can stand in a
    // JSON string.
    const std::string fa = file("a.vm", a), fb = file("b\xff.vm", b);
    const std::string one_a = run({"--json", fa}).out, one_b = run({"--json", "-a", fb}).out;
    ASSERT_EQ(one_a.rfind("{\"offset\":", 0), 0u) << one_a.substr(0, 40);
    const auto both = run({"--json", fa, "-"}, {.stdin_text = b});
    ASSERT_EQ(both.exit_status, 0) << both.err;
    // Turns the output for a single input into what is expected among several, by inserting the
    // key straight after the opening brace of each line. A line {"offset":0,...} becomes
    // {"file":"...","offset":0,...}.
    auto named = [](const std::string& lines, const std::string& key) {
        std::string out;
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at) + 1;
            out += "{" + key + lines.substr(at + 1, end - at - 1);
            at = end;
        }
        return out;
    };
    // Standard input is given the bytes of b, so the run on the file fb supplies its expected
    // objects, and only the name differs.
    EXPECT_TRUE(both.out == named(one_a, "\"file\":\"" + fa + "\",") +
                                named(run({"--json", fb}).out, "\"file\":\"standard input\","));
    const auto decoded = run({"--json", "-a", fa, fb});
    // Cuts off the last four bytes, 0xff and ".vm", and puts the escape in their place: the
    // undecodable byte appears as the code unit 0xdc00 + 0xff.
    const std::string fb_json = fb.substr(0, fb.size() - 4) + "\\udcff.vm";
    EXPECT_NE(decoded.out.find("{\"file\":\"" + fb_json + "\",\"offset\":0,"), std::string::npos);
    // Starts after the brace and has a length equal to the newline's index, so the searched text
    // is the rest of the first object including its newline.
    EXPECT_NE(decoded.out.find(one_b.substr(1, one_b.find('\n'))), std::string::npos);
}

// The JSON numbers are written without a loop, a width at a time: each
// width's first and last value, in every field, and offsets on both sides of
// 10^8 and of 4 GiB (a sparse file).
TEST_F(VmDisasm, JsonNumbersAreExactInEveryWidth) {
    // These are the ends of the 32-bit range and an ordinary nine-digit value; the loop adds the
    // edges of each decimal width.
    std::vector<std::uint32_t> values = {0, 4294967295u, 4294967294u, 123456789};
    for (std::uint32_t power = 1; power <= 1000000000u; power *= 10) {
        values.push_back(power);
        // One below a power of ten is the last value of the width before, such as 99 for 100. For
        // power 1 the added 1 gives 1 again instead of 0, which is in the list already.
        values.push_back(power - 1 + (power == 1));
        // 10^10 does not fit in 32 bits, so the loop ends here before the multiplication would
        // wrap.
        if (power == 1000000000u) break;
    }
    const std::uint8_t bytes[] = {0, 9, 10, 99, 100, 199, 255};
    std::string records, expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Shifting the index by k gives the four byte fields of a record different values. There
        // are 24 records and 7 byte values, so each field takes all seven.
        const auto byte = [&](std::size_t k) { return bytes[(i + k) % sizeof bytes]; };
        vm_instruction insn = make_record({.kind = byte(0),
                                           .opcode = byte(1),
                                           .reg1 = byte(2),
                                           .value1 = values[i],
                                           .reg2 = byte(3),
                                           .value2 = values[values.size() - 1 - i]});
        // value1 runs through the list forwards, value2 backwards and extra from five places on,
        // so each of the three fields receives every value in the list.
        const std::uint32_t extra = values[(i + 5) % values.size()];
        vm_store_le32(insn.extra, extra);
        records += bytes_of(insn);
        expected +=
            "\"kind\":" + std::to_string(byte(0)) + ",\"opcode\":" + std::to_string(byte(1)) +
            ",\"reg1\":" + std::to_string(byte(2)) + ",\"value1\":" + std::to_string(values[i]) +
            ",\"reg2\":" + std::to_string(byte(3)) +
            ",\"value2\":" + std::to_string(values[values.size() - 1 - i]) +
            ",\"extra\":" + std::to_string(extra) + "\n";
    }
    // Each line's fields from "kind" to "extra".
    const auto fields = [](const std::string& json) {
        // Leaves out the offset before "kind" and the text after "extra", which this comparison
        // does not cover. `expected` has an entry for each record, so an omitted object fails the
        // test too.
        std::string out;
        for (std::size_t start = 0; start < json.size();) {
            const std::size_t end = json.find('\n', start);
            const std::string line = json.substr(start, end - start);
            const std::size_t from = line.find("\"kind\"");
            out += line.substr(from, line.find(",\"text\"") - from) + "\n";
            start = end + 1;
        }
        return out;
    };
    const auto r = run({"--json", file("edges.vm", records)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fields(r.out), expected);

    const std::string sparse = file("sparse.vm", "");
    // Growing the file adds zero bytes without writing them out. The size leaves exactly two whole
    // records from the 4 GiB mark on.
    fs::resize_file(sparse, 4294967296u + 64);
    std::string offsets;
    // Both skips are 32 bytes below a boundary, 10^8 and 2^32, so the three records listed lie
    // just before it, on it and just after it.
    for (const char* skip : {"99999968", "4294967264"}) {
        const auto listed = run({"--json", "-a", "-n", "3", "-s", skip, sparse});
        ASSERT_EQ(listed.exit_status, 0) << listed.err;
        for (std::size_t at = 0; (at = listed.out.find("{\"offset\":", at)) != std::string::npos;) {
            // Moves past the 10 characters of {"offset": to the first digit; the number then runs
            // up to the next comma.
            at += 10;
            offsets += listed.out.substr(at, listed.out.find(',', at) - at) + " ";
        }
    }
    EXPECT_EQ(offsets, "99999968 100000000 100000032 4294967264 4294967296 4294967328 ");
}

// One rule for every number: hex after 0x or 0X, else decimal, nothing
// around; a leading 0 before more digits is refused, never read as octal
// (C's reading) nor as hex without its 0x (how vm_scan printed offsets
// before 2.2). -s reads /dev/zero from where it says: the offset listed is
// the number read.
TEST_F(VmDisasm, EveryNumberIsReadOneWay) {
    const struct {
        const char* text;
        const char* read;  // the offset listed, or nullptr when refused
        const char* why;   // the message after "vm_disasm: -s: "
    } cases[] = {
        {"0", "00000000", nullptr},
        {"32", "00000020", nullptr},
        {"10000020", "00989694", nullptr},  // decimal, though all its digits are hex's
        {"0x10000020", "10000020", nullptr},
        {"0X1F", "0000001f", nullptr},
        {"0xabCD", "0000abcd", nullptr},
        {"0x0", "00000000", nullptr},
        {"0x00049400", "00049400", nullptr},
        {"0x100000040", "100000040", nullptr},
        {"9223372036854775807", "7fffffffffffffff", nullptr},
        {"010", nullptr,
         "a leading 0 leaves the base unclear: 010 (write 0x010 for hex, 10 for decimal)"},
        {"00049400", nullptr,
         "a leading 0 leaves the base unclear: 00049400 (write 0x00049400 for hex, 49400 for "
         "decimal)"},
        {"00", nullptr,
         "a leading 0 leaves the base unclear: 00 (write 0x00 for hex, 0 for decimal)"},
        {"000493e0", nullptr,
         "a leading 0 leaves the base unclear: 000493e0 (write 0x000493e0 for hex)"},
        {"1000abcd", nullptr, "not a byte count: 1000abcd (write 0x1000abcd for hex)"},
        {"3E0", nullptr, "not a byte count: 3E0 (write 0x3E0 for hex)"},
        {"abc", nullptr, "not a byte count: abc"},
        {"", nullptr, "not a byte count: "},
        {"0x", nullptr, "not a byte count: 0x"},
        {"x10", nullptr, "not a byte count: x10"},
        {"0x0x10", nullptr, "not a byte count: 0x0x10"},
        {"0xg", nullptr, "not a byte count: 0xg"},
        {"0b101", nullptr, "a leading 0 leaves the base unclear: 0b101 (write 0x0b101 for hex)"},
        {"0o17", nullptr, "not a byte count: 0o17"},
        {"+32", nullptr, "not a byte count: +32"},
        {"-32", nullptr, "not a byte count: -32"},
        {"0x-20", nullptr, "not a byte count: 0x-20"},
        {" 32", nullptr, "not a byte count:  32"},
        {"32 ", nullptr, "not a byte count: 32 "},
        {"0x 20", nullptr, "not a byte count: 0x 20"},
        {"3 2", nullptr, "not a byte count: 3 2"},
        {"32.0", nullptr, "not a byte count: 32.0"},
        {"1e3", nullptr, "not a byte count: 1e3 (write 0x1e3 for hex)"},
        {"18446744073709551616", nullptr, "not a byte count: 18446744073709551616"},
        {"0x10000000000000000", nullptr, "not a byte count: 0x10000000000000000"},
        {"0x00000000000000000000001", "00000001", nullptr},  // zeros after 0x are no overflow
        {"18446744073709551615", nullptr,
         "not a byte count any input reaches (at most 9223372036854775807): "
         "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const auto r = run({"-o", "-a", "-n", "1", "-s", c.text, "/dev/zero"});
        if (c.read != nullptr) {
            EXPECT_EQ(r.exit_status, 0) << c.text << ": " << r.err;
            EXPECT_EQ(r.out, std::string(c.read) + ": nop\n") << c.text;
        } else {
            EXPECT_EQ(r.exit_status, 2) << c.text;
            EXPECT_EQ(r.out, "") << c.text;
            EXPECT_EQ(r.err, std::string("vm_disasm: -s: ") + c.why +
                                 "\nTry 'vm_disasm --help' for more information.\n")
                << c.text;
        }
    }
    // The counts by the same rule.
    const std::string fa = file("a.vm", a);
    const std::string five = run({"-o", "-a", "-n", "5", fa}).out;
    ASSERT_EQ(std::count(five.begin(), five.end(), '\n'), 5);
    for (const char* n : {"0x5", "0X05", "5"})
        expect_success(run({"-o", "-a", "-n", n, "-j", "0x2", fa}), five);
    for (const auto& [option, value] : {std::pair{"-n", "05"}, {"-j", "02"}, {"--count", "0005"}}) {
        const auto r = run({option, value, fa});
        EXPECT_EQ(r.exit_status, 2) << option << " " << value;
        EXPECT_NE(r.err.find(std::string(": a leading 0 leaves the base unclear: ") + value),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(VmDisasm, ColourOnlyWhenAskedOrOnATerminal) {
    const std::string sample = to_hex(a.substr(16 * 32, 32), false);  // operation 16
    const std::string plain = expected_listing(a.substr(16 * 32, 32), false);
    // The coloured text below is written out by hand for this one instruction, so the test stops
    // if the sample no longer yields it.
    ASSERT_EQ(plain, "mov edi,[0x00010000]\n");
    expect_success(run({"--color=always", "-x", sample}),
                   "\033[32mmov\033[m \033[36medi\033[m,[\033[33m0x00010000\033[m]\n");
    expect_success(run({"--color", "-x", sample}), plain);  // auto, and not a terminal
    expect_success(run({"--colour=never", "-x", sample}), plain);
    // GNU's synonyms.
    const std::string coloured = run({"--color=always", "-x", sample}).out;
    for (const char* when : {"yes", "force"})
        EXPECT_EQ(run({std::string("--color=") + when, "-x", sample}).out, coloured) << when;
    for (const char* when : {"no", "none", "tty", "if-tty"})
        EXPECT_EQ(run({std::string("--color=") + when, "-x", sample}).out, plain) << when;
    // On a terminal (script(1) makes one), auto colours; TERM=dumb does not.
    if (fs::exists("/usr/bin/script")) {
        // The sample contains spaces and a newline, and the single quotes keep it one argument
        // when the shell runs the command.
        const std::string command =
            std::string(VM_DISASM_PATH) + " --color=auto -x '" + sample + "'";
        const auto tty =
            run_process("/usr/bin/script", {"-qec", command, "/dev/null"}, {.env = {"TERM=xterm"}});
        // Searches for the coloured word and does not compare the whole output, because a terminal
        // may turn a newline into carriage return and newline.
        EXPECT_NE(tty.out.find("\033[32mmov\033[m"), std::string::npos) << tty.out;
        const auto dumb =
            run_process("/usr/bin/script", {"-qec", command, "/dev/null"}, {.env = {"TERM=dumb"}});
        EXPECT_EQ(dumb.out.find('\033'), std::string::npos) << dumb.out;
    }
    const auto json = run({"--color=always", "--json", "-x", sample});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_EQ(json.out.find('\033'), std::string::npos);  // JSON is never coloured
}

// Every coloured line, whatever the record: the plain text once the colours
// are taken out, the first word in the operation's colour, every other word
// in the number's colour when it starts with a digit, else the register's,
// and nothing but separators left plain.
TEST_F(VmDisasm, EveryColouredWordHasTheColourOfItsKind) {
    const std::string path = file("any.vm", a);
    const auto colored = run({"--color=always", path});
    ASSERT_EQ(colored.exit_status, 0) << colored.err;
    ASSERT_FALSE(colored.out.empty());
    std::string plain, line;
    std::istringstream lines(colored.out);
    // Takes each line apart into coloured words and plain separators, while `plain` collects the
    // text without the colours for the comparison at the end.
    while (std::getline(lines, line)) {
        std::size_t at = 0;
        bool first = true;
        while (at < line.size()) {
            // Outside a coloured word only a comma, space, bracket or plus may stand, so a word
            // left uncoloured fails here at its first character.
            if (line.compare(at, 2, "\033[") != 0) {
                EXPECT_NE(std::string(", []+").find(line[at]), std::string::npos) << line;
                plain += line[at++];
                continue;
            }
            const std::size_t code_end = line.find('m', at);
            // For "\033[32mmov\033[m" this takes the "32" between the bracket and the m, and the
            // word is then what lies before the reset sequence.
            const std::string code = line.substr(at + 2, code_end - at - 2);
            const std::size_t word_end = line.find("\033[m", code_end);
            ASSERT_NE(word_end, std::string::npos) << line;
            const std::string word = line.substr(code_end + 1, word_end - code_end - 1);
            const char* expected = first ? "32" : word[0] >= '0' && word[0] <= '9' ? "33" : "36";
            EXPECT_EQ(code, expected) << word << " in " << line;
            plain += word;
            first = false;
            // The reset sequence is three characters long: escape, bracket and m.
            at = word_end + 3;
        }
        // getline has removed the newline, which the expected listing contains.
        plain += '\n';
    }
    EXPECT_EQ(plain, expected_listing(a, false));
}

TEST_F(VmDisasm, AnInputThatIsTheOutputFileIsRefusedAndTheOthersListed) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    // Appending matters: with a plain > the shell would empty the file before the program started,
    // and the check below that its old content is still there could not hold.
    const std::string command = std::string(VM_DISASM_PATH) + " " + fa + " " + fb + " >> " + fa;
    const auto r = run_process("/bin/sh", {"-c", command});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_disasm: " + fa + ": input file is output file\n");
    std::ifstream in(fa, std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The refused input prints no header, so the listing of the other one starts with the first
    // header, directly after the old bytes.
    EXPECT_EQ(after, a + headed(fb, expected_listing(b, false), true));
    // From standard input too, as cat refuses it.
    const auto r2 =
        run_process("/bin/sh", {"-c", std::string(VM_DISASM_PATH) + " < " + fb + " >> " + fb});
    EXPECT_EQ(r2.exit_status, 1);
    EXPECT_EQ(r2.err, "vm_disasm: standard input: input file is output file\n");
}

TEST_F(VmDisasm, NamesWithControlCharactersAreQuotedInMessagesAndHeaders) {
    const std::string fb = file("b.vm", b);
    // No file of this name exists. Printed as it is, its newline would start what looks like a
    // second message and its escape sequence would reach the terminal; the quoted form shows both
    // as visible characters and keeps the message on one line.
    const std::string forged = (dir / "x.vm: fine\nvm_disasm: \033[2J").string();
    const auto r = run({forged, fb});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_disasm: $'" + dir.string() +
                         "/x.vm: fine\\nvm_disasm: \\x1b[2J': No such file or directory\n");
    // This file does exist, so here it is the header that has to quote the name. The quotes
    // enclose the whole path, not only the part with the tab.
    const std::string odd = file("tab\there.vm", b);
    expect_success(run({odd, fb}), headed("$'" + dir.string() + "/tab\\there.vm'",
                                          expected_listing(b, false), true) +
                                       headed(fb, expected_listing(b, false)));
}

TEST_F(VmDisasm, AStreamArrivingInPiecesIsListedWhole) {
    // That is 40041 records, about 1.28 MB. Records that straddle two reads have to be joined, and
    // the run with offsets shows that the position is carried on across reads.
    const std::string big = sample_stream(40000, 3);  // far more than one read or write
    expect_success(run({}, {.stdin_text = big}), expected_listing(big, false));
    expect_success(run({"-o"}, {.stdin_text = big}), expected_listing(big, true));
}

TEST_F(VmDisasm, BadInputsAreReportedAndTheRestIsStillListed) {
    const std::string fa = file("a.vm", a), fb = file("b.vm", b);
    const std::string cut = b + "\x01\x02\x03\x04\x05";
    const std::string missing = (dir / "missing.vm").string();
    const std::string unreadable = file("unreadable.vm", a);
    ::chmod(unreadable.c_str(), 0);
    // The permission bits do not stop root from opening the file, so that case is run only for
    // other users.
    const bool root = ::geteuid() == 0;  // root reads any file

    // Each case pairs one bad input with what still has to be listed. A missing file leaves no
    // header, while a directory gets a header with no lines under it. Whole records before a cut
    // are listed, and the offset reported is where the partial record starts, such as 0x000007a0
    // after the 1952 bytes of b.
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
         "vm_disasm: standard input: 3 trailing bytes at offset 0x00000000, not a whole 32-byte "
         "record\n"},
        {{"-"},
         b + "\x01",
         expected_listing(b, false),
         "vm_disasm: standard input: 1 trailing byte at offset " + hex_offset(b.size()) +
             ", not a whole 32-byte record\n"},
    };
    // One bad input makes the status 1 even when all the others were listed in full.
    for (const auto& c : cases) {
        const auto r = run(c.args, {.stdin_text = c.stdin_text});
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
    // The messages name the option as it was typed, and a shortened name is followed by the full
    // one. Positions count from 1 and include spaces, so the g in "00 1g" is at position 5. The
    // skip 0x8000000000000000 is 2^63, one more than the largest accepted, and 62 digits make 31
    // bytes, one short of a record.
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
        {{"--offs=1", fa}, "vm_disasm: --offs: --offsets takes no argument\n"},
        {{"--vers=1"}, "vm_disasm: --vers: --version takes no argument\n"},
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
        {{"-s", "0x8000000000000000", fa},
         "vm_disasm: -s: not a byte count any input reaches (at most 9223372036854775807): "
         "0x8000000000000000\n"},
        {{"--count=0x", fa}, "vm_disasm: --count: not a record count: 0x\n"},
        {{"-n", "99999999999999999999", fa},
         "vm_disasm: -n: not a record count: 99999999999999999999\n"},
        {{"--syntax=masm", fa}, "vm_disasm: --syntax: unknown syntax 'masm' (intel or att)\n"},
        {{"--color=sometimes", fa},
         "vm_disasm: --color: unknown value 'sometimes' (auto, always or never)\n"},
        {{"-x", to_hex(a.substr(0, 32), false), fa},
         "vm_disasm: " + fa + ": a FILE cannot be given with -x\n"},
        {{"-j", "0", fa}, "vm_disasm: -j: not a thread count from 1 to 1024: 0\n"},
        {{"--jobs=1025", fa}, "vm_disasm: --jobs: not a thread count from 1 to 1024: 1025\n"},
        {{"-jfour", fa}, "vm_disasm: -j: not a thread count from 1 to 1024: four\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.err;
        // Holds even where a good file precedes the bad option, so the whole command line has to
        // be checked before anything is listed.
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err + hint);
    }
}

TEST_F(VmDisasm, HelpAndVersionGoToStdout) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: vm_disasm [OPTION]... [FILE]...\n", 0), 0u);
    for (const char* option :
         {"-o, --offsets", "-s, --skip=N", "-n, --count=N", "-a, --all", "-b, --bytes", "--json",
          "-x, --hex=TEXT", "-d, --decode", "--syntax=SYNTAX", "--color[=WHEN]", "-j, --jobs=N",
          "-h, --help", "-V, --version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // The help is printed without touching the named file, which does not exist.
    EXPECT_EQ(run({"-h", "missing-file"}).out, help.out);

    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // Only the program's name is fixed here, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("vm_disasm ", 0), 0u);
    EXPECT_EQ(run({"-V"}).out, version.out);
}

TEST_F(VmDisasm, AWriteErrorIsReportedNeverSuccess) {
    const std::string fa = file("a.vm", a);
    // The type is spelled out for the first element only, and the other braced lists are converted
    // to it. The three runs cover a file, a hex text and the help, which have to notice a failed
    // write alike.
    for (const auto& args : {std::vector<std::string>{fa}, {"-x", to_hex(b, false)}, {"--help"}}) {
        const auto r = run(args, {.out = stdout_mode::dev_full});
        EXPECT_EQ(r.exit_status, 1) << args[0];
        EXPECT_EQ(r.err, "vm_disasm: write error: No space left on device\n");
    }
}

TEST_F(VmDisasm, AClosedPipeEndsItQuietlyAndAtOnce) {
    // Much more output than a pipe holds; the reader leaves after its first bytes.
    const std::string big = file("big.vm", sample_stream(200000, 4));
    // With the default action the write kills the process by SIGPIPE. With the signal ignored the
    // write fails with an error instead, and the program has to stop by itself with status 1.
    // Neither case may print a message.
    for (bool ignore_sigpipe : {false, true}) {
        const auto r = run({big, big, big}, {.out = stdout_mode::closed_pipe,
                                             .read_limit = 100,
                                             .ignore_sigpipe = ignore_sigpipe,
                                             .timeout_seconds = 20});
        // Three inputs of about 6.4 MB each remain unread, so a program that did not stop at the
        // closed pipe would go on working through them; the limit of 20 seconds bounds the wait.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        if (ignore_sigpipe)
            EXPECT_EQ(r.exit_status, 1);
        else
            EXPECT_EQ(r.signal, SIGPIPE);
    }
}

}  // namespace
