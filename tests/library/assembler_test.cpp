// The assembler: listing text back into records, the round trip, canonical
// records and the faults it reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <vm_listing/assembler.h>
#include "record_helpers.h"

namespace {

// What vm_disasm -a shows for a record: its text, or the placeholder.
std::string all_text(const vm_instruction& insn) {
    // An empty listing means an operation without text. The placeholder stands in for it, so
    // opcode 14 gives "(no text: operation 14)". Both results end in a line end, which the round
    // trip relies on when it cuts the last character off.
    const std::string text = listing_of(insn);
    if (!text.empty()) return text;
    return "(no text: operation " + std::to_string(insn.opcode) + ")\n";
}

// What vm_disasm -a -b shows: the bytes grouped by field, two spaces, the text.
std::string bytes_line(const vm_instruction& insn) {
    return bytes_column(&insn) + all_text(insn);
}

// Assembles from a heap block of exactly the line's bytes, so that a read
// past them is caught.
vm_assembly_error assemble(const std::string& text, vm_instruction& out) {
    // An empty text still gets a block of one byte, while the length passed on stays 0. No NUL is
    // copied behind the text, so the assembler has to go by the length alone.
    const auto copy = std::make_unique<char[]>(text.size() + (text.empty() ? 1 : 0));
    std::memcpy(copy.get(), text.data(), text.size());
    return assemble_vm_line(copy.get(), text.size(), &out);
}

// Every table row comes first, then 20000 records of random bytes. The fixed seed makes each run
// use the same records, so a failure can be repeated.
std::vector<vm_instruction> round_trip_records() {
    std::vector<vm_instruction> records = every_row_records();
    std::mt19937 random(99);
    for (int n = 0; n < 20000; ++n) {
        vm_instruction insn;
        auto* b = reinterpret_cast<std::uint8_t*>(&insn);
        for (std::size_t i = 0; i < sizeof insn; ++i)
            b[i] = static_cast<std::uint8_t>(random());
        // Three of four records get an opcode of 0 to 39, mostly ones with text but also 36 to 39,
        // which have none. The fourth keeps any value up to 255.
        if (n % 4 != 0) insn.opcode %= 40;
        // Both registers are brought down to 0 to 7, the ones with names. In the other records
        // most indices are 8 or more and list as badreg.
        if (n % 3 == 0) insn.reg1 %= 8, insn.reg2 %= 8;
        if (n % 11 == 0) insn.kind = vm_kind_native;
        records.push_back(insn);
    }
    return records;
}

// Texts are compared here and not bytes, because a text does not show the whole record: opcodes 0
// and 1 both list as nop, and fields the operation does not use leave no trace.
TEST(RoundTrip, TheTextOfAnyRecordAssemblesToARecordWithTheSameText) {
    for (const vm_instruction& r : round_trip_records()) {
        const std::string text = all_text(r);
        vm_instruction made;
        const vm_assembly_error e = assemble(text, made);
        ASSERT_EQ(e.column, 0u) << text << "expected " << e.expected;
        ASSERT_EQ(all_text(made), text);
        // Without the line end, as a caller with its own lines gives it.
        ASSERT_EQ(assemble(text.substr(0, text.size() - 1), made).column, 0u) << text;
    }
}

// With the bytes column in front, the line carries the whole record, so here equality of all bytes
// can be demanded, unused fields included.
TEST(RoundTrip, TheBytesColumnGivesTheRecordByteForByte) {
    for (const vm_instruction& r : round_trip_records()) {
        const std::string line = bytes_line(r);
        vm_instruction made;
        const vm_assembly_error e = assemble(line, made);
        ASSERT_EQ(e.column, 0u) << line << "expected " << e.expected;
        ASSERT_EQ(bytes_of(made), bytes_of(r)) << line;
    }
}

TEST(Canonical, RecordsFromTextAreTheLowestOperationWithEveryOtherByteZero) {
    const struct {
        const char* text;
        std::uint8_t kind, opcode, reg1;
        std::uint32_t value1;
        std::uint8_t reg2;
        std::uint32_t value2;
        // A std::string, so that its size tells how many code bytes to copy. For native code
        // value1 holds the same count: three bytes go with value1 = 3.
        std::string code;
    } cases[] = {
        {"nop", 0, 0, 0, 0, 0, 0, ""},                         // 0, not 1
        {"mov [0x00000010],esi\n", 0, 17, 0, 0x10, 6, 0, ""},  // 17, not 19
        {"add [0x00000010],ebx", 0, 31, 3, 0x10, 0, 0, ""},
        {"mov badreg255,[badreg200+0xffffffff]", 0, 21, 255, 0, 200, 0xffffffff, ""},
        {"vm_push 0xABCDEF01", 0, 3, 0, 0xabcdef01, 0, 0, ""},
        {"here x86 codes:0x8b 0xc0 0x90 ", 4, 0, 0, 3, 0, 0, "\x8b\xc0\x90"},
        {"here x86 codes:0x8b", 4, 0, 0, 1, 0, 0, "\x8b"},
        {"here x86 codes:", 4, 0, 0, 0, 0, 0, ""},
        {"(no text: operation 14)", 0, 14, 0, 0, 0, 0, ""},
        {"add vm_esp,4\r\n", 0, 10, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        vm_instruction made;
        ASSERT_EQ(assemble(c.text, made).column, 0u) << c.text;
        // Starting from all zeros is what makes the comparison strict: any byte that the case does
        // not set, such as extra or the unused part of x86_code, must come out as zero.
        vm_instruction expected{};
        expected.kind = c.kind;
        expected.opcode = c.opcode;
        expected.reg1 = c.reg1;
        vm_store_le32(expected.value1, c.value1);
        expected.reg2 = c.reg2;
        vm_store_le32(expected.value2, c.value2);
        std::memcpy(expected.x86_code, c.code.data(), c.code.size());
        EXPECT_EQ(bytes_of(made), bytes_of(expected)) << c.text;
    }
}

// Columns count from 1, and a fault at the end of the text lies one past its last character:
// "idiv" has four, so its missing operand is reported at column 5.
TEST(Faults, SayWhatWasExpectedAtWhichColumn) {
    // The column is 73 characters wide with its two closing blanks, so the text after it starts at
    // column 74, where a text that does not belong to the bytes is reported.
    const std::string sample_bytes =
        "663da38848b621becd0c5c8d54126590 00 10 00 000d8b2c 65 e058cce4 b501852f  ";
    const std::string native_bytes =
        "8bc09000000000000000000000000000 04 00 00 03000000 00 00000000 00000000  ";
    const struct {
        std::string text;
        std::size_t column;
        std::string expected;
    } cases[] = {
        {"", 1, "an operation"},
        {"movx eax,[0x00000001]", 1, "an operation"},
        {"push eax", 1, "an operation"},
        {"idiv", 5, "' '"},  // a missing operand
        // What every form that got furthest takes there.
        {"mov eax,", 9, "a value or '['"},
        {"mov eax,ebx", 9, "a value or '['"},
        {"mov eax , ebx", 11, "a value or '['"},
        {"mov eaz,[0x00000001]", 5, "a register or '['"},
        {"mov eax,[eax+]", 14, "a value"},
        {"mov [eax", 9, "']' or '+'"},
        {"add eax", 8, "','"},
        {"vm_push 0x123456789", 11, "a value of at most 8 hex digits"},
        {"vm_push 0x", 11, "a value of 1 to 8 hex digits"},
        {"vm_push 4294967296", 9, "a value that fits in 32 bits"},
        {"vm_push 12a", 11, "the end of the line"},
        {"vm_pop badreg7", 14, "a register index of 8 to 255"},
        {"vm_pop badreg256", 14, "a register index of 8 to 255"},
        {"vm_pop eax extra", 11, "the end of the line"},
        {"here x86 codes:0x8b0xc0", 20, "' '"},
        {"here x86 codes:0xzz ", 18, "a code byte of 2 hex digits"},
        {"here x86 codes:" + std::string(17 * 5, ' ')
                                 .replace(0, 85,
                                          [] {
                                              // The prefix "here x86 codes:" has 15 characters and
                                              // sixteen codes of 5 take 80, so the seventeenth
                                              // starts at 15 + 80 + 1 = 96, the column expected
                                              // below.
                                              std::string s;
                                              for (int i = 0; i < 17; ++i)
                                                  s += "0x90 ";
                                              return s;
                                          }()),
         96, "the end of the line: at most 16 code bytes"},
        {"(no text: operation 16)", 21, "an operation without text (2, 14, 36 to 255)"},
        {"(no text: operation 300)", 21, "an operation number of 0 to 255"},
        {sample_bytes + "mov eax,[0x2c8b0d01]", 74, "the text of the bytes before it"},
        // A byte count that does not match the bytes: 3 in value1, 2 listed.
        {native_bytes + "here x86 codes:0x8b 0xc0 ", 74, "the text of the bytes before it"},
        {"663da38848b621becd0c5c8d54126590 0 10 00", 34, "2 hex digits of the record's bytes"},
    };
    for (const auto& c : cases) {
        vm_instruction made;
        // A known pattern in the record, copied before the call, shows whether a refused line
        // changed any byte. Without it, a partial write could go unseen in an uninitialised
        // record.
        std::memset(&made, 0x77, sizeof made);
        const vm_instruction before = made;
        const vm_assembly_error e = assemble(c.text, made);
        EXPECT_EQ(e.column, c.column) << c.text;
        EXPECT_EQ(std::string(e.expected), c.expected) << c.text;
        EXPECT_EQ(bytes_of(made), bytes_of(before)) << "a refused line wrote the record";
    }
}

// What a person types: blanks, letter case, numbers in decimal and short hex,
// each the same record as the listing's own text.
TEST(AsTyped, TextWithOneMeaningIsTaken) {
    const struct {
        const char* typed;
        const char* canonical;
    } cases[] = {
        {"vm_push 1", "vm_push 0x00000001"},
        {"vm_push 0x1", "vm_push 0x00000001"},
        {"vm_push 4294967295", "vm_push 0xffffffff"},
        {"VM_PUSH 0XABC", "vm_push 0x00000abc"},
        {"vm_push\t\t16", "vm_push 0x00000010"},
        {"mov eax, [0x00000010]", "mov eax,[0x00000010]"},
        {"mov eax , [ 16 ]", "mov eax,[0x00000010]"},
        {"MOV EAX,EBX", nullptr},  // no such form: refused, not guessed
        {"Mov Ecx,[ Edx + 0x8 ]", "mov ecx,[edx+0x00000008]"},
        {"mov [ebx + 4], esi", "mov [ebx+0x00000004],esi"},
        {"ADD VM_ESP, 4", "add vm_esp,4"},
        {"add eax,4", "add eax,0x00000004"},
        {"vm_pop BADREG9", "vm_pop badreg9"},
        {"  nop", "nop"},
        {"Here X86 Codes:0X8B 0XC0", "here x86 codes:0x8b 0xc0 "},
        {"here x86 codes: 0x90", "here x86 codes:0x90 "},
        {"here x86 codes:\t0x8b  0xc0\t0x90  ", "here x86 codes:0x8b 0xc0 0x90 "},
        {"here x86 codes: ", "here x86 codes:"},
    };
    for (const auto& c : cases) {
        vm_instruction typed, canonical;
        const vm_assembly_error e = assemble(c.typed, typed);
        // A null canonical text marks a line that must be refused. The loop goes on at once, since
        // there is no assembled record to compare.
        if (c.canonical == nullptr) {
            EXPECT_NE(e.column, 0u) << c.typed;
            continue;
        }
        ASSERT_EQ(e.column, 0u) << c.typed << ": " << e.expected;
        ASSERT_EQ(assemble(c.canonical, canonical).column, 0u) << c.canonical;
        EXPECT_EQ(bytes_of(typed), bytes_of(canonical)) << c.typed;
        // Equal bytes alone would also pass if both spellings were assembled wrongly in the same
        // way. Listing the record ties the result to the text that was meant.
        EXPECT_EQ(listing_of(typed), std::string(c.canonical) + "\n") << c.typed;
    }
}

// The whole-text assembler in pieces of every size, as a reader of a stream
// feeds it: the records and the first fault of assembling line by line.
reference_assembly assemble_in_pieces(const std::string& text, std::size_t piece,
                                      std::size_t capacity) {
    reference_assembly r;
    std::string held;
    std::size_t lines = 0;
    // One byte more than the capacity needs. It is set to 0x77 before each call and checked after
    // it, so a record written past the capacity is noticed.
    std::vector<unsigned char> images(capacity * 32 + 1);
    vm_lines_state state;
    for (std::size_t at = 0;;) {
        // Decided before the next piece is added, so the round that adds the last piece still
        // passes false. One more round follows with no new text and final set, which lets a last
        // line without a line end be taken.
        const bool final = at >= text.size();
        if (!final) held += text.substr(at, piece), at += piece;
        std::size_t used = 0;
        for (;;) {
            images[capacity * 32] = 0x77;
            vm_assembly_error e;
            const vm_lines_assembled done = assemble_vm_lines(
                held.data() + used, held.size() - used, final, images.data(), capacity, e, state);
            EXPECT_EQ(images[capacity * 32], 0x77) << "wrote past the capacity";
            // Records are kept before the fault is looked at, so those made ahead of a refused
            // line stay in the result.
            r.images.append(reinterpret_cast<const char*>(images.data()), done.records * 32);
            used += done.consumed;
            lines += done.lines;
            if (e.column != 0) {
                // The refused line is part of the count that the call returns, so the running sum
                // is already its number, counted from 1.
                r.bad_line = lines;
                r.bad_column = e.column;
                return r;
            }
            // A full buffer may mean that more lines are waiting in the held text, so the call is
            // repeated from where it stopped. Fewer records than the capacity mean that it needs
            // more text.
            if (done.records < capacity) break;
        }
        // Only what was consumed goes. The start of an unfinished line stays in held and is
        // completed by the next piece, which is what makes pieces of one byte work.
        held.erase(0, used);
        if (final) {
            // After the final call nothing may be left over, or the end of the text would have
            // been dropped silently.
            EXPECT_EQ(held, "");
            return r;
        }
    }
}

TEST(WholeText, TakesWhatLineByLineTakesInPiecesOfAnySize) {
    std::string text =
        "; a program\n\n==> a.vm <==\n00000000: mov eax,[0x2c8b0d00]  # the sample\n"
        "0000000000000020: int3\r\nhere x86 codes:0x90 0x8b \n    nop\n\tx\n"
        "vm_push 0xABCDEF01\nadd vm_esp,4\n";
    const std::vector<vm_instruction> records = round_trip_records();
    for (std::size_t i = 0; i < 400; ++i)  // every row, then random records
        text += all_text(records[i]);
    text += bytes_line(every_row_records()[5]);
    text += "(no text: operation 2)";  // no line end at the end
    const reference_assembly expected = assemble_line_by_line(text);
    // The reference has to take the whole text first. If it stopped early, the comparisons below
    // would cover only the records before that point.
    ASSERT_EQ(expected.bad_line, 0u);
    // One-byte pieces split every line and also the CR from its LF. The capacities run from one
    // record a call to more than the text holds, so both reasons for a call to return are met.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, text.size()})
        for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
            const reference_assembly got = assemble_in_pieces(text, piece, capacity);
            EXPECT_EQ(got.bad_line, 0u) << piece << " " << capacity;
            EXPECT_TRUE(got.images == expected.images) << piece << " " << capacity;
        }
}

// Gives the records back as listing text, 32 bytes of image at a time, so that the tests below can
// state what they expect in words. The text goes in as one piece and must hold no fault.
std::vector<std::string> records_of(const std::string& text) {
    const reference_assembly whole = assemble_in_pieces(text, text.size(), 100);
    EXPECT_EQ(whole.bad_line, 0u) << text;
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < whole.images.size(); at += 32)
        texts.push_back(
            all_text(*reinterpret_cast<const vm_instruction*>(whole.images.data() + at)));
    return texts;
}

