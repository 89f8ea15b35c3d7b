// vm_scan run as a process: its report, --list and --json, several inputs,
// a pipe against a file, threads, and its manners.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <vm_listing/listing.h>
#include <vm_listing/scan.h>
#include "process.h"
#include "scan_corpus.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Starts a new process for each call, so no state passes from one scan to the next. With no file
// among the arguments the tool reads standard input, which the tests fill through
// options.stdin_text.
process_result vm_scan(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_process(VM_SCAN_PATH, args, options);
}

// Cut once, on the first call, and kept until the process ends, so the reference stays valid for
// the generators built from it.
const scan_corpus::x86_pieces& x86() {
    static const scan_corpus::x86_pieces pieces = scan_corpus::cut_x86_pieces(nullptr, nullptr, 0);
    return pieces;
}

// The length comes from the iterators, so zero bytes inside the data survive the copy.
std::string as_string(const scan_corpus::bytes& b) {
    return std::string(b.begin(), b.end());
}

// Random bytes with runs of code planted; the truth beside.
struct dump {
    std::string bytes;
    // The planted runs of at least 16 records, with offsets that count from the start of bytes.
    std::vector<scan_corpus::planted> truth;
};

// The same size, count and seed give the same dump. The code generator takes seed + 1, so that it
// does not share its seed with the random bytes around the code.
dump make_dump(std::size_t size, std::size_t runs, std::uint64_t seed) {
    scan_corpus::bytes host = scan_corpus::make_host(scan_corpus::host_kind::random, size, seed);
    scan_corpus::code_generator generator(seed + 1, x86());
    dump d;
    for (const auto& p : scan_corpus::plant(host, generator, runs, 16, 40))
        if (p.records >= 16) d.truth.push_back(p);
    // Copied only after plant() has written the code into host; an earlier copy would hold the
    // random bytes alone.
    d.bytes = as_string(host);
    return d;
}

// A run's line as vm_scan prints it: "0x0002464b  23 records  score ...".
struct run_line {
    std::string offset_text;  // "0x0002464b"
    std::uint64_t offset = 0, records = 0;
};

run_line run_line_of(const std::string& line) {
    static const std::regex form("(0x([0-9a-f]{8,16}))  ([0-9]+) records  .*");
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
        ADD_FAILURE() << "not a run's line: " << line;
        return {};
    }
    return {m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3])};
}

// Gives each test its own scratch directory holding a 1 MiB dump, both as a file to name and as
// bytes to pipe or to compare with. The fixed seed makes the dump the same in every test.
class VmScan : public scratch_dir_test {
  protected:
    void SetUp() override {
        scratch_dir_test::SetUp();
        d = make_dump(1 << 20, 12, 3);
        path = file("dump.bin", d.bytes);
    }
    dump d;
    std::string path;
};

