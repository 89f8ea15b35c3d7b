// vm_scan on ELF inputs: each run's virtual address and the section or
// segment holding it, in text and JSON and on the map; a damaged or hostile
// ELF header is a note, and the file is still scanned by offset.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include "process.h"
#include "scan_corpus.h"
#include "scratch_dir.h"

namespace {

process_result vm_scan(const std::vector<std::string>& args) {
    return run_process(VM_SCAN_PATH, args, {});
}

// Copies the value in the host's own byte order, so the image comes out little-endian on a
// little-endian host. memcpy lets the offset be unaligned. The string must already reach at +
// sizeof value, since nothing here grows it.
template <typename T>
void put(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A 64-bit little-endian ELF file around 1 MiB of random bytes with code
// planted, the bytes at file offset 0x1000: the first half in a PT_LOAD
// segment and its section .text, the next quarter in a PT_LOAD segment
// without a section, the rest in the non-allocated section .comment.
constexpr std::uint64_t body = 0x1000, body_size = 0x100000;
// With body at 0x1000, text_end is 0x81000 and high_end is 0xc1000; the body itself ends at
// 0x101000.
constexpr std::uint64_t text_end = body + 0x80000, high_end = text_end + 0x40000;
// One address fits in 32 bits and the other does not, so both widths of printed address are met.
constexpr std::uint64_t text_address = 0x401000, high_address = 0x7f1234500000;
// The program headers follow the 64-byte ELF header directly. The 0x40 bytes between the body's
// end and shoff hold the section names, 26 bytes with the final null, so a longer names table must
// still fit there.
constexpr std::uint64_t phoff = 64, shoff = body + body_size + 0x40;
constexpr char names[] = "\0.text\0.comment\0.shstrtab";

struct elf_case {
    std::string bytes, dump;  // the ELF file, and its body alone
};

// Lays the image out at fixed offsets: header, program headers, body at 0x1000, names, section
// headers. The seed is a constant, so the tests get the same bytes on each call.
elf_case make_elf() {
    const scan_corpus::bytes host = scan_corpus::planted_random(body_size, 11, 16, 16, 40);
    elf_case e;
    e.dump.assign(host.begin(), host.end());
    std::string& f = e.bytes;
    // Sized up to the end of the four 64-byte section headers, 0x101140 bytes. The zero fill also
    // serves as section header 0, which must be null, and as the value of the fields not set
    // below.
    f.assign(shoff + 4 * 64, '\0');
    f.replace(body, body_size, e.dump);
    // The literal is split because a hex escape takes as many hex digits as follow: the E of ELF
    // would be read as part of \x7f.
    f.replace(0, 4,
              "\x7f"
              "ELF");
    f[4] = 2, f[5] = 1, f[6] = 1;   // 64-bit, little-endian, version 1
    put<std::uint16_t>(f, 16, 2);   // ET_EXEC
    put<std::uint16_t>(f, 18, 62);  // EM_X86_64
    put<std::uint32_t>(f, 20, 1);
    put<std::uint64_t>(f, 32, phoff);
    put<std::uint64_t>(f, 40, shoff);
    put<std::uint16_t>(f, 52, 64);
    // The first 56 is the size of a program header, the second the file offset of their count.
    put<std::uint16_t>(f, 54, 56), put<std::uint16_t>(f, 56, 3);  // 3 program headers
    put<std::uint16_t>(f, 58, 64), put<std::uint16_t>(f, 60, 4);  // 4 section headers
    put<std::uint16_t>(f, 62, 3);                                 // .shstrtab
    // Writes the 56-byte program header i; the third, at 176, ends at 232, well before the body.
    // The virtual and physical addresses are equal, as are the sizes in file and memory, so a
    // segment has no zero-filled tail.
    auto segment = [&](int i, std::uint32_t type, std::uint64_t offset, std::uint64_t size,
                       std::uint64_t address) {
        const std::size_t at = phoff + 56 * i;
        put<std::uint32_t>(f, at, type);
        put<std::uint64_t>(f, at + 8, offset);
        put<std::uint64_t>(f, at + 16, address);
        put<std::uint64_t>(f, at + 24, address);
        put<std::uint64_t>(f, at + 32, size);
        put<std::uint64_t>(f, at + 40, size);
    };
    // It covers the whole body at address 0, so a reader that took it for a mapping would give
    // wrong addresses. It also takes index 0, which makes the loaded segments 1 and 2, the numbers
    // the tests expect.
    segment(0, 4, body, body_size, 0);  // PT_NOTE: maps nothing
    segment(1, 1, body, text_end - body, text_address);
    segment(2, 1, text_end, high_end - text_end, high_address);
    const std::uint64_t names_at = body + body_size;
    f.replace(names_at, sizeof names, names, sizeof names);
    // Writes the 64-byte section header i. Flags, links and alignment stay zero, for .text as
    // well.
    auto section = [&](int i, std::uint32_t name, std::uint32_t type, std::uint64_t address,
                       std::uint64_t offset, std::uint64_t size) {
        const std::size_t at = shoff + 64 * i;
        put<std::uint32_t>(f, at, name);
        put<std::uint32_t>(f, at + 4, type);
        put<std::uint64_t>(f, at + 16, address);
        put<std::uint64_t>(f, at + 24, offset);
        put<std::uint64_t>(f, at + 32, size);
    };
    section(1, 1, 1, text_address, body, text_end - body);
    section(2, 7, 1, 0, high_end, body + body_size - high_end);
    // Index 3 must agree with the names' index put at offset 62 of the ELF header.
    section(3, 16, 3, 0, names_at, sizeof names);
    return e;
}

// Where the file's offset `offset` is, as vm_scan writes it after a run.
std::string place_of(std::uint64_t offset) {
    char text[64];
    // Ranges are half-open, so offset 0x81000 already belongs to segment 2. Offset 0x1010 gives
    // 0x00401010 and .text; 0x81010 gives 0x00007f1234500010 and segment 2. Outside the body the
    // text is empty.
    if (offset >= body && offset < text_end)
        std::snprintf(text, sizeof text, "  0x%08llx  .text",
                      static_cast<unsigned long long>(text_address + offset - body));
    else if (offset >= text_end && offset < high_end)
        std::snprintf(text, sizeof text, "  0x%016llx  segment 2",
                      static_cast<unsigned long long>(high_address + offset - text_end));
    else if (offset >= high_end && offset < body + body_size)
        std::snprintf(text, sizeof text, "  .comment");
    else
        text[0] = '\0';
    return text;
}

// Gives each test the ELF file on disk, its image in memory to alter, and a twin that differs in
// its first byte. The twin's report is the reference for what offsets alone look like.
class VmScanElf : public scratch_dir_test {
  protected:
    void SetUp() override {
        // The base's setup comes first, as file() below writes into the scratch directory.
        scratch_dir_test::SetUp();
        e = make_elf();
        path = file("program", e.bytes);
        // The same bytes, not an ELF file: the runs' offsets alone.
        std::string plain = e.bytes;
        // Spoils the magic number without changing the size, so runs in the body keep their
        // offsets.
        plain[0] = 'X';
        plain_path = file("plain", plain);
    }
    elf_case e;
    std::string path, plain_path;
};

TEST_F(VmScanElf, EachRunIsGivenItsAddressAndSectionOrSegment) {
    const auto elf = vm_scan({path});
    const auto plain = vm_scan({plain_path});
    ASSERT_EQ(elf.exit_status, 0) << elf.err;
    EXPECT_EQ(elf.err, "");
    const auto lines = lines_of(elf.out), plain_lines = lines_of(plain.out);
    ASSERT_EQ(lines.size(), plain_lines.size());
    // Equal counts would also hold for two empty reports; this makes sure there is something to
    // compare.
    ASSERT_GE(lines.size(), 8u);
    bool in_text = false, in_segment = false, in_comment = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Skips the 0x and takes up to 16 characters; stoull stops at the first that is no hex
        // digit, so a shorter offset reads correctly too.
        const std::uint64_t offset = std::stoull(plain_lines[i].substr(2, 16), nullptr, 16);
        EXPECT_EQ(lines[i], plain_lines[i] + place_of(offset));
        in_text |= offset < text_end;
        in_segment |= offset >= text_end && offset < high_end;
        in_comment |= offset >= high_end;
    }
    // Without a run in each of the three regions, a branch of place_of would go untested and the
    // loop would still pass.
    EXPECT_TRUE(in_text && in_segment && in_comment) << elf.out;
}

TEST_F(VmScanElf, JsonGivesTheAddressSectionAndSegmentKeys) {
    const auto r = vm_scan({"--json", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Groups 1, 3, 5 and 7 are the offset, address, section and segment values; 2, 4 and 6 wrap
    // the optional keys and tell whether they are present. The whole line must match, so the order
    // of the keys is checked too.
    const std::regex form(
        "\\{\"offset\":([0-9]+),.*\"native_share\":[0-9.]+(,\"address\":([0-9]+))?"
        "(,\"section\":\"([^\"]*)\")?(,\"segment\":([0-9]+))?\\}");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 8u);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const std::uint64_t offset = std::stoull(m[1]);
        if (offset < text_end) {
            // Numbers are decimal in JSON: a run at offset 4112 (0x1010) must have address 4198416
            // (0x401010). A missing address leaves the group empty, and stoull then throws, which
            // fails the test.
            EXPECT_EQ(std::stoull(m[3]), text_address + offset - body) << line;
            EXPECT_EQ(m[5], ".text") << line;
            EXPECT_EQ(m[7], "1") << line;
        } else if (offset < high_end) {
            EXPECT_EQ(std::stoull(m[3]), high_address + offset - text_end) << line;
            EXPECT_FALSE(m[4].matched) << line;
            EXPECT_EQ(m[7], "2") << line;
        } else {
            // .comment lies in no PT_LOAD segment, so neither key may appear, although the PT_NOTE
            // segment covers these bytes.
            EXPECT_FALSE(m[2].matched || m[6].matched) << line;
            EXPECT_EQ(m[5], ".comment") << line;
        }
    }
    // With --list the keys come before the lines.
    const auto listed = lines_of(vm_scan({"--json", "--list", path}).out);
    ASSERT_FALSE(listed.empty());
    // Relies on the first run lying in .text, hence segment 1, and on lines following segment
    // directly.
    EXPECT_NE(listed[0].find(",\"segment\":1,\"lines\":[\""), std::string::npos) << listed[0];
}

TEST_F(VmScanElf, TheMapDrawsTheSections) {
    const std::string map = (dir / "map.svg").string();
    const auto r = vm_scan({"--map=" + map, path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::ifstream in(map);
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These are file offsets, body to text_end, not the addresses at which .text is loaded.
    EXPECT_NE(svg.find("<title>.text: 0x1000 to 0x81000</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>.comment: "), std::string::npos);
    EXPECT_NE(svg.find(">.text</text>"), std::string::npos);
}

// The other class and byte order: a 32-bit big-endian program with one
// segment and no sections.
TEST_F(VmScanElf, A32BitBigEndianFileIsReadToo) {
    // The body keeps its offset of 0x1000 but the file ends with it, so there are no names or
    // section headers.
    std::string f(body, '\0');
    f += e.dump;
    // Writes the most significant byte first whatever the host's order, which put cannot do:
    // be(44, 1, 2) stores 00 01.
    auto be = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            f[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    };
    f.replace(0, 4,
              "\x7f"
              "ELF");
    f[4] = 1, f[5] = 2, f[6] = 1;  // 32-bit, big-endian
    be(16, 2, 2), be(18, 8, 2), be(20, 1, 4);
    be(28, 52, 4);                               // e_phoff
    be(40, 52, 2), be(42, 32, 2), be(44, 1, 2);  // e_ehsize, e_phentsize, e_phnum
    // The 32-byte program header at 52: type, file offset, virtual and physical address, then on
    // the next line the sizes in file and memory. A 32-bit header has no flags between type and
    // offset, unlike the 64-bit one.
    be(52, 1, 4), be(56, body, 4), be(60, 0x10000000, 4), be(64, 0x10000000, 4);
    be(68, body_size, 4), be(72, body_size, 4);
    const std::string program = file("program32", f);
    const auto r = vm_scan({program});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 8u);
    for (const std::string& line : lines) {
        const std::uint64_t offset = std::stoull(line.substr(2, 16), nullptr, 16);
        char place[48];
        std::snprintf(place, sizeof place, "  0x%08llx  segment 0",
                      static_cast<unsigned long long>(0x10000000 + offset - body));
        // Compares the tail of the line, since this file has no plain twin to supply the part
        // before it.
        EXPECT_EQ(line.substr(line.size() - std::strlen(place)), place) << line;
    }
}

// A header changed to lie: the file is scanned all the same, by offset,
// after a note that says what is wrong.
struct hostile_case {
    const char* what;
    // Works in place on a copy of the valid image and may also shorten it.
    std::function<void(std::string&)> change;
    // The reason expected between the parentheses of the note, word for word.
    const char* why;
};

TEST_F(VmScanElf, AHostileHeaderIsANoteAndTheFileIsScannedByOffset) {
    const hostile_case cases[] = {
        {"class", [](std::string& f) { f[4] = 3; }, "unknown ELF class 3"},
        {"byte order", [](std::string& f) { f[5] = 0; }, "unknown ELF byte order 0"},
        {"program headers far away",
         [](std::string& f) { put<std::uint64_t>(f, 32, ~std::uint64_t{0} - 8); },
         "program header table lies past the end of the file"},
        {"too many program headers", [](std::string& f) { put<std::uint16_t>(f, 56, 0xfffe); },
         "program header table lies past the end of the file"},
        {"program headers too small", [](std::string& f) { put<std::uint16_t>(f, 54, 8); },
         "program headers of 8 bytes"},
        {"section headers far away",
         [](std::string& f) { put<std::uint64_t>(f, 40, std::uint64_t{1} << 62); },
         "section header table lies past the end of the file"},
        {"section count in section 0, huge",
         [](std::string& f) {
             // A count of 0 with a section table present sends the reader to the size field of
             // section header 0 for the real count. The next line puts 2^64 - 1 there, which times
             // 64 bytes overflows 64 bits.
             put<std::uint16_t>(f, 60, 0);
             put<std::uint64_t>(f, shoff + 32, ~std::uint64_t{0});
         },
         "section header table has too many entries"},
        {"names index past the sections", [](std::string& f) { put<std::uint16_t>(f, 62, 9); },
         "the section names' index is past the section headers"},
        {"names past the end",
         [](std::string& f) { put<std::uint64_t>(f, shoff + 3 * 64 + 24, f.size() - 4); },
         "section names lies past the end of the file"},
        {"a name outside the names",
         [](std::string& f) { put<std::uint32_t>(f, shoff + 64, 4000); },
         "the name of section 1 is outside the section names"},
        {"a segment count in section 0 without sections",
         [](std::string& f) {
             // 0xffff is ELF's mark that the real segment count is in section header 0; the zero
             // table offset on the next line then says there is no such header.
             put<std::uint16_t>(f, 56, 0xffff);
             put<std::uint64_t>(f, 40, 0);
         },
         "a segment count in a section header, but no section headers"},
        {"cut in its header", [](std::string& f) { f.resize(40); }, "the ELF header is cut short"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one lie does not carry over into the next.
        std::string bytes = e.bytes;
        c.change(bytes);
        const std::string hostile = file("hostile", bytes);
        std::string plain_bytes = bytes;
        // The twin is made after the change, so both files have the same size and the same bytes
        // but for the first, even when the header was cut.
        plain_bytes[0] = 'X';
        const auto plain = vm_scan({file("hostile-plain", plain_bytes)});
        const auto r = vm_scan({hostile});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "vm_scan: " + hostile + ": not a valid ELF file (" + c.why +
                             "); runs by offset only\n");
        EXPECT_EQ(r.out, plain.out);
    }
}

// Unpadded, with the 0x prefix, as the tests pass addresses to vm_disasm's -s.
std::string hex_address(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// vm_disasm --addresses lists what the segments map, each record at its
// address, with the texts that -o gives at the file's offsets.
TEST_F(VmScanElf, VmDisasmListsBySegmentAddressAndSkipsToAnAddress) {
    // Ten characters are 0x and eight digits, enough for any offset in this file. The string goes
    // to -s as it stands.
    const std::string first = vm_scan({path}).out.substr(0, 10);  // the first run's offset
    const std::uint64_t offset = std::stoull(first, nullptr, 16);
    // The address passed below is worked out from text_address, which holds for offsets in the
    // first loaded segment.
    ASSERT_LT(offset, text_end);
    const auto by_offset = run_process(VM_DISASM_PATH, {"-o", "-s", first, "-n", "5", path}, {});
    const auto by_address = run_process(
        VM_DISASM_PATH,
        {"--addresses", "-s", hex_address(text_address + offset - body), "-n", "5", path}, {});
    ASSERT_EQ(by_address.exit_status, 0) << by_address.err;
    const auto lines = lines_of(by_address.out), offset_lines = lines_of(by_offset.out);
    ASSERT_EQ(lines.size(), offset_lines.size());
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Splits the line at its colon: the offset before it is turned into an address of at least
        // eight digits, so 0x1010 becomes 00401010, and the rest must be identical in both
        // listings.
        const std::size_t colon = offset_lines[i].find(':');
        const std::uint64_t at = std::stoull(offset_lines[i].substr(0, colon), nullptr, 16);
        char head[32];
        std::snprintf(head, sizeof head, "%08llx",
                      static_cast<unsigned long long>(text_address + at - body));
        EXPECT_EQ(lines[i], head + offset_lines[i].substr(colon)) << i;
    }

    // From the last whole record of .text's segment into the next segment:
    // the 5 bytes left of the first make no record.
    const std::uint64_t last = text_end - 32 - 5;
    // The start is offset 0x80fdb, address 0x480fdb. One 32-byte record ends at 0x480ffb, five
    // bytes short of the segment's end at 0x481000, so the second record must come from the start
    // of segment 2.
    const auto across = run_process(
        VM_DISASM_PATH,
        {"--addresses", "-a", "-s", hex_address(text_address + last - body), "-n", "2", path}, {});
    ASSERT_EQ(across.exit_status, 0) << across.err;
    const auto two = lines_of(across.out);
    ASSERT_EQ(two.size(), 2u) << across.out;
    EXPECT_EQ(two[0].substr(0, 10), "00480fdb: ");
    // Ties the literal above to the constants, so a changed layout shows up here as well.
    EXPECT_EQ(text_address + last - body, 0x480fdbu);
    EXPECT_EQ(two[1].substr(0, 14), "7f1234500000: ");
}

// Address 0x10 is within the PT_NOTE segment, which starts at 0, so the first case also shows that
// segments of other types do not count as mapped.
TEST_F(VmScanElf, VmDisasmByAddressRefusesWhatHasNoAddresses) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--addresses", "-s", "0x10", path},
         1,
         "vm_disasm: " + path + ": no PT_LOAD segment maps address 0x00000010\n"},
        {{"--addresses", plain_path},
         1,
         "vm_disasm: " + plain_path + ": not an ELF file: it has no addresses\n"},
        {{"--addresses", "--json", path},
         2,
         "vm_disasm: --addresses: not with --json, whose records have their offsets\n"},
        {{"--addresses", "-x", "00"},
         2,
         "vm_disasm: --addresses: needs an ELF file, not -x's records\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_process(VM_DISASM_PATH, c.args, {});
        EXPECT_EQ(r.exit_status, c.status) << c.args[1];
        // Compares as many characters as are expected, so further text after the message is
        // allowed.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[1];
    }
    // The bytes piped in are the valid ELF image, so the refusal comes from the pipe and not from
    // the contents.
    const auto piped =
        run_process(VM_DISASM_PATH, {"--addresses", "-"}, {stdin_mode::text, e.bytes});
    EXPECT_EQ(piped.exit_status, 1);
    EXPECT_NE(piped.err.find("not a pipe"), std::string::npos) << piped.err;
    // A hostile header is refused by --addresses: there are no addresses to trust.
    std::string bytes = e.bytes;
    // The table's offset becomes 2^64 - 9; adding its 168 bytes wraps round to 159, so a plain sum
    // would seem to lie inside the file.
    put<std::uint64_t>(bytes, 32, ~std::uint64_t{0} - 8);
    const std::string hostile = file("hostile", bytes);
    const auto r = run_process(VM_DISASM_PATH, {"--addresses", hostile}, {});
    // vm_scan takes the same header with a note and status 0, as it can fall back on offsets.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_disasm: " + hostile +
                         ": not a valid ELF file (program header table lies past the end of the "
                         "file)\n");
}

TEST_F(VmScanElf, APipeIsScannedByOffset) {
    // A pipe's bytes go by once: no layout to read first.
    const auto r = run_process(VM_SCAN_PATH, {"-"}, {stdin_mode::text, e.bytes});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The piped bytes still have the ELF magic number, yet the report must equal that of the twin
    // without it.
    EXPECT_EQ(r.out, vm_scan({plain_path}).out);
}

}  // namespace