TEST(WholeText, IndentedLinesArePassedOverOnlyAfterNativeCode) {
    using texts = std::vector<std::string>;
    // With no native code before them, indented lines are ordinary text: the first is taken
    // although it opens the text, the second although it follows another record.
    EXPECT_EQ(records_of("  nop\n"), texts{"nop\n"});
    EXPECT_EQ(records_of("int3\n\tnop\n"), (texts{"int3\n", "nop\n"}));
    // vm_disasm -d's x86 lines, also with -o and -b, up to the next record.
    EXPECT_EQ(records_of("here x86 codes:0x90 \n    nop\n    nop\nint3\n  nop\n"),
              (texts{"here x86 codes:0x90 \n", "int3\n", "nop\n"}));
    EXPECT_EQ(records_of("00000000: here x86 codes:0x90 ; c\n              nop\n"),
              texts{"here x86 codes:0x90 \n"});
    EXPECT_EQ(records_of("90000000000000000000000000000000 04 00 00 01000000 00 00000000 00000000  "
                         "here x86 codes:0x90 \n    mov eax, eax\n"),
              texts{"here x86 codes:0x90 \n"});
    // A blank line ends the x86 lines.
    EXPECT_EQ(records_of("here x86 codes:0x90 \n\n  nop\n"),
              (texts{"here x86 codes:0x90 \n", "nop\n"}));
    // Across pieces: the state carries the native-code line to the next call.
    const std::string text = "here x86 codes:0x90 \n    nop\n    nop\n";
    // The native-code line is 21 characters long with its line end. A piece of 21 stops exactly
    // behind it, and one of 22 also brings the first blank of the next line. With a capacity of 1
    // the state must last from call to call within a piece too.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{21}, std::size_t{22}}) {
        const reference_assembly got = assemble_in_pieces(text, piece, 1);
        EXPECT_EQ(got.images.size(), 32u) << piece;
    }
}