TEST_F(VmScan, ReportsEachRunOnALineInFileOrder) {
    const auto r = vm_scan({path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex line_form(
        "0x([0-9a-f]{8})  ([0-9]+) records  score ([0-9]+\\.[0-9])  ([0-9]+)% native");
    std::uint64_t last = 0;
    std::size_t matched = 0;
    const auto lines = lines_of(r.out);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        const std::uint64_t offset = std::stoull(m[1], nullptr, 16);
        EXPECT_GE(offset, last);
        last = offset;
        for (const auto& p : d.truth)
            if (p.offset == offset && p.records == std::stoull(m[2])) ++matched;
        EXPECT_LE(std::stoul(m[4]), 100u);
    }
    EXPECT_GE(lines.size(), d.truth.size() - 1);
    EXPECT_GE(matched, d.truth.size() - 2);
}

TEST_F(VmScan, ListFollowsEachRunWithItsListingAtTheFilesOffsets) {
    const auto runs = vm_scan({path}).out;
    const auto r = vm_scan({"--list", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string expected;
    for (const std::string& line : lines_of(runs)) {
        expected += line + "\n";
        const auto [offset_text, offset, records] = run_line_of(line);
        std::string text(records * vm_listing_offset_line_size, '\0');
        const auto listed = format_vm_records_with_offsets(d.bytes.data() + offset, records, offset,
                                                           text.data(), text.size());
        ASSERT_EQ(listed.records, records);
        expected += text.substr(0, listed.length);
    }
    EXPECT_EQ(r.out, expected);
}

// A run longer than the pieces its listing is written in: the same text
// from a file (read again) and from a pipe (kept bytes), and in JSON one
// line a record with no comma lost or doubled where pieces meet.
// One run of `count` records: operations with text, any registers and
// values, every fourth native code, bytes no row prints random.
std::string one_long_run(std::size_t count) {
    // Operations 2 and 14 are left out because they print nothing; the tests that count one line a
    // record depend on that.
    static const std::uint8_t ops[] = {0,  1,  3,  4,  5,  15, 16, 20, 21,
                                       22, 23, 28, 29, 30, 32, 33, 35};
    // A fixed seed, so each call makes the same records and a shorter run is the start of a longer
    // one.
    std::mt19937 random(11);
    std::string records(count * 32, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        char* r = records.data() + i * 32;
        for (int k = 0; k < 16; ++k)
            r[k] = static_cast<char>(random());
        // Four-byte values at 19 to 22, 24 to 27 and 28 to 31, with byte 23 between them set
        // further down. The first one is unaligned, so the values are copied with memcpy.
        for (const int at : {19, 24, 28}) {
            const std::uint32_t v = random();
            std::memcpy(r + at, &v, 4);
        }
        // Records 3, 7, 11 and so on. The byte 0x8b followed by 0xc0 to 0xc7 is a move into eax
        // from one of the eight registers, and byte 16 marks the record as native with 4, where an
        // operation has 0.
        if (i % 4 == 3) {  // native code, "mov eax,REG", as code mixes it in
            r[0] = '\x8b';
            r[1] = static_cast<char>(0xc0 + random() % 8);
            r[16] = 4;
            // Replaces the random value at 19 with 2, as the instruction above is two bytes long;
            // the random bytes after it in the record are not part of it.
            const std::uint32_t two = 2;
            std::memcpy(r + 19, &two, 4);
            continue;
        }
        r[16] = 0;
        r[17] = static_cast<char>(ops[random() % sizeof ops]);
        // Kept to 0 to 7, as is byte 23, so that both stay within the eight register numbers.
        r[18] = static_cast<char>(random() % 8);
        r[23] = static_cast<char>(random() % 8);
    }
    return records;
}

TEST_F(VmScan, ARunLongerThanAPieceIsListedWhole) {
    constexpr std::size_t count = 70000;  // two pieces and some
    const std::string records = one_long_run(count);
    const std::string bytes = std::string(5, '\xff') + records + std::string(64, '\xff');
    const std::string long_run = file("long.bin", bytes);
    const auto runs = lines_of(vm_scan({long_run}).out);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].rfind("0x00000005  70000 records", 0), 0u) << runs[0];
    std::string text(count * vm_listing_offset_line_size, '\0');
    text.resize(
        format_vm_records_with_offsets(records.data(), count, 5, text.data(), text.size()).length);
    const auto listed = vm_scan({"--list", long_run});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_TRUE(listed.out == runs[0] + "\n" + text);
    EXPECT_TRUE(vm_scan({"--list"}, {.stdin_text = bytes}).out == listed.out);
    for (const auto& json : {vm_scan({"--json", "--list", long_run}).out,
                             vm_scan({"--json", "--list"}, {.stdin_text = bytes}).out}) {
        ASSERT_EQ(lines_of(json).size(), 1u);
        // Texts hold no quote: each '","' stands between two lines.
        std::size_t between = 0;
        for (auto at = json.find("\",\""); at != std::string::npos; at = json.find("\",\"", at + 1))
            ++between;
        EXPECT_EQ(between, count - 1);
        EXPECT_NE(json.find("\"lines\":[\"" + text.substr(10, text.find('\n') - 10) + "\","),
                  std::string::npos);
    }
}

// Silent operations are part of a run: the listing passes over them, and
// JSON gives each an empty text, so that lines[i] is the run's record i.
TEST_F(VmScan, SilentOperationsKeepTheirPlaceInARun) {
    std::string records = one_long_run(200);
    for (const std::size_t at : {50, 51, 120}) {
        records[at * 32 + 16] = 0;
        records[at * 32 + 17] = at == 120 ? 14 : 2;
    }
    const std::string path =
        file("silent.bin", std::string(3, '\xff') + records + std::string(64, '\xff'));
    const auto text = vm_scan({"--list", path});
    ASSERT_EQ(text.out.rfind("0x00000003  200 records", 0), 0u) << text.out.substr(0, 80);
    EXPECT_EQ(lines_of(text.out).size(), 1u + 200 - 3);
    const auto json = vm_scan({"--json", "--list", path});
    const std::size_t from = json.out.find("\"lines\":[\"") + 10, to = json.out.rfind("\"]}");
    ASSERT_LT(from, to);
    std::vector<std::string> lines;
    for (std::size_t at = from;;) {
        const std::size_t end = json.out.find("\",\"", at);
        lines.push_back(json.out.substr(at, std::min(end, to) - at));
        if (end == std::string::npos || end > to) break;
        at = end + 3;
    }
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines[50], "");
    EXPECT_EQ(lines[51], "");
    EXPECT_EQ(lines[120], "");
    EXPECT_NE(lines[49], "");
    EXPECT_NE(lines[199], "");
}

