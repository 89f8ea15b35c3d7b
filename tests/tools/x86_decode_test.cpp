// x86 decoding of native-code records: the decoder on its own, and
// vm_disasm --decode as a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <vm_listing/x86_check.h>
#include "decoders/instruction_decoder.h"
#include "process.h"
#include "record_helpers.h"

namespace {

// Takes two hex digits per byte, so "eb05" gives eb 05. The bound i + 1 < size drops an odd digit
// at the end, and an empty string gives no bytes.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// This build's x86 decoder, loaded once; null when it has none.
const instruction_decoder* x86_decoder() {
    // The static owns the loaded decoder until the process ends, so the pointer returned is
    // borrowed: callers may keep it through a test but must not free it.
    static const decoder_load load = load_x86_decoder(x86_syntax::intel);
    return load.decoder.get();
}

// Dereferences x86_decoder() unchecked, so a test must skip itself on a null decoder before
// calling this.
std::string decoded(const std::vector<std::uint8_t>& code, std::size_t indent) {
    // The code in a heap block of exactly its size: a read past it is caught.
    const auto bytes = std::make_unique<std::uint8_t[]>(code.size() + (code.empty() ? 1 : 0));
    std::copy(code.begin(), code.end(), bytes.get());
    // decode_room gives an upper bound for the text. decode_lines then fills that buffer and
    // returns the length used, and since this argument is evaluated before resize runs, the string
    // is trimmed after it is written.
    std::string out(decode_room(indent, code.size()), '\0');
    out.resize(decode_lines(*x86_decoder(), bytes.get(), code.size(), indent, out.data()));
    return out;
}

struct decode_case {
    const char* name;
    const char* code;
    const char* lines;  // without indent
};

// GoogleTest finds this by argument-dependent lookup and prints a case's name where it would
// otherwise dump the struct.
void PrintTo(const decode_case& c, std::ostream* os) {
    *os << c.name;
}

// With no place given, a relative branch shows its distance from its own first byte: eb 05 is 2
// bytes long plus 5, hence +0x07, and e8 with -5 is 5 - 5, hence +0x00. A byte that starts no
// whole instruction becomes one db line and decoding resumes at the next byte: in 90 b8 01 02 the
// b8 lacks two of its four immediate bytes, so 01 02 is then read as an add.
const decode_case decode_cases[] = {
    {"OneByte", "90c3", "nop\nret\n"},
    {"OperandSizePrefix", "6689c8", "mov ax, cx\n"},
    {"LockPrefix", "f00fc10a", "lock xadd dword ptr [edx], ecx\n"},
    {"SegmentPrefix", "64a130000000", "mov eax, dword ptr fs:[0x00000030]\n"},
    {"ShortBranch", "eb05", "jmp +0x07\n"},
    {"NearCall", "e8fbffffff", "call +0x00\n"},
    {"LowerCaseHex", "8b44240cc7050010400078563412",
     "mov eax, dword ptr [esp+0x0c]\nmov dword ptr [0x00401000], 0x12345678\n"},
    {"InvalidBytesAndDecodingGoesOn", "ffff90", "db 0xff\ndb 0xff\nnop\n"},
    {"CutShortAtTheEnd", "90b80102", "nop\ndb 0xb8\nadd dword ptr [edx], eax\n"},
    {"SixteenBytes", "c70500104000785634128b44240490c3",
     "mov dword ptr [0x00401000], 0x12345678\nmov eax, dword ptr [esp+0x04]\nnop\nret\n"},
    {"ByteMemoryOperand", "fe07", "inc byte ptr [edi]\n"},  // not "inc [edi]" for both
    {"DwordMemoryOperand", "ff07", "inc dword ptr [edi]\n"},
    {"WordMemoryOperand", "66ff07", "inc word ptr [edi]\n"},
    {"Nothing", "", ""},
};

class X86Decoder : public testing::TestWithParam<decode_case> {
  protected:
    // A skip in SetUp keeps the test body from running, so the body can use the decoder without a
    // check of its own.
    void SetUp() override {
        if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    }
};

// The library's x86 check (vm_scan's, Python's) takes what the full decode
// walks end to end, on bytes of every kind: random, and of small bytes
// (more of them decode), 1 to 16 of them.
TEST(X86Check, TakesWhatTheFullDecodeWalksEndToEnd) {
    if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    ASSERT_TRUE(vm_x86_check_available());
    const instruction_decoder& d = *x86_decoder();
    // A fixed seed gives the same bytes in every run, so a failing k can be reproduced.
    std::mt19937 random(5);
    std::vector<std::uint8_t> bytes(16);
    char text[max_instruction_text];
    int whole = 0;
    for (int k = 0; k < 300000; ++k) {
        const std::size_t n = 1 + random() % 16;
        // Every third round draws from 0 to 15 only; the others keep the low 8 bits of the random
        // number.
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(k % 3 == 0 ? random() % 16 : random());
        std::size_t at = 0;
        while (at < n) {
            // The decoder is given just the bytes left, so an instruction running past n fails
            // with length 0 and leaves at short of n. Reaching n exactly is what counts as walked
            // end to end.
            const std::size_t length = d.decode(bytes.data() + at, n - at, text, sizeof text);
            if (length == 0) break;
            at += length;
        }
        // The comparison binds tighter than +=, so this adds 1 for a whole walk and 0 otherwise.
        whole += at == n;
        ASSERT_EQ(vm_x86_check(bytes.data(), n), at == n) << "bytes " << k;
    }
    // Both answers are common, or the cases would show little.
    EXPECT_GT(whole, 30000);
    // Together the bounds ask for at least about a tenth of the 300000 rounds on either side.
    EXPECT_LT(whole, 270000);
}

TEST_P(X86Decoder, DecodesOneIndentedLinePerInstruction) {
    const auto code = from_hex(GetParam().code);
    std::string expected;
    for (std::string_view rest = GetParam().lines; !rest.empty();) {
        // Every line of a case must end in a newline. Without one, find returns npos, end wraps to
        // 0, and the loop would go on forever without consuming anything.
        const std::size_t end = rest.find('\n') + 1;
        expected += "    " + std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    EXPECT_EQ(decoded(code, 4), expected);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, X86Decoder, testing::ValuesIn(decode_cases),
                         [](const auto& info) { return info.param.name; });

// ---- vm_disasm --decode ----------------------------------------------------

class VmDisasmDecode : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing a file.
        path = (std::filesystem::temp_directory_path() /
                ("x86_decode_test." + std::to_string(::getpid()) + ".vm"))
                   .string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // vm_disasm opens it.
        std::ofstream(path, std::ios::binary) << records;
    }
    void TearDown() override { std::filesystem::remove(path); }

