// The command line of vm_disasm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/progress.h"
#include "decoders/instruction_decoder.h"

enum class color_mode { auto_, always, never };

/// One -x TEXT, with the name the user gave the option ("-x" or "--hex").
struct hex_text_option {
    std::string text;
    std::string name;
};

struct disasm_options {
    bool offsets = false;
    bool decode = false;
    bool all = false;    ///< a line for every record, a placeholder for those without text
    bool bytes = false;  ///< the record's bytes in hex before its text
    bool json = false;   ///< JSON Lines, one object per record
    bool help = false;
    bool version = false;
    std::uint64_t skip = 0;            ///< bytes to pass over at the start of each input
    std::uint64_t count = UINT64_MAX;  ///< records to list at most from each input
    /// Threads for a regular file; 0: as many as there are processors, for
    /// files large enough to gain from them.
    unsigned jobs = 0;
    x86_syntax syntax = x86_syntax::intel;
    color_mode color = color_mode::auto_;
    progress_mode progress = progress_mode::auto_;
    std::vector<hex_text_option> hex_texts;  ///< -x TEXT, in order
    std::vector<std::string> files;          ///< FILE operands; "-" is standard input
};

struct parsed_command_line {
    disasm_options options;
    std::string error_subject;  ///< what was misused ("--foo", "-x"); empty when all is well
    std::string error;          ///< why
};

/// Parses `argv` GNU-style: options and operands in any order, "--" ends options.
parsed_command_line parse_disasm_command_line(int argc, char** argv);

/// Its options, --help and shell completion.
extern const tool_definition disasm_tool;