// A pipe's run longer than what memory holds for it waits in a temporary
// file with no name; without one to be had, in memory; a temporary file
// that cannot grow is a failure with its message.
TEST_F(VmScan, APipesLongRunWaitsInATemporaryFile) {
    const std::string bytes =
        std::string(7, '\xff') + one_long_run(20 << 15) + std::string(64, '\xff');  // 20 MiB
    const std::string long_run = file("long.bin", bytes);
    const auto listed = vm_scan({"--list", long_run});
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    ASSERT_EQ(listed.out.rfind("0x00000007  655360 records", 0), 0u);
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    for (const fs::path& where : {tmp, dir / "missing"}) {
        const auto piped =
            vm_scan({"--list"}, {.stdin_text = bytes, .env = {"TMPDIR=" + where.string()}});
        EXPECT_EQ(piped.exit_status, 0) << piped.err;
        EXPECT_TRUE(piped.out == listed.out) << where;
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    // A file that cannot grow past 18 MiB (ulimit counts 512-byte blocks):
    // memory takes the bytes over.
    const auto limited =
        run_process("/bin/sh", {"-c", "ulimit -f 36864; exec \"$0\" --list", VM_SCAN_PATH},
                    {.stdin_text = bytes, .env = {"TMPDIR=" + tmp.string()}});
    EXPECT_EQ(limited.exit_status, 0) << limited.err;
    EXPECT_TRUE(limited.out == listed.out);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// --extract writes each run's records to a file of its own, named by the
// input and the offset, never over a file; "-" writes them to standard
// output with no report.
TEST_F(VmScan, ExtractWritesEachRunsRecordsToANewFile) {
    const auto runs = lines_of(vm_scan({path}).out);
    ASSERT_GE(runs.size(), 8u);
    const fs::path out = dir / "runs";
    fs::create_directory(out);
    std::string all;
    for (const bool again : {false, true}) {
        const auto r = vm_scan({"--extract=" + out.string(), path});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out), runs);  // the report as without it
        for (const std::string& line : runs) {
            // Named by the offset's hex digits, without the 0x.
            const auto [offset_text, offset, records] = run_line_of(line);
            const std::string name =
                "dump.bin-" + offset_text.substr(2) + (again ? ".1" : "") + ".vm";
            std::ifstream in(out / name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            EXPECT_TRUE(bytes == d.bytes.substr(offset, records * 32)) << name;
            if (!again) all += bytes;
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(out), {})),
              2 * runs.size());
    const auto to_stdout = vm_scan({"--extract=-", path});
    EXPECT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == all);
    const auto piped = vm_scan({"--extract=-"}, {.stdin_text = d.bytes});
    EXPECT_TRUE(piped.out == all);
    const auto from_pipe = vm_scan({"--extract", out.string()}, {.stdin_text = d.bytes});
    EXPECT_EQ(from_pipe.exit_status, 0) << from_pipe.err;
    EXPECT_TRUE(fs::exists(out / ("stdin-" + run_line_of(runs[0]).offset_text.substr(2) + ".vm")));

    const auto not_a_dir = vm_scan({"--extract=" + path, path});
    EXPECT_EQ(not_a_dir.exit_status, 1);
    EXPECT_EQ(not_a_dir.err, "vm_scan: " + path + ": Not a directory\n");
    EXPECT_EQ(not_a_dir.out, "");
    const auto with_list = vm_scan({"--extract=-", "--list", path});
    EXPECT_EQ(with_list.exit_status, 2);
}

