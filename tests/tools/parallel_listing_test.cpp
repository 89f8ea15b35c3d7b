// vm_disasm on several threads against one: the same bytes on stdout, the
// same messages and the same status, in every style, on files that end in a
// cut record or whose reads fail part way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "record_helpers.h"
#include "scratch_dir.h"

namespace {

// Records of every kind, many ranges' worth: each operation number and some
// past the table, native code of every length, any registers and values.
std::string mixed_records(std::size_t count) {
    std::mt19937 random(20261222);
    std::string bytes(count * vm_instruction_size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(random());
    for (std::size_t i = 0; i < count; ++i) {
        char* record = bytes.data() + i * vm_instruction_size;
        if (i % 4 == 3) continue;  // any bytes at all
        record[offsetof(vm_instruction, kind)] = static_cast<char>(i % 9 == 0 ? vm_kind_native : 0);
        record[offsetof(vm_instruction, opcode)] = static_cast<char>(i % 40);
        record[offsetof(vm_instruction, value1)] = static_cast<char>(i % 18);
    }
    return bytes;
}

const struct style {
    const char* name;
    std::vector<std::string> options;
} styles[] = {
    {"plain", {}},
    {"offsets", {"-o"}},
    {"bytes", {"-b"}},
    {"all", {"-a"}},
    {"json", {"--json"}},
    {"offsets, bytes and all", {"-o", "-b", "-a"}},
    {"a range", {"-o", "-s", "0x1234", "-n", "70000"}},
};

class ParallelListing : public scratch_dir_test {
  protected:
    static process_result run(std::vector<std::string> args, const std::string& jobs,
                              const run_options& options = {}) {
        args.insert(args.begin(), {"-j", jobs});
        return run_process(VM_DISASM_PATH, args, options);
    }

    // Holds the threaded listings of `args` against the single-threaded one.
    static void expect_same_as_one_thread(const std::vector<std::string>& args,
                                          const run_options& options, const std::string& what) {
        const process_result one = run(args, "1", options);
        for (const char* jobs : {"2", "4", "15"}) {
            const process_result many = run(args, jobs, options);
            EXPECT_EQ(many.exit_status, one.exit_status) << what << ", -j " << jobs;
            EXPECT_EQ(many.err, one.err) << what << ", -j " << jobs;
            // Not EXPECT_EQ: the texts are megabytes long.
            EXPECT_TRUE(many.out == one.out) << what << ", -j " << jobs << ": " << many.out.size()
                                             << " bytes against " << one.out.size();
        }
    }

    // Every style of listing `path`, on threads against one thread.
    static void expect_every_style_as_one_thread(const std::string& path,
                                                 const run_options& options,
                                                 const std::string& what) {
        for (const style& s : styles) {
            std::vector<std::string> args = s.options;
            args.push_back(path);
            expect_same_as_one_thread(args, options, std::string(s.name) + ", " + what);
        }
    }

    const std::string records = mixed_records(100000);
};

TEST_F(ParallelListing, ListsWhatOneThreadListsInEveryStyle) {
    const std::string whole = file("whole.vm", records);
    const std::string cut = file("cut.vm", records + "\x01\x02\x03\x04\x05");
    expect_every_style_as_one_thread(whole, {}, "whole records");
    expect_every_style_as_one_thread(cut, {}, "cut record");
    // Every line the longest: a range's buffer fills up to its end.
    std::string longest;
    for (std::size_t i = 0; i < 40000; ++i) {
        vm_instruction insn = make_record({.kind = vm_kind_native, .value1 = 16});
        for (std::size_t b = 0; b < vm_x86_code_capacity; ++b)
            insn.x86_code[b] = static_cast<std::uint8_t>(i * 7 + b);
        longest += bytes_of(insn);
    }
    expect_every_style_as_one_thread(file("longest.vm", longest), {}, "longest lines");
    // The cut record is reported after the lines before it, as ever.
    const process_result r = run({cut}, "4");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_disasm: " + cut +
                         ": 5 trailing bytes at offset 0x0030d400, not a whole 32-byte record\n");
}

TEST_F(ParallelListing, AFileGetsWhatAPipeGets) {
    // Writes to a file end on its pages and carry the rest over: the text
    // must come out whole, on one thread and on many.
    const std::string path = file("records.vm", records);
    const std::string text = (dir / "text").string();
    for (const style& s : styles) {
        for (const char* jobs : {"1", "4"}) {
            std::vector<std::string> args = s.options;
            args.push_back(path);
            std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > \"$OUT\"", VM_DISASM_PATH,
                                              "-j", jobs};
            shell.insert(shell.end(), args.begin(), args.end());
            const process_result to_file = run_process("/bin/sh", shell, {.env = {"OUT=" + text}});
            ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
            std::ifstream in(text, std::ios::binary);
            const std::string written{std::istreambuf_iterator<char>(in), {}};
            EXPECT_TRUE(written == run(args, jobs).out) << s.name << ", -j " << jobs;
        }
    }
}

