// vm_scan --yara: its rules compiled by Debian's yara without a warning,
// each matching its run where it was found and in a copy of the code with
// other operand values (and, with values kept, not there).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <vm_listing/vm_instruction.h>
#include "process.h"
#include "scan_corpus.h"
#include "scratch_dir.h"

namespace {

process_result vm_scan(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_process(VM_SCAN_PATH, args, options);
}

std::string make_dump(std::size_t size, std::uint64_t seed) {
    const scan_corpus::bytes host = scan_corpus::planted_random(size, seed, 6, 16, 300);
    return std::string(host.begin(), host.end());
}

struct run_found {
    std::uint64_t offset, records;
};

std::vector<run_found> runs_of(const std::string& report) {
    std::vector<run_found> runs;
    static const std::regex form("0x([0-9a-f]+)  ([0-9]+) records.*");
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, form))
            runs.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2])});
    }
    return runs;
}

// "RULE FILE" and "0xOFFSET:$rN: ..." lines of yara -s: rule name -> offsets of $r0.
std::map<std::string, std::set<std::uint64_t>> matches(const process_result& r) {
    std::map<std::string, std::set<std::uint64_t>> found;
    std::istringstream in(r.out);
    std::string rule;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("0x")) {
            if (line.find(":$r0:") != std::string::npos)
                found[rule].insert(std::stoull(line, nullptr, 16));
        } else {
            rule = line.substr(0, line.find(' '));
            found[rule];
        }
    }
    return found;
}

class scan_yara_test : public scratch_dir_test {
  protected:
    void SetUp() override {
        scratch_dir_test::SetUp();
        if (::access(YARA_PATH, X_OK) != 0 || ::access(YARAC_PATH, X_OK) != 0)
            GTEST_SKIP() << "no yara (Debian's yara)";
    }
    std::string code = make_dump(2 << 20, 7);

    // The rules vm_scan writes for `input`, checked to compile cleanly.
    std::string rules(const std::string& input, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = options;
        if (args.empty()) args.push_back("--yara");
        args.push_back(input);
        const process_result r = vm_scan(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const std::string path = file("rules" + std::to_string(++made_) + ".yar", r.out);
        const process_result c = run_process(YARAC_PATH, {path, (dir / "compiled").string()}, {});
        EXPECT_EQ(c.exit_status, 0) << c.err << c.out;
        EXPECT_EQ(c.err + c.out, "") << "yarac warns";
        return path;
    }
    std::map<std::string, std::set<std::uint64_t>> hunt(const std::string& rules,
                                                        const std::string& target) {
        const process_result r = run_process(YARA_PATH, {"-s", rules, target}, {});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return matches(r);
    }
    int made_ = 0;
};

// Another operand value in every record of the runs: value1 and value2 of
// each operation changed, the operations and registers kept.
std::string with_other_values(std::string bytes, const std::vector<run_found>& runs) {
    for (const run_found& run : runs)
        for (std::uint64_t k = 0; k < run.records; ++k) {
            char* r = bytes.data() + run.offset + k * vm_instruction_size;
            if (static_cast<std::uint8_t>(r[offsetof(vm_instruction, kind)]) == vm_kind_native)
                continue;
            for (const std::size_t field :
                 {offsetof(vm_instruction, value1), offsetof(vm_instruction, value2)})
                for (std::size_t i = 0; i < 4; ++i)
                    r[field + i] = static_cast<char>(r[field + i] ^ 0x5a);
        }
    return bytes;
}

TEST_F(scan_yara_test, each_rule_matches_its_run_and_the_same_code_with_other_values) {
    const std::string dump = file("dump.bin", code);
    const std::vector<run_found> runs = runs_of(vm_scan({dump}).out);
    ASSERT_GE(runs.size(), 4u);
    const std::string path = rules(dump);
    const auto found = hunt(path, dump);
    ASSERT_EQ(found.size(), runs.size());
    for (const run_found& run : runs) {
        char name[64];
        std::snprintf(name, sizeof name, "_%08llx", static_cast<unsigned long long>(run.offset));
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const auto& f) { return f.first.ends_with(name); });
        ASSERT_NE(it, found.end()) << name;
        EXPECT_TRUE(it->second.contains(run.offset)) << name;
    }
    // The code with other values, moved by 5 bytes: every rule matches there.
    const std::string other = file("other.bin", "abcde" + with_other_values(code, runs));
    const auto moved = hunt(path, other);
    EXPECT_EQ(moved.size(), runs.size());
    for (const auto& [rule, offsets] : moved) {
        const std::uint64_t at = std::stoull(rule.substr(rule.rfind('_') + 1), nullptr, 16);
        EXPECT_TRUE(offsets.contains(at + 5)) << rule;
    }
    // With the values kept, the rules match the code as found, not the other.
    const std::string kept = rules(dump, {"--yara=values"});
    EXPECT_EQ(hunt(kept, dump).size(), runs.size());
    EXPECT_TRUE(hunt(kept, other).empty());
    // Native code and values kept: each rule still its run's alone.
    const auto native = hunt(rules(dump, {"--yara=native,values"}), dump);
    EXPECT_EQ(native.size(), runs.size());
}