// A run's offset as vm_scan prints it goes into vm_disasm -s as it stands
// and lists the run from its first record: below 0x10000000, from there on
// where its hex digits are all 0-9 (once read as decimal), and past 4 GiB.
// vm_disasm -o's offsets go back the same way with 0x before them.
TEST_F(VmScan, APrintedOffsetGoesBackIntoVmDisasmExactly) {
    const std::string records = one_long_run(40);
    const std::string pad(64, '\xff');
    const std::uint64_t planted[] = {0x493e0, 0x10000020, 0x100000040};
    const std::string sparse = file("sparse.bin", "");
    fs::resize_file(sparse, planted[2] + records.size() + 4096);
    {
        std::fstream out(sparse, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::uint64_t at : planted) {
            out.seekp(static_cast<std::streamoff>(at - pad.size()));
            out << pad << records << pad;
        }
        ASSERT_TRUE(out.flush()) << sparse;
    }
    const auto runs = lines_of(vm_scan({sparse}).out);
    ASSERT_EQ(runs.size(), std::size(planted));
    char first[256];
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto [offset_text, offset, count] = run_line_of(runs[i]);
        ASSERT_EQ(offset, planted[i]) << runs[i];
        ASSERT_EQ(count, 40u) << runs[i];
        const auto listed =
            format_vm_records_with_offsets(records.data(), 1, offset, first, sizeof first);
        ASSERT_EQ(listed.records, 1u);
        const auto back = run_process(VM_DISASM_PATH, {"-o", "-s", offset_text, "-n", "1", sparse});
        EXPECT_EQ(back.exit_status, 0) << back.err;
        EXPECT_EQ(back.out, std::string(first, listed.length)) << offset_text;
        // A later record by vm_disasm -o's offset, 0x put before it.
        const auto some = run_process(VM_DISASM_PATH, {"-o", "-s", offset_text, "-n", "8", sparse});
        const std::string last = lines_of(some.out).back();
        const std::string again =
            run_process(VM_DISASM_PATH,
                        {"-o", "-s", "0x" + last.substr(0, last.find(':')), "-n", "1", sparse})
                .out;
        EXPECT_EQ(again, last + "\n");
        EXPECT_GT(std::stoull(last.substr(0, last.find(':')), nullptr, 16), offset);
    }
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An extract that cannot be written whole (here past the file size limit,
// as on a full disk) is not there at all: a cut one, of whole records,
// would pass for a shorter run. The runs before it are extracted whole;
// no temporary file is left, from a file or a pipe.
TEST_F(VmScan, AnExtractIsWrittenWholeOrNotAtAll) {
    const std::string bytes =
        d.bytes + std::string(64, '\xff') + one_long_run(1000) + std::string(64, '\xff');
    const std::string input = file("long.bin", bytes);
    const auto runs = lines_of(vm_scan({input}).out);
    ASSERT_GE(runs.size(), 9u);
    ASSERT_NE(runs.back().find(" 1000 records "), std::string::npos) << runs.back();
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    for (const bool piped : {false, true}) {
        const fs::path out = dir / (piped ? "from-pipe" : "from-file");
        fs::create_directory(out);
        const std::string base = piped ? "stdin" : "long.bin";
        // 32,000 bytes, past 8 KiB (dash counts 512-byte blocks) or 16 KiB (bash).
        const auto r =
            run_process("/bin/sh",
                        {"-c", "ulimit -f 16; exec \"$0\" --extract \"$1\" $2", VM_SCAN_PATH,
                         out.string(), piped ? "" : input},
                        {.stdin_text = piped ? bytes : "", .env = {"TMPDIR=" + tmp.string()}});
        EXPECT_EQ(r.exit_status, 1) << base;
        const std::string cut = base + "-" + run_line_of(runs.back()).offset_text.substr(2) + ".vm";
        EXPECT_EQ(r.err, "vm_scan: " + (out / cut).string() + ": File too large\n");
        std::vector<std::string> whole;
        for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
            const auto [offset_text, offset, records] = run_line_of(runs[k]);
            const std::string name = base + "-" + offset_text.substr(2) + ".vm";
            whole.push_back(name);
            EXPECT_TRUE(read_file(out / name) == bytes.substr(offset, records * 32)) << name;
        }
        std::sort(whole.begin(), whole.end());
        EXPECT_EQ(names_in(out), whole) << base;  // no cut extract, no temporary file
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

// An extract's name is its own: never one that something has (a file, a
// directory, a dangling symbolic link, which is not followed); within what
// a directory entry takes, however long the input's name (cut, with a hash
// of it, the same on every scan); in a directory made when it is missing.
TEST_F(VmScan, AnExtractGetsANameOfItsOwn) {
    const std::string run = std::string(7, '\xff') + one_long_run(40) + std::string(64, '\xff');
    const std::string input = file("in.bin", run);
    const std::string records = run.substr(7, 40 * 32);
    const fs::path out = dir / "runs";
    fs::create_directory(out);
    fs::create_directory(out / "in.bin-00000007.vm");
    fs::create_symlink(dir / "elsewhere", out / "in.bin-00000007.1.vm");
    const auto taken = vm_scan({"--extract", out.string(), input});
    ASSERT_EQ(taken.exit_status, 0) << taken.err;
    EXPECT_TRUE(read_file(out / "in.bin-00000007.2.vm") == records);
    EXPECT_TRUE(fs::is_directory(out / "in.bin-00000007.vm"));
    EXPECT_TRUE(fs::is_symlink(out / "in.bin-00000007.1.vm"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(names_in(out).size(), 3u);

    // A name that fits is kept (243 bytes and "-00000007.vm" make 255); one
    // that does not has the input's name cut to 214 bytes (room for any
    // offset and number), "~" and 16 hex digits of a hash of the whole name.
    const std::string kept = file(std::string(243, 'k'), run);
    const std::string long_x = file(std::string(250, 'x'), run);
    const std::string long_y = file(std::string(249, 'x') + "y", run);
    const fs::path long_out = dir / "long";
    for (int scan = 0; scan < 2; ++scan) {
        const auto r = vm_scan({"--extract", long_out.string(), kept, long_x, long_y});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    std::vector<std::string> names = names_in(long_out);
    ASSERT_EQ(names.size(), 6u);
    const std::string whole = std::string(243, 'k') + "-00000007.vm";
    ASSERT_NE(std::find(names.begin(), names.end(), whole), names.end());
    names.erase(std::find(names.begin(), names.end(), whole));
    const std::regex cut("([kx]){214}~([0-9a-f]{16})-00000007(\\.1)?\\.vm");
    std::map<std::string, int> hashes;
    for (const std::string& name : names) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, cut)) << name;
        ++hashes[m[1].str() + m[2].str()];
        EXPECT_TRUE(read_file(long_out / name) == records) << name;
    }
    // Each input its own hash, the same on both scans.
    std::vector<int> counts;
    for (const auto& h : hashes)
        counts.push_back(h.second);
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 2})) << testing::PrintToString(names);

    // A directory that is missing is made, with those above it, as mkdir -p
    // makes them (the umask's mode); one that cannot be is a failure.
    const mode_t mask = ::umask(027);
    const auto made = vm_scan({"--extract", (dir / "new" / "deeper").string(), input});
    ::umask(mask);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const fs::path extract = dir / "new" / "deeper" / "in.bin-00000007.vm";
    EXPECT_TRUE(read_file(extract) == records);
    for (const auto& [p, mode] :
         {std::pair{dir / "new", 0750u}, std::pair{extract.parent_path(), 0750u},
          std::pair{extract, 0640u}}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << p;
    }
    const auto under_file = vm_scan({"--extract", input + "/sub", input});
    EXPECT_EQ(under_file.exit_status, 1);
    EXPECT_EQ(under_file.err, "vm_scan: " + input + "/sub: Not a directory\n");
    EXPECT_EQ(under_file.out, "");
}