// A -b line is taken by its bytes only when its text is their listing; any
// other is the row matcher's to take or refuse, the same as line by line.
TEST(WholeText, ABytesLineIsTakenByItsBytesOnlyWithItsOwnText) {
    // The variants differ from the plain line in one respect each: another value, upper case, a
    // comment behind the text, a digit that is not hex, and one blank instead of two before the
    // text.
    const std::string sample =
        "663da38848b621becd0c5c8d54126590 00 10 00 000d8b2c 65 e058cce4 b501852f  ";
    for (const std::string& text :
         {sample + "mov eax,[0x2c8b0d00]\n", sample + "mov eax,[0x2c8b0d01]\n",
          sample + "MOV EAX,[0x2c8b0d00]\n", sample + "mov eax,[0x2c8b0d00]  ; c\n",
          std::string("663da38848b621becd0c5c8d5412659g 00 10 00 000d8b2c 65 e058cce4 b501852f  "
                      "nop\n"),
          std::string("663da38848b621becd0c5c8d54126590 00 10 00 000d8b2c 65 e058cce4 b501852f "
                      "nop\n")}) {
        // The expected outcome is not written out for each line. Line by line assembly decides it,
        // and records, fault line and fault column must all agree.
        const reference_assembly expected = assemble_line_by_line(text);
        const reference_assembly got = assemble_in_pieces(text, text.size(), 4);
        EXPECT_EQ(got.bad_line, expected.bad_line) << text;
        EXPECT_EQ(got.bad_column, expected.bad_column) << text;
        EXPECT_TRUE(got.images == expected.images) << text;
    }
}

