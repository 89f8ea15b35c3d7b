// The command line of vm_disasm.
#pragma once

#include <string>
#include <vector>

struct disasm_options {
    bool offsets = false;
    bool decode = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> hex_texts;  ///< -x TEXT, in order
    std::vector<std::string> files;      ///< FILE operands; "-" is standard input
};

struct parsed_command_line {
    disasm_options options;
    std::string error_subject;  ///< what was misused ("--foo", "-x"); empty when all is well
    std::string error;          ///< why
};

/// Parses `argv` GNU-style: options and operands in any order, "--" ends options.
parsed_command_line parse_disasm_command_line(int argc, char** argv);

/// The text of --help.
extern const char disasm_usage[];