// Where the file system cannot refuse to replace a name (no
// RENAME_NOREPLACE), an extract is linked to its name, or, without hard
// links either, renamed over a placeholder made for it: never over a name
// in use, and no temporary file left.
TEST_F(VmScan, AnExtractIsNamedSafelyWhereTheFileSystemCannotRefuseToReplace) {
    const std::string run = std::string(7, '\xff') + one_long_run(40) + std::string(64, '\xff');
    const std::string input = file("in.bin", run);
    std::string asan_options = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    for (const bool links : {true, false}) {
        const fs::path out = dir / (links ? "linked" : "unlinked");
        fs::create_directory(out);
        fs::create_directory(out / "in.bin-00000007.vm");
        fs::create_symlink(dir / "elsewhere", out / "in.bin-00000007.1.vm");
        std::ofstream(out / "in.bin-00000007.2.vm") << "keep";
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + NAMING_SHIM,
                                        "ASAN_OPTIONS=" + asan_options};
        if (!links) env.push_back("VM_TEST_NO_LINKS=1");
        const auto r = vm_scan({"--extract", out.string(), input}, {.env = env});
        ASSERT_EQ(r.exit_status, 0) << links << r.err;
        EXPECT_TRUE(read_file(out / "in.bin-00000007.3.vm") == run.substr(7, 40 * 32)) << links;
        EXPECT_EQ(read_file(out / "in.bin-00000007.2.vm"), "keep");
        EXPECT_TRUE(fs::is_directory(out / "in.bin-00000007.vm"));
        EXPECT_TRUE(fs::is_symlink(out / "in.bin-00000007.1.vm"));
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        EXPECT_EQ(names_in(out).size(), 4u) << links;
    }
}

TEST_F(VmScan, JsonGivesOneObjectARunWithItsKeys) {
    const auto text = lines_of(vm_scan({path}).out);
    const auto r = vm_scan({"--json", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), text.size());
    const std::regex object_form(
        "\\{\"offset\":([0-9]+),\"records\":([0-9]+),\"native_records\":([0-9]+),"
        "\"score\":([0-9.]+),\"native_share\":([0-9.]+)\\}");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, object_form)) << lines[i];
        EXPECT_EQ(std::stoull(m[1]), run_line_of(text[i]).offset);
        EXPECT_EQ(std::stoull(m[2]), run_line_of(text[i]).records);
    }
    const auto listed = lines_of(vm_scan({"--json", "--list", path}).out);
    ASSERT_FALSE(listed.empty());
    EXPECT_NE(listed[0].find(",\"lines\":[\""), std::string::npos) << listed[0];
    EXPECT_EQ(listed[0].back(), '}');
}

TEST_F(VmScan, APipeGivesWhatTheFileGives) {
    // Covers the plain report, the listing, JSON with listing, and changed thresholds, as each may
    // reach the output by its own way through the tool.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--list"}, {"--json", "--list"}, {"-n", "4", "-t", "20"}}) {
        // Both start from the same options, and only the first gets the path; the one left without
        // a file reads the dump from standard input.
        std::vector<std::string> from_file = options, from_pipe = options;
        from_file.push_back(path);
        const auto f = vm_scan(from_file);
        const auto p = vm_scan(from_pipe, {.stdin_text = d.bytes});
        ASSERT_EQ(p.exit_status, 0) << p.err;
        EXPECT_EQ(p.out, f.out);
    }
}

// A disk's size is found by seeking to its end, where a file has it in its
// status: a loop device over the dump gives what the dump gives, to vm_scan
// on one thread or several and to vm_disasm -s (a skip stops at its end).
// Needs root and a free loop device: skipped without.
TEST_F(VmScan, ADiskGivesWhatTheFileItHoldsGives) {
    const auto attached =
        run_process("/bin/sh", {"-c",
                                "exec losetup --find --show --read-only \"$0\" 2>/dev/null ||"
                                " exec /usr/sbin/losetup --find --show --read-only \"$0\"",
                                path});
    if (attached.exit_status != 0 || attached.out.empty())
        GTEST_SKIP() << "no loop device: " << attached.err;
    const std::string disk = attached.out.substr(0, attached.out.find('\n'));
    struct detach {
        std::string disk;
        ~detach() {
            run_process("/bin/sh",
                        {"-c", "losetup -d \"$0\" || /usr/sbin/losetup -d \"$0\"", disk});
        }
    } detached{disk};
    struct stat st;
    ASSERT_EQ(::stat(disk.c_str(), &st), 0);
    ASSERT_TRUE(S_ISBLK(st.st_mode));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--list"}, {"-j", "3", "--list"}, {"--json"}}) {
        std::vector<std::string> on_file = options, on_disk = options;
        on_file.push_back(path);
        on_disk.push_back(disk);
        const auto f = vm_scan(on_file);
        ASSERT_EQ(f.exit_status, 0) << f.err;
        ASSERT_FALSE(f.out.empty());
        const auto b = vm_scan(on_disk);
        EXPECT_EQ(b.exit_status, 0) << b.err;
        EXPECT_EQ(b.out, f.out) << options[0];
    }
    const std::string last = std::to_string(d.bytes.size() - 3 * vm_instruction_size);
    for (const std::string& skip :
         {std::string("0x1000"), last, std::string("0x7fffffffffffffff")}) {
        const auto f = run_process(VM_DISASM_PATH, {"-o", "-a", "-s", skip, "-n", "6", path});
        const auto b = run_process(VM_DISASM_PATH, {"-o", "-a", "-s", skip, "-n", "6", disk});
        EXPECT_EQ(b.exit_status, f.exit_status) << skip << ": " << b.err;
        EXPECT_EQ(b.out, f.out) << skip;
    }
}

