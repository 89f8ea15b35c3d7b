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
    bool addresses = false;  ///< an ELF file's records by virtual address; -s an address
    bool decode = false;
    bool all = false;    ///< a line for every record, a placeholder for those without text
    bool bytes = false;  ///< the record's bytes in hex before its text
    bool json = false;   ///< JSON Lines, one object per record
    bool help = false;
    bool version = false;
    std::uint64_t skip = 0;            ///< bytes to pass over at the start of each input
    bool skip_given = false;           ///< -s was given (with --addresses, an address)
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

/// Reads `argv` into `o`, which holds the defaults; refused() tells misuse.
command_line parse_disasm_command_line(int argc, char** argv, disasm_options& o);

/// Its options, --help and shell completion.
extern const tool_definition disasm_tool;
