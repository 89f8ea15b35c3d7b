// Writes each program's bash completion into DIR, made from the same
// option definitions as its parser and --help.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "asm_options.h"
#include "common/command_line.h"
#include "disasm_options.h"
#include "scan_options.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: make_completion DIR\n");
        return 2;
    }
    for (const tool_definition* tool : {&disasm_tool, &asm_tool, &scan_tool}) {
        const std::string path = std::string(argv[1]) + "/" + tool->program;
        const std::string text = bash_completion(*tool);
        std::FILE* f = std::fopen(path.c_str(), "w");
        const bool written = f != nullptr && std::fputs(text.c_str(), f) >= 0;
        if (f == nullptr || std::fclose(f) != 0 || !written) {
            std::fprintf(stderr, "make_completion: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