TEST(WholeText, HeadersAreKnownWhateverTheNameHolds) {
    using texts = std::vector<std::string>;
    // The names hold # and ;, which start a comment elsewhere. If the comment were cut off first,
    // the closing <== would be lost and the line would no longer look like a header.
    EXPECT_EQ(records_of("==> a#b.vm <==\n==> c;d.vm <==\nnop\n"), texts{"nop\n"});
    // A tab or several blanks after the offset are only space before the text, not an indentation.
    EXPECT_EQ(records_of("00000000:\tnop\n00000020:   int3\n"), (texts{"nop\n", "int3\n"}));
}

TEST(WholeText, ALongLineIsTakenWhenItsTextBeforeTheCommentIsWithinTheLimit) {
    const std::string long_comment = "nop ;" + std::string(100000, 'x') + "\n";
    EXPECT_EQ(records_of(long_comment), std::vector<std::string>{"nop\n"});
    // The x lies beyond the limit with nothing but blanks before it, and no comment starts
    // earlier, so the line is too long. The fault is placed at the first column past the limit,
    // whether the line comes whole or in pieces of 1000.
    const std::string long_text = "nop" + std::string(vm_assembly_max_line, ' ') + "x\n";
    for (const std::size_t piece : {std::size_t{1000}, long_text.size()}) {
        const reference_assembly got = assemble_in_pieces(long_text, piece, 4);
        EXPECT_EQ(got.bad_line, 1u);
        EXPECT_EQ(got.bad_column, vm_assembly_max_line + 1);
    }
}

