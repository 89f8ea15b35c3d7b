// vm_scan -z run as a process on archives and compressed streams that
// libarchive writes here: the runs of a member as of the member alone, the
// members' paths, extracts' names, depth, bombs and broken archives.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "scan_corpus.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

process_result vm_scan(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_process(VM_SCAN_PATH, args, options);
}

// Random bytes with runs of code planted.
std::string make_dump(std::size_t size, std::uint64_t seed) {
    const scan_corpus::bytes host = scan_corpus::planted_random(size, seed, 6, 16, 40);
    return std::string(host.begin(), host.end());
}

struct member {
    std::string name, bytes;
};

la_ssize_t append(struct archive*, void* to, const void* bytes, std::size_t n) {
    static_cast<std::string*>(to)->append(static_cast<const char*>(bytes), n);
    return static_cast<la_ssize_t>(n);
}

// An archive of `format` (ARCHIVE_FORMAT_*; RAW: one stream) compressed by
// `filter` (ARCHIVE_FILTER_*).
std::string pack(int format, int filter, const std::vector<member>& members) {
    std::string out;
    struct archive* a = archive_write_new();
    const int set = format == ARCHIVE_FORMAT_AR_GNU ? archive_write_set_format_ar_svr4(a)
                    : format == ARCHIVE_FORMAT_RAW  ? archive_write_set_format_raw(a)
                                                    : archive_write_set_format(a, format);
    EXPECT_EQ(set, ARCHIVE_OK) << archive_error_string(a);
    if (filter != ARCHIVE_FILTER_NONE) {
        EXPECT_EQ(archive_write_add_filter(a, filter), ARCHIVE_OK) << archive_error_string(a);
    }
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, append, nullptr);
    for (const member& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        EXPECT_EQ(archive_write_data(a, m.bytes.data(), m.bytes.size()),
                  static_cast<la_ssize_t>(m.bytes.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class scan_archive_test : public scratch_dir_test {
  protected:
    std::string code = make_dump(3 << 20, 41);
    // What vm_scan reports of the code as a file of its own.
    std::string plain_report() {
        const process_result r = vm_scan({file("plain", code)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        return r.out;
    }
};

TEST_F(scan_archive_test, a_members_runs_are_those_of_the_member_alone_under_its_path) {
    const std::string expected = plain_report();
    struct {
        const char* name;
        int format, filter;
        std::string member = "bin/code";
    } const cases[] = {
        {"a.tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE},
        {"a.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP},
        {"a.tar.bz2", ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_BZIP2},
        {"a.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ},
        {"a.tar.zst", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD},
        {"a.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE},
        {"a.cpio.gz", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_GZIP},
        {"a.a", ARCHIVE_FORMAT_AR_GNU, ARCHIVE_FILTER_NONE, "code"},  // ar: no directories
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(
            c.name, pack(c.format, c.filter, {{"notes.txt", "no code here\n"}, {c.member, code}}));
        const process_result r = vm_scan({"-z", path});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "==> " + path + "!" + c.member + " <==\n" + expected);
        // Without -z, the archive's own bytes: not the member's offsets.
        if (c.filter != ARCHIVE_FILTER_NONE) {
            EXPECT_NE(vm_scan({path}).out, expected);
        }
    }
    // A compressed stream is its bytes: no member, offsets of the bytes unpacked.
    for (const int filter :
         {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2, ARCHIVE_FILTER_XZ, ARCHIVE_FILTER_ZSTD}) {
        const std::string path = file("code.z" + std::to_string(filter),
                                      pack(ARCHIVE_FORMAT_RAW, filter, {{"x", code}}));
        const process_result r = vm_scan({"-z", path});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << filter;
        EXPECT_EQ(
            vm_scan({"-z", "-"}, {.stdin_text = pack(ARCHIVE_FORMAT_RAW, filter, {{"x", code}})})
                .out,
            expected);
    }
    // Neither compressed nor an archive: as without -z, from a file or a pipe.
    EXPECT_EQ(vm_scan({"-z", (dir / "plain").string()}).out, expected);
    EXPECT_EQ(vm_scan({"-z", "-"}, {.stdin_text = code}).out, expected);
    EXPECT_EQ(vm_scan({"-z", "--json", "-"}, {.stdin_text = code}).out,
              vm_scan({"--json", "-"}, {.stdin_text = code}).out);
}

TEST_F(scan_archive_test, a_debs_data_tar_is_opened_within_its_ar_down_to_the_depth_given) {
    const std::string data =
        pack(ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_XZ, {{"./usr/bin/tool", code}});
    const std::string control =
        pack(ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_GZIP, {{"./control", "Package: x\n"}});
    const std::string deb = file(
        "x.deb",
        pack(ARCHIVE_FORMAT_AR_GNU, ARCHIVE_FILTER_NONE,
             {{"debian-binary", "2.0\n"}, {"control.tar.gz", control}, {"data.tar.xz", data}}));
    (void)plain_report();
    const std::vector<std::string> plain = lines_of(vm_scan({"--json", dir / "plain"}).out);
    const process_result r = vm_scan({"-z", "--json", deb});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> runs = lines_of(r.out);
    ASSERT_EQ(runs.size(), plain.size());
    for (std::size_t k = 0; k < runs.size(); ++k)
        EXPECT_EQ(runs[k],
                  "{\"member\":\"" + deb + "!data.tar.xz!usr/bin/tool\"," + plain[k].substr(1));
    // With several inputs, "file" first; from a pipe, standard input's name.
    const process_result two = vm_scan({"-z", "--json", deb, deb});
    EXPECT_EQ(lines_of(two.out)[0], "{\"file\":\"" + deb + "\",\"member\":\"" + deb +
                                        "!data.tar.xz!usr/bin/tool\"," + plain[0].substr(1));
    std::ifstream in(deb, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(vm_scan({"-z", "-"}, {.stdin_text = bytes}).out,
              "==> standard input!data.tar.xz!usr/bin/tool <==\n" + plain_report());
    // One deep: data.tar.xz is scanned as it is, its compressed bytes.
    const process_result shallow = vm_scan({"-z", "--unpack-depth=1", deb});
    EXPECT_EQ(shallow.exit_status, 0) << shallow.err;
    EXPECT_EQ(shallow.out.find("usr/bin/tool"), std::string::npos) << shallow.out;
    EXPECT_EQ(vm_scan({"-z", "--unpack-depth=2", deb}).out,
              "==> " + deb + "!data.tar.xz!usr/bin/tool <==\n" + plain_report());
}

TEST_F(scan_archive_test, an_xz_stream_of_many_blocks_is_unpacked_on_threads_whole) {
    // xz -T writes blocks that are unpacked on threads; the runs are the
    // member's, each block's bytes in their place, from a file or a pipe.
    if (::access("/usr/bin/xz", X_OK) != 0) GTEST_SKIP() << "no xz";
    const std::string tar = file(
        "t.tar", pack(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, {{"a", code}, {"b", code}}));
    const process_result xz =
        run_process("/bin/sh", {"-c", "xz -T4 --block-size=100000 -k -c \"$0\" > \"$0.xz\"", tar});
    ASSERT_EQ(xz.exit_status, 0) << xz.err;
    const std::string report = plain_report();
    const std::string both =
        "==> " + tar + ".xz!a <==\n" + report + "\n==> " + tar + ".xz!b <==\n" + report;
    const process_result r = vm_scan({"-z", tar + ".xz"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, both);
    // Cut short: told, what came before reported.
    const fs::path whole = tar + ".xz";
    fs::resize_file(whole, fs::file_size(whole) - 1000);
    const process_result cut = vm_scan({"-z", whole.string()});
    EXPECT_EQ(cut.exit_status, 1);
    EXPECT_TRUE(cut.err.starts_with("vm_scan: " + tar + ".xz")) << cut.err;
    EXPECT_TRUE(cut.out.starts_with("==> " + tar + ".xz!a <==\n" + report)) << cut.out;
}

TEST_F(scan_archive_test, extracts_are_named_by_the_members_path_and_never_leave_their_directory) {
    const std::string tar =
        file("evil.tar", pack(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP,
                              {{"../../escape", code}, {"/abs/path", code}, {"a%2fb/c", code}}));
    const fs::path out = dir / "out";
    const process_result r = vm_scan({"-z", "--extract", out.string(), tar});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().parent_path() != dir) {
            EXPECT_EQ(e.path().parent_path(), out) << e.path();
            names.push_back(e.path().filename().string());
        }
    const std::size_t runs = lines_of(plain_report()).size();
    EXPECT_EQ(names.size(), 3 * runs);
    const std::string first = lines_of(plain_report())[0].substr(2, 8);  // its offset
    for (const char* member : {"..%2f..%2fescape", "abs%2fpath", "a%252fb%2fc"}) {
        const fs::path extract = out / ("evil.tar!" + std::string(member) + "-" + first + ".vm");
        ASSERT_TRUE(fs::exists(extract)) << extract;
        std::ifstream in(extract, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes, code.substr(std::stoull(first, nullptr, 16), bytes.size()));
    }
}

TEST_F(scan_archive_test, a_decompression_bomb_is_refused_before_it_is_unpacked) {
    // 300 MiB of one byte: bzip2 makes it some hundreds of bytes.
    const std::string bomb = pack(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_BZIP2,
                                  {{"x", std::string(std::size_t{300} << 20, 'A')}});
    ASSERT_LT(bomb.size(), 100000u);
    const std::string why =
        "refused: unpacks to more than 1000 times the bytes read of the input, past 64 MiB (a "
        "decompression bomb?)\n";
    const process_result alone = vm_scan({"-z", file("bomb.bz2", bomb)});
    EXPECT_EQ(alone.exit_status, 1);
    EXPECT_EQ(alone.err, "vm_scan: " + (dir / "bomb.bz2").string() + ": " + why);
    // Within an archive: the member named, and the input ends there (the
    // limit is of the whole input: a bomb after megabytes of others would
    // pass, unpacked no further than 1000 times those).
    const std::string tar = file("t.tar", pack(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE,
                                               {{"b.bz2", bomb}, {"after", code}}));
    const process_result inside = vm_scan({"-z", tar});
    EXPECT_EQ(inside.exit_status, 1);
    EXPECT_EQ(inside.err, "vm_scan: " + tar + "!b.bz2: " + why);
    EXPECT_EQ(inside.out, "");
    // As it is, without -z, nothing is unpacked.
    EXPECT_EQ(vm_scan({tar}).exit_status, 0);
}

TEST_F(scan_archive_test, a_broken_member_is_told_and_what_was_read_before_it_reported) {
    const std::string inner = pack(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ, {{"more", code}});
    // The second member is an xz stream cut short; the third is whole.
    const std::string tar = file(
        "t.tar",
        pack(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE,
             {{"code", code}, {"cut.tar.xz", inner.substr(0, inner.size() / 2)}, {"last", code}}));
    const process_result r = vm_scan({"-z", tar});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with("vm_scan: " + tar + "!cut.tar.xz")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string report = plain_report();
    EXPECT_TRUE(r.out.starts_with("==> " + tar + "!code <==\n" + report)) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n==> " + tar + "!last <==\n" + report)) << r.out;
    // The input cut short itself.
    const std::string cut = file("cut.tar.xz", inner.substr(0, inner.size() - 100));
    const process_result c = vm_scan({"-z", cut});
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_TRUE(c.err.starts_with("vm_scan: " + cut)) << c.err;
}

TEST(scan_archive_options, misuse_is_refused) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-z", "--map=m.svg", "x"},
                                               {"-z", "--unpack-depth=0", "x"},
                                               {"-z", "--unpack-depth=65", "x"},
                                               {"-z", "--unpack-depth=x", "x"}}) {
        const process_result r = vm_scan(args);
        EXPECT_EQ(r.exit_status, 2) << args[1];
        EXPECT_TRUE(r.err.starts_with("vm_scan: ")) << r.err;
    }
}

}  // namespace

namespace {

// Real archives of this machine's: a static library (GNU ar with its symbol
// table, which a compression known by no magic number was once taken from)
// reads with no message.
TEST(scan_archive_real, a_static_library_reads_whole_without_a_message) {
    const std::string library = "/usr/lib/x86_64-linux-gnu/libBrokenLocale.a";  // libc6-dev
    if (!fs::exists(library)) GTEST_SKIP() << "no " << library;
    const process_result r = vm_scan({"-z", "--json", library});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
