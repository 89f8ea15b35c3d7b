// The command line of vm_asm.
#pragma once

#include <string>
#include <vector>

#include "common/command_line.h"

struct asm_options {
    std::string output;  ///< -o FILE; empty for standard output
    bool have_output = false;
    unsigned jobs = 0;  ///< 0: threads for a large regular file by default
    bool help = false, version = false;
    std::vector<std::string> files;
};

/// Reads `argv` into `o`, which holds the defaults; refused() tells misuse.
command_line parse_asm_command_line(int argc, char** argv, asm_options& o);

/// Its options, --help and shell completion.
extern const tool_definition asm_tool;
