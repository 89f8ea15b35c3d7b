/*
 * Checks how 32-byte VM records become text, first one record at a time and then in bulk. Single
 * records, built by make_record or read from raw bytes, go through listing_of and are held to
 * literal strings and to a printf rendering of the operation table. That one-record text then
 * becomes the expected result for the bulk builds, the listing with offsets and the small-buffer
 * loops, which share the seeded records of mixed_images. Canary bytes behind the buffers show
 * writes past the given size. The tests that change the environment or standard output put them
 * back before they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vm_listing/listing.h>
#include "fast/builds.h"
#include "record_helpers.h"
#include "reference/row_formatter.h"

namespace {

// The public calls as a build: the plain one, or with the lines' lengths.
vm_records_listed format_vm_records_as_build(const std::uint8_t* images, std::size_t count,
                                             char* out, std::size_t size,
                                             std::uint8_t* lengths) noexcept {
    // Gives the public calls the signature of a build's list function, so that the same loop can
    // drive them. A null lengths picks the plain call.
    return lengths == nullptr ? format_vm_records(images, count, out, size)
                              : format_vm_records_lines(images, count, out, size, lengths);
}

// ---- The record's byte image ----------------------------------------------

// The sample record, byte by byte, as the program holds it.
constexpr std::array<std::uint8_t, 32> sample_bytes = {
    0x66, 0x3d, 0xa3, 0x88, 0x48, 0xb6, 0x21, 0xbe, 0xcd, 0x0c, 0x5c, 0x8d, 0x54, 0x12, 0x65, 0x90,
    0x00, 0x10, 0x00, 0x00, 0x0d, 0x8b, 0x2c, 0x65, 0xe0, 0x58, 0xcc, 0xe4, 0xb5, 0x01, 0x85, 0x2f};

TEST(RecordImage, FieldsAreReadLittleEndianAtTheirOffsets) {
    // Byte 17 is 0x10, hence opcode 16. Bytes 19 to 22 are 00 0d 8b 2c, lowest first, hence
    // 0x2c8b0d00.
    const vm_instruction insn = vm_instruction_from_bytes(sample_bytes.data());
    EXPECT_EQ(insn.kind, 0);
    EXPECT_EQ(insn.opcode, 16);
    EXPECT_EQ(insn.reg1, 0);
    EXPECT_EQ(vm_value1(insn), 0x2c8b0d00u);  // bytes 19..22, an odd offset
    EXPECT_EQ(insn.reg2, 101);
    EXPECT_EQ(vm_value2(insn), 0xe4cc58e0u);
    // reg2 is 101, which names no register, yet the line shows no trace of it because this row
    // does not print that slot.
    EXPECT_EQ(listing_of(insn), "mov eax,[0x2c8b0d00]\n");
}

TEST(RecordImage, ARecordAtAnOddAddressListsTheSame) {
    // The alignment makes the buffer's start even, so the record one byte in is certain to lie at
    // an odd address.
    alignas(8) std::uint8_t buffer[1 + 32];
    std::memcpy(buffer + 1, sample_bytes.data(), 32);
    EXPECT_EQ(listing_of(vm_instruction_from_bytes(buffer + 1)), "mov eax,[0x2c8b0d00]\n");
}

TEST(RecordImage, StoreAndLoadAreInverseAndByteOrdered) {
    vm_instruction insn{};
    vm_store_le32(insn.value2, 0x01020304u);
    // The lowest byte comes first whatever the processor's own order. Checking single bytes
    // matters, as a store and a load that were both reversed would still agree with each other.
    EXPECT_EQ(insn.value2[0], 0x04);
    EXPECT_EQ(insn.value2[3], 0x01);
    EXPECT_EQ(vm_value2(insn), 0x01020304u);
}

// ---- The operation table, grouped by operand shape ------------------------

// Every case lists the same record: reg1 ebx, value1 0x12345678,
// reg2 esi, value2 0x9abcdef0; so each line also shows which slot it read.
struct table_case {
    int opcode;
    const char* text;
};

// GoogleTest finds this overload by the argument's namespace and uses it to describe a failing
// case; otherwise it would dump the struct's bytes.
void PrintTo(const table_case& c, std::ostream* os) {
    *os << "opcode " << c.opcode;
}

// Holds nothing itself. It ties the one test body below to the lists of cases, which are split by
// operand shape only to keep them readable.
class OperationTable : public testing::TestWithParam<table_case> {};

TEST_P(OperationTable, ListsTheRowWithItsFields) {
    // The cast is needed because an int that is not a constant may not narrow inside braces.
    const vm_instruction insn = make_record({.kind = 0,
                                             .opcode = static_cast<std::uint8_t>(GetParam().opcode),
                                             .reg1 = 3,
                                             .value1 = 0x12345678,
                                             .reg2 = 6,
                                             .value2 = 0x9abcdef0});
    EXPECT_EQ(listing_of(insn), GetParam().text);
}

// Together the lists cover opcodes 0 to 35 except 2, 13 and 14. Of those, 2 and 14 print nothing
// and 13 is native code, so they have tests of their own.
INSTANTIATE_TEST_SUITE_P(FixedText, OperationTable,
                         testing::Values(table_case{0, "nop\n"}, table_case{1, "nop\n"},
                                         table_case{5, "vm_movdata_mem_to_stack\n"},
                                         table_case{7, "vm_popad\n"}, table_case{8, "vm_pushad\n"},
                                         table_case{9, "vm_movdata_stack_to_mem\n"},
                                         table_case{10, "add vm_esp,4\n"},
                                         table_case{11, "vm_pushfd\n"},
                                         table_case{12, "vm_popfd\n"}, table_case{24, "cpuid\n"},
                                         table_case{27, "int3\n"}));

INSTANTIATE_TEST_SUITE_P(OneOperand, OperationTable,
                         testing::Values(table_case{3, "vm_push 0x12345678\n"},
                                         table_case{4, "vm_push ebx\n"},
                                         table_case{6, "vm_pop ebx\n"},
                                         table_case{25, "idiv ebx\n"},
                                         table_case{26, "imul ebx\n"}));

// The brackets alone tell a value from an address: 15 moves the number itself, 16 what is stored
// there.
INSTANTIATE_TEST_SUITE_P(RegisterAndValue, OperationTable,
                         testing::Values(table_case{15, "mov ebx,0x12345678\n"},
                                         table_case{16, "mov ebx,[0x12345678]\n"},
                                         table_case{28, "add ebx,0x12345678\n"},
                                         table_case{30, "add ebx,[0x12345678]\n"},
                                         table_case{32, "xor ebx,0x12345678\n"},
                                         table_case{34, "sub ebx,0x12345678\n"}));

// 17 and 19 print the second slot's register; 31 prints the first slot's.
INSTANTIATE_TEST_SUITE_P(MemoryThenRegister, OperationTable,
                         testing::Values(table_case{17, "mov [0x12345678],esi\n"},
                                         table_case{19, "mov [0x12345678],esi\n"},
                                         table_case{31, "add [0x12345678],ebx\n"}));

// The one row that prints both values and no register.
INSTANTIATE_TEST_SUITE_P(TwoValues, OperationTable,
                         testing::Values(table_case{18, "mov [0x12345678],0x9abcdef0\n"}));

// The first slot is printed first in each of these, whether it is the target register, as in 20,
// or the target address, as in 22.
INSTANTIATE_TEST_SUITE_P(TwoRegisters, OperationTable,
                         testing::Values(table_case{20, "mov ebx,[esi]\n"},
                                         table_case{22, "mov [ebx],esi\n"},
                                         table_case{29, "add ebx,esi\n"},
                                         table_case{33, "xor ebx,esi\n"},
                                         table_case{35, "sub ebx,esi\n"}));

// A displacement travels in the slot of its base register.
INSTANTIATE_TEST_SUITE_P(BasePlusDisplacement, OperationTable,
                         testing::Values(table_case{21, "mov ebx,[esi+0x9abcdef0]\n"},
                                         table_case{23, "mov [ebx+0x12345678],esi\n"}));

TEST(OperationTableText, EveryRegisterPrintsItsNameInBothSlots) {
    const char* names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (std::uint8_t r = 0; r < 8; ++r) {
        // r and 7 - r are never equal, so exchanged slots would show. For r = 0 the line is "add
        // eax,edi".
        const auto other = static_cast<std::uint8_t>(7 - r);
        EXPECT_EQ(listing_of(make_record({.opcode = 29, .reg1 = r, .reg2 = other})),
                  std::string("add ") + names[r] + "," + names[other] + "\n");
    }
}

TEST(OperationTableText, ValuesAreEightLowerCaseHexDigits) {
    // The cases keep leading zeros and put letters and digits at both ends of the number, where a
    // slip in padding or in digit conversion would be seen.
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0xffffffff, "vm_push 0xffffffff\n"},
                 {0, "vm_push 0x00000000\n"},
                 {0xa, "vm_push 0x0000000a\n"},
                 {0xabcdef01, "vm_push 0xabcdef01\n"},
                 {0x90000009, "vm_push 0x90000009\n"}};
    for (const auto& c : cases)
        EXPECT_EQ(listing_of(make_record({.opcode = 3, .value1 = c.value})), c.text);
}

TEST(OperationTableText, Opcode31ReadsTheFirstSlotsRegisterWhateverReg2Holds) {
    // Had the row read reg2, 0 and 7 would print another register's name, and 101 and 255 a badreg
    // token.
    for (int reg2 : {0, 7, 101, 255})
        EXPECT_EQ(
            listing_of(make_record(
                {.opcode = 31, .reg1 = 3, .value1 = 16, .reg2 = static_cast<std::uint8_t>(reg2)})),
            "add [0x00000010],ebx\n");
}

// Each row must read only the fields it prints: changing any other byte of the
// record (but kind and opcode) leaves its text alone.
TEST(OperationTableText, RowsReadOnlyTheFieldsTheyName) {
    // Takes the allowed bytes from the table's own args, then overwrites the remaining ones in
    // turn. A row whose text depends on a field missing from its args fails here.
    for (std::uint8_t opcode = 0; opcode < vm_operation_count; ++opcode) {
        // A native line is made from the count and the code bytes rather than from args, so this
        // method does not fit it.
        if (opcode == vm_opcode_native) continue;
        const vm_instruction base = make_record(
            {.opcode = opcode, .reg1 = 2, .value1 = 0x0badf00d, .reg2 = 5, .value2 = 7});
        const std::string expected = listing_of(base);
        std::set<std::size_t> read;
        for (vm_operand arg : vm_operation_table[opcode].args) {
            switch (arg) {
                case vm_operand::reg1:
                    read.insert(offsetof(vm_instruction, reg1));
                    break;
                case vm_operand::reg2:
                    read.insert(offsetof(vm_instruction, reg2));
                    break;
                case vm_operand::value1:
                    // A value takes four bytes of the record, and the set holds single byte
                    // offsets, so each of the four goes in.
                    for (int i = 0; i < 4; ++i)
                        read.insert(offsetof(vm_instruction, value1) + i);
                    break;
                case vm_operand::value2:
                    for (int i = 0; i < 4; ++i)
                        read.insert(offsetof(vm_instruction, value2) + i);
                    break;
                case vm_operand::none:
                    break;
            }
        }
        for (std::size_t at = 0; at < sizeof(vm_instruction); ++at) {
            // Kind and opcode choose the row itself, so changing them may rightly change the text.
            if (at == offsetof(vm_instruction, kind) || at == offsetof(vm_instruction, opcode) ||
                read.count(at) != 0)
                continue;
            // A byte can equal at most one of these three, so at least two of the tries really
            // change it. In a register slot 0x65 and 0xff would also print as badreg tokens.
            for (std::uint8_t junk : {0x00, 0x65, 0xff}) {
                vm_instruction changed = base;
                reinterpret_cast<std::uint8_t*>(&changed)[at] = junk;
                EXPECT_EQ(listing_of(changed), expected)
                    << "opcode " << int(opcode) << " byte " << at;
            }
        }
    }
}

// ---- Native-code records --------------------------------------------------

vm_instruction native_record(std::uint8_t kind, std::uint8_t opcode, std::uint32_t count) {
    vm_instruction insn = make_record({.kind = kind, .opcode = opcode, .value1 = count});
    for (std::uint8_t i = 0; i < 16; ++i)
        insn.x86_code[i] = static_cast<std::uint8_t>(0xf0 + i);
    // 8b c0 is mov eax,eax and 90 is nop, so a count of 3 covers two whole instructions.
    insn.x86_code[0] = 0x8b;
    insn.x86_code[1] = 0xc0;
    insn.x86_code[2] = 0x90;
    return insn;
}

constexpr const char* all_sixteen =
    "here x86 codes:0x8b 0xc0 0x90 0xf3 0xf4 0xf5 0xf6 0xf7 0xf8 0xf9 0xfa 0xfb 0xfc 0xfd 0xfe "
    "0xff \n";

// The count is read as signed, so a set top bit means no bytes. Each byte brings its own space
// after it; with no bytes the line ends right after the colon.
TEST(NativeCode, ListsCountBytesWithASpaceBeforeTheLineEnd) {
    const struct {
        std::uint32_t count;
        const char* text;
    } cases[] = {
        {3, "here x86 codes:0x8b 0xc0 0x90 \n"},
        {1, "here x86 codes:0x8b \n"},
        {0, "here x86 codes:\n"},
        {0xffffffff, "here x86 codes:\n"},  // -1
        {0x80000000, "here x86 codes:\n"},  // the most negative count
        {16, all_sixteen},
        {17, all_sixteen},  // never past the 16 code bytes
        {0x7fffffff, all_sixteen},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing_of(native_record(vm_kind_native, 0, c.count)), c.text) << c.count;
}

TEST(NativeCode, KindFourIsNativeWhateverTheOpcode) {
    // Under another kind these opcodes would give a nop, a mov or no text at all, so the same
    // native line for each shows that the opcode is ignored.
    for (int opcode : {0, 2, 13, 14, 16, 36, 255})
        EXPECT_EQ(listing_of(native_record(vm_kind_native, static_cast<std::uint8_t>(opcode), 3)),
                  "here x86 codes:0x8b 0xc0 0x90 \n")
            << opcode;
}

TEST(NativeCode, Opcode13IsNativeForAnyOtherKind) {
    for (int kind : {0, 1, 3, 5, 255})
        EXPECT_EQ(listing_of(native_record(static_cast<std::uint8_t>(kind), 13, 3)),
                  "here x86 codes:0x8b 0xc0 0x90 \n")
            << kind;
}

TEST(NativeCode, OnlyKindFourOverridesTheOpcode) {
    // 5 and 0x84 share a set bit with 4, so a test of that bit instead of the whole byte would
    // take them for native.
    for (int kind : {0, 3, 5, 0x84, 255})
        EXPECT_EQ(listing_of(make_record(
                      {.kind = static_cast<std::uint8_t>(kind), .opcode = 16, .value1 = 1})),
                  "mov eax,[0x00000001]\n");
}

TEST(NativeCode, LengthHelperHoldsTheCountToTheCodeBytes) {
    // As a signed number the first count is -1 and gives 0, 9 stays as it is, and 1000 is cut to
    // the 16 bytes a record has.
    EXPECT_EQ(vm_native_code_length(native_record(4, 0, 0xffffffff)), 0u);
    EXPECT_EQ(vm_native_code_length(native_record(4, 0, 9)), 9u);
    EXPECT_EQ(vm_native_code_length(native_record(4, 0, 1000)), 16u);
}

// ---- Operations without text ----------------------------------------------

TEST(SilentOperations, PrintNothingAtAll) {
    // 2 and 14 are rows without text, and the numbers from 36 up print nothing either. The result
    // has no line end, so such a record leaves no blank line in a listing.
    for (int opcode : {2, 14, 36, 37, 100, 254, 255})
        EXPECT_EQ(listing_of(make_record({.opcode = static_cast<std::uint8_t>(opcode)})), "")
            << opcode;
}

// ---- Register indices without a name --------------------------------------

TEST(BadRegisters, PrintAVisibleTokenWithTheIndex) {
    // The cases put bad indices in the first slot, the second and both, alone and as the base of
    // an address. Row 21 with 255 and 200 must show each index in its own place.
    const struct {
        record_fields fields;
        const char* text;
    } cases[] = {
        {{.opcode = 25, .reg1 = 8}, "idiv badreg8\n"},
        {{.opcode = 4, .reg1 = 99}, "vm_push badreg99\n"},
        {{.opcode = 17, .value1 = 1, .reg2 = 101}, "mov [0x00000001],badreg101\n"},
        {{.opcode = 21, .reg1 = 255, .reg2 = 200, .value2 = 0xffffffff},
         "mov badreg255,[badreg200+0xffffffff]\n"},
        {{.opcode = 23, .reg1 = 10, .value1 = 4, .reg2 = 0}, "mov [badreg10+0x00000004],eax\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing_of(make_record(c.fields)), c.text);
}

TEST(BadRegisters, EveryIndexGivesOneDistinctTokenThatNamesNoRegister) {
    // Names of 8, 16, 32 and 64 bit registers and segments, so that a token cannot be mistaken for
    // any of them.
    const std::set<std::string> x86_names = {
        "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "ax",  "cx",  "dx",  "bx",
        "sp",  "bp",  "si",  "di",  "al",  "cl",  "dl",  "bl",  "ah",  "ch",  "dh",  "bh",
        "rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "eip", "rip", "cs",  "ds",
        "es",  "fs",  "gs",  "ss",  "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    std::set<std::string> seen;
    // Indices 0 to 7 have names, so the tokens begin at 8.
    for (int index = 8; index < 256; ++index) {
        const auto insn = make_record({.opcode = 26, .reg1 = static_cast<std::uint8_t>(index)});
        const std::string line = listing_of(insn);
        ASSERT_EQ(line.rfind("imul ", 0), 0u);
        // Cuts off the five characters of "imul " and the line end. "imul badreg8\n" has 13
        // characters, which leaves 7: "badreg8".
        const std::string token = line.substr(5, line.size() - 6);
        EXPECT_EQ(token, "badreg" + std::to_string(index));
        // None of the characters that separate operands may occur in a token, or a reader of the
        // line could not split it.
        EXPECT_EQ(token.find_first_of(" ,[]+"), std::string::npos);
        EXPECT_EQ(x86_names.count(token), 0u);
        // insert reports false for a token already seen, so two indices with the same text would
        // fail.
        EXPECT_TRUE(seen.insert(token).second);
        EXPECT_EQ(listing_of(insn), line);  // the same index, the same token
    }
}

// ---- Invariants over every kind class and operation number ----------------

void expect_one_line_or_nothing(const std::string& text, const std::string& context) {
    // A failed ASSERT leaves only this helper, and the caller's loop goes on with the next record.
    ASSERT_LE(text.size(), vm_listing_max_length) << context;
    if (text.empty()) return;
    EXPECT_EQ(text.back(), '\n') << context;
    // The first line end must also be the last character, which rules out a second line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << context;
    for (char c : text.substr(0, text.size() - 1))
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << context << " has byte " << int(c);
}

// Goes through 5 kinds, 256 opcodes, 5 registers and 8 values, 51200 records in all. The values
// sit on both sides of the count's limits: 16 and 17, 0x7fffffff and 0x80000000.
TEST(Sweep, EveryRecordIsEmptyOrOnePrintableLineWithinTheMaximum) {
    const std::uint8_t kinds[] = {0, 1, vm_kind_native, 5, 255};
    const std::uint8_t regs[] = {0, 7, 8, 101, 255};
    const std::uint32_t values[] = {0, 1, 3, 16, 17, 0x7fffffff, 0x80000000, 0xffffffff};
    std::size_t longest = 0;
    for (std::uint8_t kind : kinds)
        for (int opcode = 0; opcode < 256; ++opcode)
            for (std::uint8_t reg : regs)
                for (std::uint32_t value : values) {
                    // The second slot and value are derived from the first, so the two differ in
                    // each record: register 0 goes with 255, and 7 with 248.
                    vm_instruction insn = make_record({.kind = kind,
                                                       .opcode = static_cast<std::uint8_t>(opcode),
                                                       .reg1 = reg,
                                                       .value1 = value,
                                                       .reg2 = static_cast<std::uint8_t>(255 - reg),
                                                       .value2 = ~value});
                    // 0xff is not printable, so a code byte copied raw into the line would fail
                    // the character check.
                    std::memset(insn.x86_code, 0xff, sizeof insn.x86_code);
                    const std::string text = listing_of(insn);
                    longest = std::max(longest, text.size());
                    expect_one_line_or_nothing(
                        text, "kind " + std::to_string(kind) + " opcode " + std::to_string(opcode));
                    // The kind is looked at first: opcode 2 prints nothing under kind 0 but gives
                    // a native line under the native kind.
                    const bool silent =
                        kind != vm_kind_native && (opcode == 2 || opcode == 14 || opcode > 35);
                    EXPECT_EQ(text.empty(), silent) << int(kind) << " " << opcode;
                }
    // A full native line is the longest: 15 characters of header, 16 bytes at 5 characters each
    // and the line end, 96 in all.
    EXPECT_EQ(longest, vm_listing_max_length);  // the maximum is reached, not just a bound
}

// The decoded view is what the assembler, the scanner and vm_disasm's forms
// go by; it must say what the listing does for every record.
TEST(DecodedRecord, SaysWhatTheListingPrints) {
    constexpr std::string_view header = "here x86 codes:";
    // The int{} gives the braced list a single element type, without which the range for could not
    // deduce one.
    for (std::uint8_t kind : {0, 1, 3, int{vm_kind_native}, 5, 255})
        for (int opcode = 0; opcode < 256; ++opcode)
            for (std::uint32_t value : {0u, 1u, 9u, 16u, 17u, 0x80000000u, 0xffffffffu}) {
                const vm_instruction insn = make_record(
                    {.kind = kind, .opcode = static_cast<std::uint8_t>(opcode), .value1 = value});
                const std::string text = listing_of(insn);
                const vm_decoded_record d = vm_decode_record(insn);
                const std::string context =
                    "kind " + std::to_string(kind) + " opcode " + std::to_string(opcode);
                // The view holds the opcode that counts, not the stored byte: a record of the
                // native kind shows vm_opcode_native whatever byte 17 says.
                EXPECT_EQ(d.opcode, kind == vm_kind_native ? vm_opcode_native : opcode) << context;
                // Numbers past the table have no row. The pointer is null for them, so it must be
                // tested before use.
                EXPECT_EQ(d.row,
                          d.opcode < vm_operation_count ? &vm_operation_table[d.opcode] : nullptr)
                    << context;
                EXPECT_EQ(d.has_text, !text.empty()) << context;
                EXPECT_EQ(d.is_native, text.starts_with(header)) << context;
                // Works the count back out of the text: each code byte takes five characters after
                // the header, and one is the line end. Three bytes give 31 characters, and (31 -
                // 15 - 1) / 5 is 3.
                EXPECT_EQ(d.native_count, d.is_native ? (text.size() - header.size() - 1) / 5 : 0)
                    << context;
                // This takes the decoded opcode. With the stored one, a native record that holds
                // opcode 2 would wrongly count as silent.
                EXPECT_EQ(vm_operation_has_text(d.opcode), d.has_text) << context;
                // Read in place at any alignment, the same.
                unsigned char shifted[vm_instruction_size + 1];
                std::memcpy(shifted + 1, &insn, vm_instruction_size);
                const vm_decoded_record at_odd = vm_decode_record(shifted + 1);
                EXPECT_EQ(at_odd.native_count, d.native_count) << context;
                EXPECT_EQ(at_odd.has_text, d.has_text) << context;
            }
}

// ---- The fast paths against printf ----------------------------------------

// The listing of a record with named registers, as printf renders the row.
std::string printf_listing(const vm_instruction& insn) {
    const std::uint8_t opcode = vm_effective_opcode(insn);
    // Numbers past the table are turned away before the table is indexed.
    if (opcode >= vm_operation_count) return "";
    const vm_operation_row& row = vm_operation_table[opcode];
    if (row.kind == vm_row_kind::silent) return "";
    char text[256];
    // The native row has no fixed number of operands, so its line is built byte by byte.
    if (row.kind == vm_row_kind::native) {
        std::string line = "here x86 codes:";
        for (std::size_t i = 0; i < vm_native_code_length(insn); ++i) {
            std::snprintf(text, sizeof text, "0x%02x ", insn.x86_code[i]);
            line += text;
        }
        return line + "\n";
    }
    // Every conversion is passed as a string, so that one call fits every row.
    std::string format = row.format, args[3];
    // Turns each "%08x" into "%s", as the values arrive already converted. The new text does not
    // contain the pattern, so the search moves on and ends.
    for (std::size_t at; (at = format.find("%08x")) != std::string::npos;)
        format.replace(at, 4, "%s");
    for (int i = 0; i < 3; ++i) {
        // Room for eight digits and the NUL. The assignment to args copies the text, as this array
        // is gone after each turn of the loop.
        char value[16];
        switch (row.args[i]) {
            case vm_operand::reg1:
                args[i] = reg_names[insn.reg1];
                break;
            case vm_operand::reg2:
                args[i] = reg_names[insn.reg2];
                break;
            case vm_operand::value1:
                std::snprintf(value, sizeof value, "%08x", vm_value1(insn));
                args[i] = value;
                break;
            case vm_operand::value2:
                std::snprintf(value, sizeof value, "%08x", vm_value2(insn));
                args[i] = value;
                break;
            case vm_operand::none:
                break;
        }
    }
    // Three arguments are passed even when the row has fewer conversions; printf evaluates the
    // surplus ones and ignores them.
    std::snprintf(text, sizeof text, format.c_str(), args[0].c_str(), args[1].c_str(),
                  args[2].c_str());
    return text;
}

TEST(FastPaths, RandomRecordsListAsPrintfRendersTheTable) {
    // A fixed seed, so a record number in a failure message leads to the same record on the next
    // run.
    std::mt19937 random(7);
    for (int n = 0; n < 200000; ++n) {
        std::uint8_t image[32];
        for (auto& b : image)
            b = static_cast<std::uint8_t>(random());
        // The remainder keeps most records on the rows 0 to 35, while 36 to 39 still test numbers
        // without one.
        image[offsetof(vm_instruction, opcode)] %= 40;
        // printf_listing looks both registers up by index, so they have to stay below 8 here.
        image[offsetof(vm_instruction, reg1)] %= 8;
        image[offsetof(vm_instruction, reg2)] %= 8;
        // A random 32-bit count is nearly always negative or far above 16, so these records show
        // mostly no code bytes or all sixteen. mixed_images sets the counts in between.
        if (n % 4 == 0) image[offsetof(vm_instruction, kind)] = vm_kind_native;
        const vm_instruction insn = vm_instruction_from_bytes(image);
        const std::string expected = printf_listing(insn);
        ASSERT_EQ(listing_of(insn), expected) << "record " << n;
        char line[128];  // the row formatter's buffer rule
        // Arguments are evaluated before the constructor runs, so line is filled and its length
        // known when the string copies from it. Only that length is compared; no ending NUL is
        // needed.
        ASSERT_EQ(std::string(line, vm_listing_detail::format_by_row(image, line)), expected)
            << "record " << n;
    }
}

// Every build of the bulk loop that this library holds, as it compiled it.
std::vector<vm_listing_detail::bulk_build> builds_that_run_here() {
    std::vector<vm_listing_detail::bulk_build> builds;
    for (std::size_t i = 0; i < vm_listing_detail::bulk_build_count; ++i)
        if (vm_listing_detail::bulk_builds[i].runs_here())
            builds.push_back(vm_listing_detail::bulk_builds[i]);
    return builds;
}

// Images back to back, at an odd address: every row, then random records of
// every kind (half with named registers, for the line templates).
struct image_file {
    std::vector<std::uint8_t> storage;
    std::size_t count = 0;
    const std::uint8_t* images() const { return storage.data() + 1; }
};

// The seed is fixed, so each call returns the same bytes and the tests that use it list the same
// records. The hand-made rows come first, then 1001 random records.
image_file mixed_images() {
    const std::vector<vm_instruction> rows = every_row_records();
    image_file file;
    file.count = rows.size() + 1001;
    file.storage.resize(1 + file.count * vm_instruction_size);
    std::memcpy(file.storage.data() + 1, rows.data(), rows.size() * vm_instruction_size);
    std::mt19937 random(11);
    for (std::size_t i = rows.size(); i < file.count; ++i) {
        std::uint8_t* image = file.storage.data() + 1 + i * vm_instruction_size;
        for (std::size_t b = 0; b < vm_instruction_size; ++b)
            image[b] = static_cast<std::uint8_t>(random());
        image[offsetof(vm_instruction, opcode)] %= 40;
        // The odd records keep their raw register bytes, most of which have no name, so both kinds
        // of operand text appear side by side.
        if (i % 2 == 0) {
            image[offsetof(vm_instruction, reg1)] %= 8;
            image[offsetof(vm_instruction, reg2)] %= 8;
        }
        if (i % 7 == 0) image[offsetof(vm_instruction, kind)] = vm_kind_native;
        // These are the multiples of 14. As 14 and 19 have no common factor, the remainders of 19
        // all come up within 266 records, and 1001 are made; 17 and 18 are the counts past the
        // limit.
        if (i % 7 == 0 && i % 2 == 0) {  // every count of code bytes shown, 0 to 16 and past
            image[offsetof(vm_instruction, value1)] = static_cast<std::uint8_t>(i % 19);
            // Clears the three higher bytes of the count. Left random, they would make it negative
            // or huge whatever the low byte says.
            std::memset(image + offsetof(vm_instruction, value1) + 1, 0, 3);
        }
    }
    return file;
}

// The expected text for the bulk tests: the one-record listings joined in order. Silent records
// add nothing to it.
std::string one_at_a_time(const image_file& file) {
    std::string text;
    for (std::size_t i = 0; i < file.count; ++i)
        text += listing_of(vm_instruction_from_bytes(file.images() + i * vm_instruction_size));
    return text;
}

TEST(Builds, TheReferenceAndEveryFastBuildListTheSameText) {
    const image_file file = mixed_images();
    const std::string expected = one_at_a_time(file);
    const auto builds = builds_that_run_here();
    ASSERT_GE(builds.size(), 2u);  // the reference and at least the portable build
    // Each record's line length, as the one-record call gives it.
    std::vector<std::uint8_t> expected_lengths;
    for (std::size_t i = 0; i < file.count; ++i) {
        const std::size_t n =
            listing_of(vm_instruction_from_bytes(file.images() + i * vm_instruction_size)).size();
        // The longest line has 96 characters, so a length fits a byte.
        expected_lengths.push_back(static_cast<std::uint8_t>(n));
    }
    for (const auto& build : builds) {
        // Room for each record at its longest and one more line, so a single call can list the
        // whole file and no build has to stop early.
        std::vector<char> out(file.count * vm_listing_max_length + vm_listing_line_size);
        const vm_records_listed listed =
            build.list(file.images(), file.count, out.data(), out.size(), nullptr);
        EXPECT_EQ(listed.records, file.count) << build.name;
        EXPECT_EQ(std::string(out.data(), listed.length), expected) << build.name;
        // With the lines' lengths: the same text, and each length the line's.
        std::vector<std::uint8_t> lengths(file.count, 0xee);
        // The lengths start at 0xee, 238, which no line reaches, so an entry that a build left
        // unwritten is found.
        const vm_records_listed with =
            build.list(file.images(), file.count, out.data(), out.size(), lengths.data());
        EXPECT_EQ(with.records, file.count) << build.name;
        EXPECT_EQ(std::string(out.data(), with.length), expected) << build.name;
        // A silent record must have the length 0 here, which keeps the entries in step with the
        // records.
        EXPECT_EQ(lengths, expected_lengths) << build.name;
    }
    std::vector<char> out(file.count * vm_listing_max_length + vm_listing_line_size);
    const vm_records_listed listed =
        format_vm_records(file.images(), file.count, out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), listed.length), expected) << "format_vm_records";
}

// ---- Sized buffers: snprintf's rules ---------------------------------------

constexpr char canary = 0x5a;

TEST(SizedBuffers, OneRecordFollowsSnprintfAtEverySize) {
    for (const vm_instruction& insn : every_row_records()) {
        const std::string text = listing_of(insn);
        // The loop runs to one past the text's length: a size equal to the length still loses the
        // last character, and one more holds it all with the NUL.
        std::vector<std::size_t> sizes = {128, 200};  // also the in-place fast path
        for (std::size_t size = 0; size <= text.size() + 1; ++size)
            sizes.push_back(size);
        for (const std::size_t size : sizes) {
            std::vector<char> buffer(size + 16, canary);
            // The result is the full length even when the text was cut, so a caller can tell from
            // it how much room is needed.
            EXPECT_EQ(format_vm_record(&insn, buffer.data(), size), text.size()) << text;
            if (size > 0) {
                // One byte goes to the NUL. For "int3\n" in 5 bytes, 4 characters are kept and the
                // NUL stands at index 4. With size 0, size - 1 would wrap round, hence the check
                // above.
                const std::size_t kept = std::min(text.size(), size - 1);
                EXPECT_EQ(std::string(buffer.data(), kept), text.substr(0, kept));
                EXPECT_EQ(buffer[kept], '\0') << text << " size " << size;
            }
            // This also runs for size 0, where not even the NUL may be written.
            for (std::size_t at = size; at < buffer.size(); ++at)
                ASSERT_EQ(buffer[at], canary) << text << " size " << size << " byte " << at;
        }
        EXPECT_EQ(format_vm_instruction(insn, nullptr, 0), text.size());  // measures only
    }
}

TEST(SizedBuffers, AnArrayThatHoldsTheLongestTextTakesTheTwoArgumentCall) {
    // The call takes the array by reference and knows its size from the type, so none is passed.
    char text[vm_listing_line_size];
    EXPECT_EQ(format_vm_instruction(make_record({.opcode = 27}), text), 5u);
    EXPECT_STREQ(text, "int3\n");
}

// True if the two-argument call compiles for the given buffer type. That lets the refusals below
// be tested, which a plain call could not do without breaking the build.
template <typename Buffer>
concept takes_two_arguments = requires(const vm_instruction& insn, Buffer buffer) {
    format_vm_instruction(insn, buffer);
};
static_assert(takes_two_arguments<char (&)[vm_listing_line_size]>);
static_assert(takes_two_arguments<char (&)[128]>);
// An array of just the longest text's length has no place for the NUL, so the call must refuse it.
static_assert(!takes_two_arguments<char (&)[vm_listing_max_length]>);
// A bare pointer carries no size, so it needs the call that is given one.
static_assert(!takes_two_arguments<char*>);

// A caller's loop over a buffer of `size`: every call lists whole lines
// within the size, ends them with a NUL and leaves the bytes past it alone.
std::string list_in_rounds(vm_listing_detail::list_images_fn list, const image_file& file,
                           std::size_t size, const char* name) {
    // Takes any build and returns the text put together from its rounds. It stops early at a size
    // of 0 or a line that does not fit, so the caller compares the result only for sizes that hold
    // the longest line.
    std::string text;
    std::size_t done = 0;
    std::vector<char> buffer(size + 64);
    while (done < file.count) {
        // Filled again in each round, so bytes left by the round before cannot pass for new output
        // or hide a stray write.
        std::fill(buffer.begin(), buffer.end(), canary);
        std::vector<std::uint8_t> lengths(file.count - done);
        // Each round starts at the first record not yet listed. This works only if records counts
        // the silent ones too.
        const vm_records_listed listed =
            list(file.images() + done * vm_instruction_size, file.count - done, buffer.data(), size,
                 lengths.data());
        // The lengths tell the lines apart: together, the text listed.
        std::size_t at = 0;
        for (std::size_t i = 0; i < listed.records && i < lengths.size(); ++i) {
            // A silent record has length 0 and no line end; looking one byte back would then find
            // the line before it, or nothing at the start.
            if (lengths[i] != 0) {
                EXPECT_EQ(buffer[at + lengths[i] - 1], '\n') << name;
            }
            at += lengths[i];
        }
        EXPECT_EQ(at, listed.length) << name << " size " << size;
        for (std::size_t at = size; at < buffer.size(); ++at)
            EXPECT_EQ(buffer[at], canary) << name << " size " << size << " byte " << at;
        // Without any room nothing can be listed, not even a NUL written, and the loop would never
        // move on.
        if (size == 0) {
            EXPECT_EQ(listed.records, 0u);
            break;
        }
        // Strictly less, as the NUL needs a byte of its own within the size.
        EXPECT_LT(listed.length, size) << name;
        EXPECT_EQ(buffer[listed.length], '\0') << name << " size " << size;
        if (listed.length > 0) {
            EXPECT_EQ(buffer[listed.length - 1], '\n') << name;
        }
        // done would stay the same from here on, so the loop has to end.
        if (listed.records == 0) {
            // Only a buffer too small for the next line lists nothing.
            EXPECT_LT(size, vm_listing_line_size) << name;
            // The line and its NUL must not fit: a line of 20 characters in 20 bytes is refused,
            // in 21 it has to be listed.
            EXPECT_GE(
                listing_of(vm_instruction_from_bytes(file.images() + done * vm_instruction_size))
                    .size(),
                size);
            break;
        }
        text.append(buffer.data(), listed.length);
        done += listed.records;
    }
    return text;
}

// VM_LISTING_FORCE_BUILD takes any build this processor runs, and nothing else.
TEST(Builds, OneCanBeForcedByName) {
    using namespace vm_listing_detail;
    const char* before = std::getenv("VM_LISTING_FORCE_BUILD");
    // A copy, because the setenv calls below may change or free the text that getenv points to.
    // The old pointer is afterwards only compared with null.
    const std::string kept = before != nullptr ? before : "";
    ::unsetenv("VM_LISTING_FORCE_BUILD");
    // The choice with the variable unset, which is also what a name that cannot be used must fall
    // back to.
    const list_images_fn best = choose_bulk_build();
    for (std::size_t i = 0; i < bulk_build_count; ++i) {
        ::setenv("VM_LISTING_FORCE_BUILD", bulk_builds[i].name, 1);
        // The variable is read anew at each call, so one process can try all the names. A known
        // build that cannot run here is passed over just like an unknown name.
        EXPECT_EQ(choose_bulk_build(), bulk_builds[i].runs_here() ? bulk_builds[i].list : best)
            << bulk_builds[i].name;
    }
    ::setenv("VM_LISTING_FORCE_BUILD", "no such build", 1);
    EXPECT_EQ(choose_bulk_build(), best);
    // An unset variable and one set to nothing are different states, so each is put back as it
    // was.
    if (before != nullptr)
        ::setenv("VM_LISTING_FORCE_BUILD", kept.c_str(), 1);
    else
        ::unsetenv("VM_LISTING_FORCE_BUILD");
}

TEST(SizedBuffers, EveryBuildListsWholeLinesWithinTheSizeAndNeverACutOne) {
    const image_file file = mixed_images();
    const std::string expected = one_at_a_time(file);
    auto builds = builds_that_run_here();
    // The null stands for runs_here, which nothing calls once the list is made. As list_in_rounds
    // passes lengths, this entry goes through format_vm_records_lines.
    builds.push_back(
        {"format_vm_records", format_vm_records_as_build, nullptr});  // the public call
    // 97 is the least size that holds the longest line of 96 characters and its NUL, so from there
    // on each round gets at least one record and the whole text must come out.
    for (const auto& build : builds)
        for (const std::size_t size :
             {std::size_t{97}, std::size_t{98}, std::size_t{127}, std::size_t{128},
              std::size_t{129}, std::size_t{300}, std::size_t{4096}, std::size_t{65536}})
            EXPECT_EQ(list_in_rounds(build.list, file, size, build.name), expected)
                << build.name << " size " << size;
}

TEST(SizedBuffers, ABufferTooSmallForTheNextLineListsNothingOfIt) {
    const image_file file = mixed_images();
    // At these sizes the loop may stop at the first line that does not fit, so the text returned
    // is partial and is not compared. 96 is one byte short for the longest line.
    for (const auto& build : builds_that_run_here())
        for (const std::size_t size : {0, 1, 5, 20, 50, 96})
            list_in_rounds(build.list, file, size, build.name);  // checks as it goes
    // Records without text take no room: all are listed, whatever the size.
    std::vector<std::uint8_t> silent(10 * vm_instruction_size, 0);
    for (std::size_t i = 0; i < 10; ++i)
        silent[i * vm_instruction_size + offsetof(vm_instruction, opcode)] = 2;
    char one = canary;
    // One byte is just enough for the NUL, and so for ten records that print nothing.
    const vm_records_listed listed = format_vm_records(silent.data(), 10, &one, 1);
    EXPECT_EQ(listed.records, 10u);
    EXPECT_EQ(listed.length, 0u);
    EXPECT_EQ(one, '\0');
}

TEST(SizedBuffers, OffsetsStartEachLineAndCountAcrossCalls) {
    const image_file file = mixed_images();
    // The second start passes 32 bits within the file: at record 8 the offset becomes 0x100000000
    // and the prefix grows from eight digits to nine.
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0xffffff00}}) {
        std::string expected;
        for (std::size_t i = 0; i < file.count; ++i) {
            const std::string text =
                listing_of(vm_instruction_from_bytes(file.images() + i * vm_instruction_size));
            // A silent record gets no prefix either. The offset comes from its index, so the next
            // line still shows the true position.
            if (text.empty()) continue;
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%08llx: ",
                          static_cast<unsigned long long>(first + i * vm_instruction_size));
            expected += prefix + text;
        }
        // The least size is 16 digits for a 64-bit offset, 2 for the colon and space, and 97 for
        // the longest line and its NUL: 115 bytes, enough for one line wherever it starts.
        for (const std::size_t size :
             {std::size_t{16 + 2 + 97}, std::size_t{300}, std::size_t{65536}}) {
            std::string text;
            std::vector<char> buffer(size + 16);
            for (std::size_t done = 0; done < file.count;) {
                std::fill(buffer.begin(), buffer.end(), canary);
                // Each call is told the offset of its own first record; the function keeps no
                // count between calls.
                const vm_records_listed listed = format_vm_records_with_offsets(
                    file.images() + done * vm_instruction_size, file.count - done,
                    first + done * vm_instruction_size, buffer.data(), size);
                // An ASSERT, since a call that lists nothing would leave the loop running for
                // ever.
                ASSERT_GT(listed.records, 0u);
                ASSERT_LT(listed.length, size);
                EXPECT_EQ(buffer[listed.length], '\0');
                for (std::size_t at = size; at < buffer.size(); ++at)
                    ASSERT_EQ(buffer[at], canary);
                text.append(buffer.data(), listed.length);
                done += listed.records;
            }
            EXPECT_EQ(text, expected) << "size " << size << " from " << first;
        }
    }
}

// Memory that another thread (or process) writes while it is listed: some
// listing of some bytes, whole lines within the buffer, never a read or write
// outside. Each listing call is tried against records flipping between text,
// no text and native code of any count; the sanitizers watch.
TEST(ChangingMemory, EveryListingCallStaysInItsBuffers) {
    // The text cannot be predicted while the bytes change, so only the bounds are checked:
    // lengths, record counts and the canaries. A listing that read a field twice could measure one
    // line and write another.
    constexpr std::size_t count = 2048;
    std::vector<std::uint8_t> images(count * vm_instruction_size);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::uint32_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) {
            // A simple generator whose unsigned product wraps without harm. Its bits choose the
            // record and the new field values.
            x = x * 1664525u + 1013904223u;
            const std::size_t at = (x >> 8) % count * vm_instruction_size;
            // Kind and opcode are stored one after the other, so the listing can meet a new kind
            // together with an old opcode.
            std::atomic_ref<std::uint8_t>(images[at + 16])
                .store((x & 1) ? vm_kind_native : 0, std::memory_order_relaxed);
            std::atomic_ref<std::uint8_t>(images[at + 17])
                .store(static_cast<std::uint8_t>((x >> 1) % 40), std::memory_order_relaxed);
            std::atomic_ref<std::uint8_t>(images[at + 20])
                .store(static_cast<std::uint8_t>((x >> 4) % 20), std::memory_order_relaxed);
        }
    });
    // 128 bytes a record hold the longest line with its prefix. The last 64 stay outside each size
    // that is passed, as a guard.
    std::vector<char> out(count * 128 + 64);
    for (int round = 0; round < 300; ++round) {
        // The first size has room for all the records; the other two make the calls stop partway,
        // where the check for room matters.
        for (const std::size_t size : {out.size() - 64, std::size_t{4000}, std::size_t{150}}) {
            const auto canary_at = out.begin() + static_cast<std::ptrdiff_t>(size);
            std::fill(canary_at, out.end(), canary);
            const vm_records_listed with_offsets =
                format_vm_records_with_offsets(images.data(), count, 0, out.data(), size);
            ASSERT_LT(with_offsets.length, size);
            ASSERT_LE(with_offsets.records, count);
            const vm_records_listed plain =
                format_vm_records(images.data(), count, out.data(), size);
            ASSERT_LT(plain.length, size);
            // Both calls wrote to the same buffer, so one look at the guard bytes covers the two.
            ASSERT_TRUE(std::all_of(canary_at, out.end(), [](char c) { return c == canary; }));
        }
        char line[vm_listing_line_size];
        for (std::size_t i = 0; i < count; i += 7)
            ASSERT_LE(format_vm_record(images.data() + i * vm_instruction_size, line, sizeof line),
                      vm_listing_max_length);
    }
    // The flag goes first: the writer loops until it sees it, and join would otherwise wait for
    // ever.
    stop = true;
    writer.join();
}

// ---- Printing to standard output ------------------------------------------

TEST(Print, WritesTheFormattedTextToStdout) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Text still waiting in the stream's buffer would otherwise be written to the capture file
    // after the switch.
    std::fflush(stdout);
    // Keeps the real standard output open under another number, to be put back in place later.
    const int saved = ::dup(1);
    ::dup2(::fileno(capture), 1);
    print_vm_instruction(vm_instruction_from_bytes(sample_bytes.data()));
    print_vm_instruction(make_record({.opcode = 2}));  // nothing
    print_vm_instruction(native_record(vm_kind_native, 0, 2));
    // Again before the switch back, so that what was printed goes to the capture file and not to
    // the real output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // Descriptor 1 and the capture file share one position, which the writes have left at the end.
    std::rewind(capture);
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, capture);
    std::fclose(capture);
    // The silent record in the middle leaves no trace, not even an empty line. The length from
    // fread is used, so stray NUL bytes would show as well.
    EXPECT_EQ(std::string(buffer, n), "mov eax,[0x2c8b0d00]\nhere x86 codes:0x8b 0xc0 \n");
}

}  // namespace