// Each build of the vector filter, forced as the listing's are, gives the
// same report.
TEST_F(VmScan, EveryFilterBuildGivesTheSameReport) {
    const auto best = vm_scan({"--list", path});
    ASSERT_EQ(best.exit_status, 0) << best.err;
    // Without this, builds that all found nothing would agree and the test would pass.
    ASSERT_FALSE(best.out.empty());
    for (const char* build : {"portable", "avx2", "row"}) {
        // The variable is set for this one process, so the scan above keeps the build the tool
        // picks by itself.
        const auto forced =
            vm_scan({"--list", path}, {.env = {std::string("VM_LISTING_FORCE_BUILD=") + build}});
        EXPECT_EQ(forced.out, best.out) << build;
    }
}

TEST_F(VmScan, ThreadsGiveOneThreadsReport) {
    // Several parts of 16 MiB, runs across their bounds.
    dump big = make_dump(40 << 20, 300, 9);
    // 40 MiB makes three parts with bounds at 16 and 32 MiB, so 5 and 16 threads are more than
    // there are parts to share out.
    const std::string big_path = file("big.bin", big.bytes);
    const auto one = vm_scan({"-j", "1", "--list", big_path});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    // Makes sure there is enough in the report for a lost, doubled or misplaced run to show in the
    // comparisons below.
    EXPECT_GE(lines_of(one.out).size(), 280u);
    for (const char* jobs : {"2", "5", "16"})
        EXPECT_EQ(vm_scan({"-j", jobs, "--list", big_path}).out, one.out) << jobs << " threads";
}

TEST_F(VmScan, TheThresholdsChooseWhatIsReported) {
    const auto all = lines_of(vm_scan({path}).out);
    EXPECT_TRUE(vm_scan({"-t", "100000", path}).out.empty());
    EXPECT_TRUE(vm_scan({"--min-records", "1000", path}).out.empty());
    EXPECT_GE(lines_of(vm_scan({"-n", "2", "--threshold=10", path}).out).size(), all.size());
    // The numbers are read as every tool reads them: hex after 0x, else
    // decimal, a score's fraction or exponent too.
    const std::string fewer = vm_scan({"-n", "30", "-t", "400", path}).out;
    ASSERT_NE(fewer, vm_scan({path}).out);
    ASSERT_NE(fewer, "");
    for (const auto& [n, t] : {std::pair{"0x1e", "0x190"}, {"0X1E", "400.0"}, {"30", "4e2"}})
        EXPECT_EQ(vm_scan({"-n", n, "-t", t, path}).out, fewer) << n << " " << t;
}

TEST_F(VmScan, SeveralInputsGetHeadersAndJsonNamesTheFile) {
    // The first half of the same dump, so the two inputs give different reports and a mix-up
    // between them would be seen.
    const std::string second = file("second.bin", d.bytes.substr(0, 1 << 19));
    const auto one = vm_scan({path}).out, two = vm_scan({second}).out;
    const auto r = vm_scan({path, second});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The blank line stands only between inputs, in front of the second header. The single scans
    // used to build this text have no header at all.
    EXPECT_EQ(r.out, "==> " + path + " <==\n" + one + "\n==> " + second + " <==\n" + two);
    const auto json = lines_of(vm_scan({"--json", path, second}).out);
    ASSERT_FALSE(json.empty());
    // With several inputs the file name is the first key of each object checked here, ahead of the
    // offset.
    EXPECT_EQ(json.front().rfind("{\"file\":\"" + path + "\",\"offset\":", 0), 0u) << json.front();
    EXPECT_NE(json.back().find("\"file\":\"" + second + "\""), std::string::npos) << json.back();
}

TEST_F(VmScan, AnInputThatCannotBeReadIsStatusOneAndTheOthersAreScanned) {
    // The missing file comes first, so the second is scanned only if the tool carries on after a
    // failure.
    const auto r = vm_scan({(dir / "missing").string(), path});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_scan: " + (dir / "missing").string() + ": No such file or directory\n");
    // The header depends on how many inputs were named, not on how many could be read, so it
    // appears although one report is left.
    EXPECT_NE(r.out.find("==> " + path + " <==\n"), std::string::npos);
    const auto directory = vm_scan({dir.string()});
    EXPECT_EQ(directory.exit_status, 1);
    EXPECT_EQ(directory.err, "vm_scan: " + dir.string() + ": Is a directory\n");
}

