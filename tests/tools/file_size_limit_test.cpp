// Every tool past the file size limit (ulimit -f): the write fails, the tool
// says "File too large" and ends with status 1, never killed by SIGXFSZ
// with its output cut and nothing said.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Varied code that vm_scan finds as a run of 36 records.
const char* const code_text =
    "mov ecx,0x00401000\nvm_push edx\nadd esi,edi\nxor eax,0x0000002a\n"
    "mov [ebx+0x00000010],ecx\nvm_pop edi\nsub edx,esi\nmov eax,[0x00402000]\n"
    "here x86 codes:0x8b 0xc0\nidiv ebx\nvm_pushad\nadd ecx,[0x00403000]\n";

class FileSizeLimit : public scratch_dir_test {};

TEST_F(FileSizeLimit, EveryToolSaysFileTooLargeWithStatusOne) {
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += code_text;
    const std::string source = file("code.txt", text);
    const auto assembled = run_process(VM_ASM_PATH, {source});
    ASSERT_EQ(assembled.exit_status, 0) << assembled.err;
    const std::string code = file("code.vm", assembled.out);
    const struct {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {VM_DISASM_PATH, {code}},         {VM_DISASM_PATH, {"-j", "2", "-o", code}},
        {VM_ASM_PATH, {source}},          {VM_SCAN_PATH, {code}},
        {VM_SCAN_PATH, {"--list", code}}, {VM_LISTING_PATH, {}},
    };
    const std::string out = (dir / "out").string();
    for (const auto& c : cases) {
        const std::string name = fs::path(c.tool).filename().string();
        std::vector<std::string> args = {"-c", "ulimit -f 0; exec \"$0\" \"$@\" > " + out, c.tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_process("/bin/sh", args);
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_EQ(r.exit_status, 1) << name;
        EXPECT_EQ(r.err, name + ": write error: File too large\n") << name;
        EXPECT_EQ(fs::file_size(out), 0u) << name;
    }
}

}  // namespace