TEST_F(scan_yara_test, rules_name_their_input_member_and_numbers_keep_names_unique) {
    const std::string dump = file("du\"mp.bin", code);
    const process_result r = vm_scan({"--yara", dump, dump});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("file = \"" + (dir / "du\\\"mp.bin").string() + "\""), std::string::npos)
        << r.out.substr(0, 400);
    EXPECT_EQ(r.out.find("==>"), std::string::npos);  // no headers among rules
    // With -z, a member's path.
    const process_result tar = run_process(
        "/bin/sh", {"-c", "tar -cf \"$0/t.tar\" -C \"$0\" \"du\\\"mp.bin\"", dir.string()});
    ASSERT_EQ(tar.exit_status, 0) << tar.err;
    const process_result z = vm_scan({"--yara", "-z", (dir / "t.tar").string()});
    EXPECT_EQ(z.exit_status, 0) << z.err;
    EXPECT_NE(z.out.find("file = \"" + (dir / "t.tar!du\\\"mp.bin").string() + "\""),
              std::string::npos)
        << z.out.substr(0, 400);
    EXPECT_EQ(z.out.find("==>"), std::string::npos);
    const std::string path = file("two.yar", r.out);
    const process_result c = run_process(YARAC_PATH, {path, (dir / "c").string()}, {});
    EXPECT_EQ(c.exit_status, 0) << c.err;
}

TEST(scan_yara_options, misuse_is_refused) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--yara=value", "x"},
                                               {"--yara=values,", "x"},
                                               {"--yara", "--json", "x"},
                                               {"--yara", "--list", "x"},
                                               {"--yara", "--extract=-", "x"}}) {
        const process_result r = vm_scan(args);
        EXPECT_EQ(r.exit_status, 2) << args[0] << " " << args[1];
        EXPECT_TRUE(r.err.starts_with("vm_scan: ")) << r.err;
    }
}

}  // namespace

namespace {

// Slow (labelled so; some seconds): the rules of planted code hunted across
// this machine's programs and libraries, where no VM code lies, find nothing.
class scan_yara_hunt : public scan_yara_test {};

TEST_F(scan_yara_hunt, nothing_matches_across_usr_lib_and_usr_bin) {
    const std::string dump = file("dump.bin", code);
    for (const char* fixed : {"--yara", "--yara=values,native"}) {
        const std::string path = rules(dump, {fixed});
        ASSERT_FALSE(hunt(path, dump).empty());
        for (const char* tree : {"/usr/bin", "/usr/lib"}) {
            const process_result r = run_process(
                YARA_PATH, {"-r", "-N", "-w", "-p", "4", path, tree}, {.timeout_seconds = 600});
            // Files it cannot open are said on stderr; matches on stdout.
            EXPECT_EQ(r.out, "") << fixed << " in " << tree;
        }
    }
}

}  // namespace