// Reads that end early (a file cut while scanned) or fail part way: the runs
// wholly before are reported, on any thread count, then what happened.
TEST_F(VmScan, ARunBeforeAFailedReadIsReportedAndTheMessageSaysWhatHappened) {
    const dump big = make_dump(20 << 20, 80, 9);
    const std::string failing = file("failing.bin", big.bytes);
    const auto whole = lines_of(vm_scan({"-j", "1", failing}).out);
    std::string asan_options = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    for (const char* how : {"end", "error"}) {
        for (const char* jobs : {"1", "4"}) {
            const run_options options{
                .env = {std::string("LD_PRELOAD=") + READ_FAILURE_SHIM,
                        "VM_TEST_FAIL_PATH=" + failing, "VM_TEST_FAIL_AT=0x900000",
                        std::string("VM_TEST_FAIL_HOW=") + how, "ASAN_OPTIONS=" + asan_options}};
            const auto r = vm_scan({"-j", jobs, failing}, options);
            EXPECT_EQ(r.exit_status, 1) << how << jobs;
            EXPECT_EQ(r.err, "vm_scan: " + failing + ": " +
                                 (std::strcmp(how, "end") == 0
                                      ? "file shrank while scanned (9437184 bytes, not 20971520)"
                                      : "Input/output error") +
                                 "\n")
                << how << jobs;
            const auto got = lines_of(r.out);
            std::size_t before = 0;  // the runs that end a MiB before the failure
            while (before < whole.size() && run_line_of(whole[before]).offset < (8u << 20) - 2048)
                ++before;
            ASSERT_GE(got.size(), before) << how << jobs;
            ASSERT_GT(before, 10u);
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], whole[i]) << how << jobs;
        }
    }
}