TEST_F(ParallelListing, DecodesWhatOneThreadDecodes) {
    const std::string native = "00000000000000000000000000000000 04 00 00 02000000";
    if (run({"-d", "-x", native + " 00 00000000 00000000"}, "1").exit_status != 0)
        GTEST_SKIP() << "this build has no x86 decoding";
    const std::string path = file("records.vm", records);
    for (const auto& options : {std::vector<std::string>{"-d"},
                                {"-d", "-o", "-b", "--color=always"},
                                {"-d", "--json"},
                                {"-d", "--syntax=att"}}) {
        std::vector<std::string> args = options;
        args.push_back(path);
        expect_same_as_one_thread(args, {}, options.back());
    }
}

// A static vm_disasm loads no preloaded shim: its reads cannot be made to fail.
#ifdef VM_DISASM_IS_STATIC
#define SKIP_WITHOUT_SHIM() GTEST_SKIP() << "a static vm_disasm takes no LD_PRELOAD shim"
#else
#define SKIP_WITHOUT_SHIM() static_cast<void>(0)
#endif

// Reads of `path` that fail at byte `at` (how: "error" or "end").
run_options failing_reads(const std::string& path, const std::string& at, const std::string& how) {
    std::string asan_options = "verify_asan_link_order=0";  // the shim comes first
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    return {.env = {std::string("LD_PRELOAD=") + READ_FAILURE_SHIM, "VM_TEST_FAIL_PATH=" + path,
                    "VM_TEST_FAIL_AT=" + at, "VM_TEST_FAIL_HOW=" + how,
                    "ASAN_OPTIONS=" + asan_options}};
}

TEST_F(ParallelListing, AReadErrorPartWayComesAfterTheLinesBeforeIt) {
    SKIP_WITHOUT_SHIM();
    const std::string path = file("failing.vm", records);
    // In the middle of a record, and on a range's first byte.
    for (const char* at : {"1234567", "0x80000"}) {
        const run_options options = failing_reads(path, at, "error");
        expect_every_style_as_one_thread(path, options, std::string("failing at ") + at);
        const process_result r = run({path}, "4", options);
        EXPECT_EQ(r.exit_status, 1) << at;
        EXPECT_EQ(r.err, "vm_disasm: " + path + ": Input/output error\n") << at;
        EXPECT_FALSE(r.out.empty()) << at;
    }
}

TEST_F(ParallelListing, AFileCutWhileListedEndsWhereOneThreadWouldEnd) {
    SKIP_WITHOUT_SHIM();
    const std::string path = file("cut.vm", records);
    for (const char* at : {"1234567", "0x80000"})
        expect_every_style_as_one_thread(path, failing_reads(path, at, "end"),
                                         std::string("cut at ") + at);
    const process_result r = run({path}, "4", failing_reads(path, "1234567", "end"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_disasm: " + path +
                         ": 7 trailing bytes at offset 0x0012d680, not a whole 32-byte record\n");
}

TEST_F(ParallelListing, UnderAMemoryLimitListsOnFewerThreadsAsOneThreadDoes) {
#ifdef VM_LISTING_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime takes more address space than any limit here";
#endif
    const std::string path = file("records.vm", mixed_records(400000));
    const process_result one = run({"-a", "-o", "-b", path}, "1");
    ASSERT_EQ(one.exit_status, 0);
    // From too little for more than a few buffers to enough for all threads.
    for (const char* limit : {"60000", "100000", "200000", "500000"})
        for (const char* jobs : {"64", "1024"}) {
            const process_result r = run_process(
                "/bin/sh", {"-c", std::string("ulimit -v ") + limit + "; exec \"$0\" \"$@\"",
                            VM_DISASM_PATH, "-j", jobs, "-a", "-o", "-b", path});
            EXPECT_EQ(r.exit_status, 0) << limit << " KiB, -j " << jobs << ": " << r.err;
            EXPECT_EQ(r.err, "") << limit << " KiB, -j " << jobs;
            EXPECT_TRUE(r.out == one.out) << limit << " KiB, -j " << jobs;
        }
}

TEST_F(ParallelListing, AFailedOrClosedOutputStopsEveryThread) {
    const std::string path = file("records.vm", records);
    const process_result full = run({path, path}, "4", {.out = stdout_mode::dev_full});
    EXPECT_FALSE(full.timed_out);
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.err, "vm_disasm: write error: No space left on device\n");
    const process_result closed = run({path, path}, "4",
                                      {.out = stdout_mode::closed_pipe,
                                       .read_limit = 100,
                                       .ignore_sigpipe = true,
                                       .timeout_seconds = 20});
    EXPECT_FALSE(closed.timed_out);
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err, "");
}

}  // namespace