    // Builds a record whose value1 is the count of code bytes, which may differ from the bytes
    // given in hex. The hex must fit in x86_code, as the copy has no bound. Callers also pass kind
    // 0, where opcode 13 still makes the record list as native code.
    static vm_instruction native(const std::string& hex, std::uint32_t count, std::uint8_t kind) {
        vm_instruction insn = make_record({.kind = kind, .opcode = 13, .value1 = count});
        const auto code = from_hex(hex);
        // Filling with nops first makes a read past the count visible as extra instructions; done
        // after the copy, it would wipe the code.
        std::memset(insn.x86_code, 0x90, sizeof insn.x86_code);
        std::copy(code.begin(), code.end(), insn.x86_code);
        return insn;
    }

    // A VM operation, native code with a count of 2 out of 4 bytes, a count
    // above 16, and a count of 0.
    const std::string records =
        bytes_of(make_record({.opcode = 16, .reg1 = 0, .value1 = 0x2c8b0d00})) +
        bytes_of(native("eb05ffff", 2, vm_kind_native)) +
        bytes_of(native("c70500104000785634128b44240490c3", 100, 0)) +
        bytes_of(native("90", 0, vm_kind_native));
    std::string path;
};

// The jmp lies in the second record, at 0x20, so its target is 0x20 + 2 + 5 = 0x27. The count of
// 100 is cut to the 16 bytes a record holds, and the count of 0 gives a heading with no decoded
// lines.
TEST_F(VmDisasmDecode, FollowsNativeLinesWithTheirInstructions) {
    if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    const std::string listing =
        "mov eax,[0x2c8b0d00]\n"
        "here x86 codes:0xeb 0x05 \n"
        "    jmp 0x00000027 (+0x07)\n"
        "here x86 codes:0xc7 0x05 0x00 0x10 0x40 0x00 0x78 0x56 0x34 0x12 0x8b 0x44 0x24 0x04 "
        "0x90 0xc3 \n"
        "    mov dword ptr [0x00401000], 0x12345678\n"
        "    mov eax, dword ptr [esp+0x04]\n"
        "    nop\n"
        "    ret\n"
        "here x86 codes:\n";
    auto r = run_process(VM_DISASM_PATH, {"--decode", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, listing);

    // The offset column "00000000: " is 10 characters wide, so decoded lines start after 10 + 4 =
    // 14 spaces. Just the start of the output is compared.
    r = run_process(VM_DISASM_PATH, {"-d", "-o", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Decoded lines keep four spaces from where the listing's text starts.
    const std::string start =
        "00000000: mov eax,[0x2c8b0d00]\n"
        "00000020: here x86 codes:0xeb 0x05 \n"
        "              jmp 0x00000027 (+0x07)\n";
    EXPECT_EQ(r.out.substr(0, start.size()), start);
}

// A relative branch shows its target at its record's place, as objdump
// does, and the distance it had before: each instruction's place is the
// record's and its own in the code, in 64 bits (past 4 GiB of a dump, or at
// a 64-bit address, as well).
TEST(X86Decode, ARelativeBranchShowsItsTargetAtItsPlace) {
    // The target is place + offset in code + length + displacement. In AfterOthers the jz sits 2
    // bytes in, so 0x20 + 2 + 2 + 0x0a = 0x2e, while the distance stays +0x0c because it counts
    // from the jz itself. Targets take at least 8 digits and grow past 4 GiB. Absolute jumps
    // through a register or memory get no target.
    if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    const struct {
        const char* name;
        const char* code;
        std::uint64_t place;
        const char* lines;
    } cases[] = {
        {"ShortForward", "740a", 0x20, "jz 0x0000002c (+0x0c)\n"},
        {"AfterOthers", "85c9740a", 0x20, "test ecx, ecx\njz 0x0000002e (+0x0c)\n"},
        {"Backward", "e8f0ffffff", 0x1000, "call 0x00000ff5 (-0x0b)\n"},
        {"ToItself", "ebfe", 0x40, "jmp 0x00000040 (+0x00)\n"},
        {"Loop", "e2fc", 0x80, "loop 0x0000007e (-0x02)\n"},
        {"PastFourGiB", "0f8410000000", 0x100000020, "jz 0x100000036 (+0x16)\n"},
        {"HighAddress", "eb05", 0x7f1234500000, "jmp 0x7f1234500007 (+0x07)\n"},
        {"NotRelative", "ffe0e9", 0x20, "jmp eax\ndb 0xe9\n"},
        {"MemoryOperand", "ff2500104000", 0x20, "jmp dword ptr [0x00401000]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> code = from_hex(c.code);
        std::string out(decode_room(0, code.size()), '\0');
        // decode_room is not told the place, so its bound must also cover the longer text of a
        // branch with its target.
        out.resize(decode_lines(*x86_decoder(), code.data(), code.size(), 0, out.data(), false,
                                nullptr, nullptr, c.place));
        EXPECT_EQ(out, c.lines);
        // Without a place, the distance alone, as before.
        EXPECT_EQ(decoded(code, 0).find(" ("), std::string::npos);
    }
}

TEST_F(VmDisasmDecode, AttSyntaxAndDecodedLinesInJsonAndColour) {
    if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    // The count of 5 ends the code at ff, though nop filler follows it in the record. Read on into
    // the filler, ff 90 would begin a six-byte call, so the final db line shows that decoding
    // stops at the count.
    const std::string code = bytes_of(native("8bc0fe07ff", 5, vm_kind_native));
    auto r = run_process(VM_DISASM_PATH, {"-d", "--syntax=att"}, {.stdin_text = code});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "here x86 codes:0x8b 0xc0 0xfe 0x07 0xff \n"
              "    mov %eax, %eax\n"
              "    incb (%edi)\n"
              "    .byte 0xff\n");
    r = run_process(VM_DISASM_PATH, {"-d", "--json"}, {.stdin_text = code});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The lengths run parallel to the texts and add up to the count: 2 + 2 + 1 = 5.
    EXPECT_NE(r.out.find(",\"x86\":[\"mov eax, eax\",\"inc byte ptr [edi]\",\"db 0xff\"],"
                         "\"x86_lengths\":[2,2,1]}\n"),
              std::string::npos)
        << r.out;
    // With the bytes, each instruction's place and bytes before its text.
    r = run_process(VM_DISASM_PATH, {"-d", "-b"}, {.stdin_text = code});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The listing's text starts after 73 columns when bytes are shown, and decoded lines add their
    // usual indent of 4.
    const std::string column(73 + 4, ' ');
    EXPECT_NE(r.out.find("  here x86 codes:0x8b 0xc0 0xfe 0x07 0xff \n" + column +
                         "+0: 8b c0   mov eax, eax\n" + column +
                         "+2: fe 07   inc byte ptr [edi]\n" + column + "+4: ff      db 0xff\n"),
              std::string::npos)
        << r.out;
    r = run_process(VM_DISASM_PATH, {"-d", "--color=always", "-o"}, {.stdin_text = code});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The 14 spaces of indent come before the escape code, so only the instruction itself is
    // dimmed.
    EXPECT_NE(r.out.find("\n              \033[2mmov eax, eax\033[m\n"), std::string::npos)
        << r.out;
}

TEST(VmDisasmDecoderMissing, IsAFailureWithTheLoadersReasonNotMisuse) {
#ifdef VM_DISASM_MISSING_DECODER_PATH
    // The 64 zeros are 32 bytes, one whole record, so the input is well formed and the failure can
    // come only from loading the decoder. Exit status 1 sets this apart from misuse, which gives
    // 2.
    const auto r = run_process(VM_DISASM_MISSING_DECODER_PATH, {"-d", "-x", std::string(64, '0')});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // The end of the message is the dynamic loader's own wording, so it depends on the C library.
    EXPECT_EQ(r.err,
              "vm_disasm: --decode: cannot load the x86 decoder: libZydis-not-installed.so.0: "
              "cannot open shared object file: No such file or directory\n");
#else
    GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
#endif
}

TEST_F(VmDisasmDecode, ManyRecordsDecodeWholeAcrossOutputWrites) {
    // A record gives 96 bytes of heading and 16 times 8 bytes of nop lines, 224 in all, so 5000
    // records make 1120000 bytes. A nop shows no address, which is why every record's expected
    // text is the same.
    if (x86_decoder() == nullptr) GTEST_SKIP() << "this build has no x86 decoder (Zydis)";
    // 16 one-byte instructions each: far more decoded text than one output buffer.
    const std::string record = bytes_of(native("90909090909090909090909090909090", 16, 0));
    std::string many, expected;
    std::string line = "here x86 codes:";
    for (int i = 0; i < 16; ++i)
        line += "0x90 ";
    line += "\n";
    for (int i = 0; i < 16; ++i)
        line += "    nop\n";
    for (int i = 0; i < 5000; ++i)
        many += record, expected += line;
    const auto r = run_process(VM_DISASM_PATH, {"-d"}, {.stdin_text = many});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// Needs no decoder and so has no skip. The expected text comes from the library's own listing of
// each record, which ties the plain output to it.
TEST_F(VmDisasmDecode, WithoutTheOptionTheListingIsUnchanged) {
    std::string expected;
    for (std::size_t at = 0; at < records.size(); at += vm_instruction_size)
        expected += listing_of(vm_instruction_from_bytes(records.data() + at));
    const auto r = run_process(VM_DISASM_PATH, {path});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST_F(VmDisasmDecode, ABuildWithoutADecoderRefusesTheOption) {
    // The skip is reversed here: this runs just where the other decoding tests cannot. Asking for
    // an option the build lacks counts as misuse, hence status 2 and the pointer to --help.
    if (x86_decoder() != nullptr) GTEST_SKIP() << "this build decodes x86";
    const auto r = run_process(VM_DISASM_PATH, {"--decode", path});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vm_disasm: --decode: this build has no x86 decoding\n"
              "Try 'vm_disasm --help' for more information.\n");
}

}  // namespace