TEST_F(VmScan, RefusesAnInputThatIsItsOutputFile) {
    // Holds the dump itself, so if the tool did scan it there would be runs to report and the
    // output would differ.
    const std::string report = file("report.txt", d.bytes);
    // The shell takes the first argument after the script as $0 and the second as $1. Appending
    // with >> keeps the file's contents, where > would empty it before the tool starts.
    const auto r = run_process(
        "/bin/sh", {"-c", std::string(VM_SCAN_PATH) + " \"$0\" \"$1\" >> \"$1\"", path, report});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_scan: " + report + ": input file is output file\n");
    // The other input's report is there, after what the file held.
    const std::string held = [&] {
        std::ifstream in(report, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The refused input adds nothing, not even a header. The other still gets its header, because
    // two inputs were named.
    EXPECT_EQ(held, d.bytes + "==> " + path + " <==\n" + vm_scan({path}).out);
}

// A file name that is no UTF-8 is escaped so that the JSON line parses; its
// bytes come back through Python's surrogateescape.
TEST_F(VmScan, JsonNamesAFileWhoseNameIsNoUtf8) {
    // The name mixes a lone 0xe9, a valid two-byte character, and the three bytes of an encoded
    // surrogate, which UTF-8 does not allow. The second input is there because the file key is
    // checked with several inputs.
    const std::string odd = file("caf\xe9-\xc3\xa9-\xed\xa0\x80.bin", d.bytes);
    const auto r = vm_scan({"--json", odd, path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string escaped = "caf\\udce9-\xc3\xa9-\\udced\\udca0\\udc80.bin\"";
    EXPECT_NE(lines.front().find(escaped), std::string::npos) << lines.front();
}

TEST_F(VmScan, NothingFoundIsStillSuccess) {
    const auto r = vm_scan({file("empty", "")});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    // A file that reports no size is read to its end all the same.
    const auto proc = vm_scan({"/proc/self/maps"});
    EXPECT_EQ(proc.exit_status, 0) << proc.err;
    // Zero bytes have the form of a record too, with 0 in byte 16 and operation 0 in byte 17, so a
    // long stretch of them must be kept out by its score or a rule of the scan.
    const auto zeros = vm_scan({}, {.stdin_text = std::string(1 << 20, '\0')});
    EXPECT_EQ(zeros.exit_status, 0);
    EXPECT_EQ(zeros.out, "");
}

struct misuse_case {
    std::vector<std::string> args;
    // The first line of the expected error with its newline; the hint that follows is the same for
    // all cases and is added in the loop.
    const char* message;
};

TEST(VmScanManners, MisuseIsStatusTwoWithAMessage) {
    const misuse_case cases[] = {
        {{"-n", "0"}, "vm_scan: -n: not a record count from 1 to 18446744073709551615: 0\n"},
        {{"-n", "18446744073709551616"},
         "vm_scan: -n: not a record count from 1 to 18446744073709551615: "
         "18446744073709551616\n"},
        {{"--min-records=x"},
         "vm_scan: --min-records: not a record count from 1 to 18446744073709551615: x\n"},
        {{"-t", "-3"}, "vm_scan: -t: not a score in bits from 0 to 1e15: -3\n"},
        {{"-t", "1e16"}, "vm_scan: -t: not a score in bits from 0 to 1e15: 1e16\n"},
        {{"--threshold", "many"},
         "vm_scan: --threshold: not a score in bits from 0 to 1e15: many\n"},
        {{"-j", "0"}, "vm_scan: -j: not a thread count from 1 to 1024: 0\n"},
        // A number with a leading 0 is in no base for sure: octal to C.
        {{"-n", "010"},
         "vm_scan: -n: a leading 0 leaves the base unclear: 010 (write 0x010 for hex, 10 for "
         "decimal)\n"},
        {{"-n", "1a"},
         "vm_scan: -n: not a record count from 1 to 18446744073709551615: 1a (write 0x1a for "
         "hex)\n"},
        {{"-t", "056"},
         "vm_scan: -t: a leading 0 leaves the base unclear: 056 (write 0x056 for hex, 56 for "
         "decimal)\n"},
        {{"-t", "05.5"}, "vm_scan: -t: not a score in bits from 0 to 1e15: 05.5\n"},
        // What strtod takes besides numbers as typed.
        {{"-t", "+5"}, "vm_scan: -t: not a score in bits from 0 to 1e15: +5\n"},
        {{"-t", " 5"}, "vm_scan: -t: not a score in bits from 0 to 1e15:  5\n"},
        {{"-t", "0x1p4"}, "vm_scan: -t: not a score in bits from 0 to 1e15: 0x1p4\n"},
        {{"-t", "inf"}, "vm_scan: -t: not a score in bits from 0 to 1e15: inf\n"},
        {{"-t", "0x38d7ea4c68001"},
         "vm_scan: -t: not a score in bits from 0 to 1e15: 0x38d7ea4c68001\n"},
        {{"-j", "04"},
         "vm_scan: -j: a leading 0 leaves the base unclear: 04 (write 0x04 for hex, 4 for "
         "decimal)\n"},
        {{"-q"}, "vm_scan: -q: unknown option\n"},
        {{"--frobnicate"}, "vm_scan: --frobnicate: unknown option\n"},
        {{"--list=yes"}, "vm_scan: --list: takes no argument\n"},
        {{"-n"}, "vm_scan: -n: missing argument\n"},
        {{"--min"}, "vm_scan: --min: missing argument (--min-records)\n"},
        {{"--li=1"}, "vm_scan: --li: --list takes no argument\n"},
        {{"--j"}, "vm_scan: --j: ambiguous option (could be --json, --jobs)\n"},
    };
    for (const misuse_case& c : cases) {
        const auto r = vm_scan(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args[0];
        EXPECT_EQ(r.err, std::string(c.message) + "Try 'vm_scan --help' for more information.\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(VmScanManners, HelpAndVersionGoToStdout) {
    const auto help = vm_scan({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind with position 0 tests only the start of the text, so the usage line must come first.
    EXPECT_EQ(help.out.rfind("Usage: vm_scan [OPTION]... [FILE]...\n", 0), 0u);
    // The defaults it names are the library's.
    EXPECT_NE(help.out.find("BITS or more (default " +
                            std::to_string(static_cast<int>(vm_scan_default_min_score)) + ")"),
              std::string::npos);
    EXPECT_NE(help.out.find("N records or more (default " +
                            std::to_string(vm_scan_default_min_records) + ")"),
              std::string::npos);
    // Help that was asked for is a result and goes to standard output alone, unlike the hint
    // printed after misuse.
    EXPECT_EQ(help.err, "");
    const auto version = vm_scan({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // The version macro is joined to the texts around it when compiled, so it has to be a string
    // literal.
    EXPECT_EQ(version.out, "vm_scan (vm_listing) " VM_LISTING_VERSION "\n");
    EXPECT_EQ(vm_scan({"-V"}).out, version.out);
}

TEST(VmScanManners, AWriteErrorIsStatusOneAndAClosedPipeEndsQuietly) {
    const dump d = make_dump(1 << 20, 12, 5);
    // The dump is piped in, so this also shows that a failed write is reported when the input is
    // not a file.
    const auto full = vm_scan({"--list"}, {.stdin_text = d.bytes, .out = stdout_mode::dev_full});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "vm_scan: write error: No space left on device\n");
    // Much more output than a pipe holds; the reader leaves after its first bytes.
    const dump big = make_dump(16 << 20, 400, 6);
    for (const bool ignore_sigpipe : {false, true}) {
        const auto r = vm_scan({"--list"}, {.stdin_text = big.bytes,
                                            .out = stdout_mode::closed_pipe,
                                            .read_limit = 10,
                                            .ignore_sigpipe = ignore_sigpipe});
        // A reader that leaves early, as head does, is ordinary use, so no message is printed
        // whether the signal or the failed write ends the scan.
        EXPECT_EQ(r.err, "");
        if (ignore_sigpipe)
            EXPECT_EQ(r.exit_status, 1);
        else
            EXPECT_EQ(r.signal, SIGPIPE);
    }
}

}  // namespace
