// The library built against a table of its own (rows.h), with rows that the
// fast paths and the assembler's templates cannot all take: every build of
// the listing must give the reference's text for every row, and the
// assembler must read every text back, so that a maintainer may add any row
// that the row formatter can print.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <vm_listing/assembler.h>
#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include "fast/builds.h"
#include "reference/row_formatter.h"

namespace {

using image = std::array<std::uint8_t, vm_instruction_size>;

static_assert(vm_operation_count == 42, "built with the wider table");

std::string reference_text(const image& record) {
    char line[128];  // the row formatter's buffer rule
    return std::string(line, vm_listing_detail::format_by_row(record.data(), line));
}

// Every operation number with named registers and with unnamed ones, native
// code, then random records.
std::vector<image> records() {
    std::vector<image> out;
    std::mt19937 random(41);
    auto any = [&] {
        image r;
        for (auto& b : r)
            b = static_cast<std::uint8_t>(random());
        return r;
    };
    for (unsigned opcode = 0; opcode < 48; ++opcode)
        for (int k = 0; k < 12; ++k) {
            image r = any();
            r[offsetof(vm_instruction, kind)] = k == 11 ? vm_kind_native : 0;
            r[offsetof(vm_instruction, opcode)] = static_cast<std::uint8_t>(opcode);
            r[offsetof(vm_instruction, value1)] = static_cast<std::uint8_t>(k);
            if (k < 8)
                r[offsetof(vm_instruction, reg1)] %= 8, r[offsetof(vm_instruction, reg2)] %= 8;
            out.push_back(r);
        }
    for (int i = 0; i < 5000; ++i)
        out.push_back(any());
    return out;
}

TEST(WiderTable, EveryBuildListsEveryRowAsTheReference) {
    const std::vector<image> all = records();
    std::string expected;
    for (const image& r : all) {
        const std::string text = reference_text(r);
        char line[vm_listing_line_size];
        ASSERT_EQ(std::string(line, format_vm_record(r.data(), line, sizeof line)), text);
        expected += text;
    }
    std::vector<char> out(all.size() * vm_listing_max_length + 1);
    for (std::size_t b = 0; b < vm_listing_detail::bulk_build_count; ++b) {
        const auto& build = vm_listing_detail::bulk_builds[b];
        if (!build.runs_here()) continue;
        const vm_records_listed listed =
            build.list(all.front().data(), all.size(), out.data(), out.size(), nullptr);
        EXPECT_EQ(listed.records, all.size()) << build.name;
        EXPECT_TRUE(std::string(out.data(), listed.length) == expected) << build.name;
    }
}

TEST(WiderTable, TheAssemblerReadsEveryTextBackAndTheLowestRowWins) {
    for (const image& r : records()) {
        const std::string text = reference_text(r);
        if (text.empty()) continue;
        image made{};
        const vm_assembly_error e = assemble_vm_line(text.data(), text.size(), made.data());
        ASSERT_EQ(e.column, 0u) << text << e.expected;
        EXPECT_EQ(reference_text(made), text);
        // With the bytes column before it: the record exactly.
        std::string line(vm_line_pieces::bytes_column_length, ' ');
        std::size_t at = 0;
        for (std::size_t i = 0, g = 0; i < vm_instruction_size; ++i) {
            line[at++] = vm_line_pieces::hex_digits[r[i] >> 4];
            line[at++] = vm_line_pieces::hex_digits[r[i] & 15];
            if (i + 1 == vm_line_pieces::byte_group_ends[g]) ++at, ++g;
        }
        line += text;
        image exact{};
        ASSERT_EQ(assemble_vm_line(line.data(), line.size(), exact.data()).column, 0u) << line;
        EXPECT_EQ(exact, r) << line;
    }
    const struct {
        const char* text;
        unsigned opcode;
    } cases[] = {{"and eax,ebx", 36},     {"adc eax,ebx", 37},
                 {"add eax,ebx", 29},     {"mov dword ptr [esi+0x10],0x20", 38},
                 {"ecx+=0x00000001", 39}, {"vm_pushimm 0x1,0x2,edi", 41}};
    for (const auto& c : cases) {
        image made{};
        ASSERT_EQ(assemble_vm_line(c.text, std::strlen(c.text), made.data()).column, 0u) << c.text;
        EXPECT_EQ(made[offsetof(vm_instruction, opcode)], c.opcode) << c.text;
    }
    image made{};
    const vm_assembly_error e = assemble_vm_line("(no text: operation 41)", 23, made.data());
    EXPECT_STREQ(e.expected, "an operation without text (2, 14, 40, 42 to 255)");
}

}  // namespace