TEST(WholeText, StopsAfterARefusedLineWithItsLineAndColumn) {
    const std::string text = "nop\n; fine\n00000040: vm_push 0x123456789 ; a comment\nint3\n";
    const reference_assembly expected = assemble_line_by_line(text);
    EXPECT_EQ(expected.bad_line, 3u);
    EXPECT_EQ(expected.bad_column, 21u);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, text.size()}) {
        const reference_assembly got = assemble_in_pieces(text, piece, 8);
        EXPECT_EQ(got.bad_line, 3u);
        EXPECT_EQ(got.bad_column, 21u);
        EXPECT_EQ(got.images.size(), 32u);  // the nop
    }
}

TEST(CInterface, AssemblesAndWritesItsMessageBySnprintfsRules) {
    std::uint8_t image[32];
    char message[16];
    EXPECT_EQ(vm_listing_assemble_line("int3\n", 5, image, message, sizeof message), 0u);
    // Byte 17 of the image is the opcode, and 27 is int3.
    EXPECT_EQ(image[17], 27);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(vm_listing_assemble_line("mov eaz", 7, image, message, sizeof message), 5u);
    // The buffer has 16 bytes: 15 characters of the message and the NUL. The returned column is
    // the same with a cut message and with no buffer at all.
    EXPECT_STREQ(message, "expected a regi");  // cut to the buffer
    EXPECT_EQ(vm_listing_assemble_line("mov eaz", 7, image, nullptr, 0), 5u);
}

}  // namespace
