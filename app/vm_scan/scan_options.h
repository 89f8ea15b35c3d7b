// The command line of vm_scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vm_listing/scan.h>
#include "common/command_line.h"
#include "common/progress.h"

struct scan_options {
    std::uint64_t min_records = vm_scan_default_min_records;
    double threshold = vm_scan_default_min_score;  ///< bits
    bool list = false, json = false, check = true, help = false, version = false;
    unsigned jobs = 0;  ///< 0: by the input's size
    progress_mode progress = progress_mode::auto_;
    std::string extract;    ///< a directory, "-" for standard output, empty for none
    std::string map;        ///< the SVG file to draw, empty for none
    std::uint64_t pid = 0;  ///< --pid: the process to scan, 0 for none
    std::vector<std::string> files;
};

/// Reads `argv` into `o`, which holds the defaults; refused() tells misuse.
command_line parse_scan_command_line(int argc, char** argv, scan_options& o);

/// Its options, --help and shell completion.
extern const tool_definition scan_tool;
