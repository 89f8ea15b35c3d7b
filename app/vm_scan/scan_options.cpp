#include "scan_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum {
    json_option = 256,
    no_check_option,
    extract_option,
    map_option,
    pid_option,
};

const option_definition options[] = {
    {'n', "min-records", option_argument::required, "N",
     "report runs of N records or more (default 8)"},
    {'t', "threshold", option_argument::required, "BITS",
     "report runs that score BITS or more (default 56)"},
    {'l', "list", option_argument::none, nullptr,
     "follow each run with its listing, as vm_disasm -o shows it, offsets being the file's "
     "own"},
    {json_option, "json", option_argument::none, nullptr,
     "JSON Lines: one object per run (see the man page)"},
    {extract_option, "extract", option_argument::required, "DIR",
     "write each run's records to a new file in DIR, named by the input and the run's offset "
     "(never over a file); with DIR '-', to standard output, and no report",
     "<dir>"},
    {map_option, "map", option_argument::required, "FILE",
     "draw the runs of each input along its offsets, shaded by score, with the bytes' entropy "
     "beside them, as an SVG picture in FILE (replaced only when it is written whole)",
     "<file>"},
    {pid_option, "pid", option_argument::required, "PID",
     "scan the memory of running process PID instead of files: each readable mapping, each run "
     "at its address with the mapping's name (needs a debugger's permission)"},
    {no_check_option, "no-x86-check", option_argument::none, nullptr,
     "take any native-code bytes, not only whole x86 instructions (the check needs Zydis; "
     "without it, none)"},
    jobs_option("scan a regular file on N threads (default: one per processor, up to 16, one for "
                "each 8 MiB)"),
    progress_option,
    no_progress_option,
    help_option,
    version_option,
};

constexpr double max_bits = 1e15;  // far past any run's score, and exact as a double
constexpr char bits_what[] = "a score in bits from 0 to 1e15";
constexpr char min_records_what[] = "a record count from 1 to 18446744073709551615";

// A score: a number as every count is read (parse_number), or decimal with
// a fraction or an exponent ("12.5", ".5", "1e3"); not what else strtod
// takes (blanks, a sign, "inf", hex fractions), nor a leading 0 before
// digits. Returns why not, empty when read.
std::string parse_bits(const char* text, double& value) {
    std::uint64_t whole = 0;
    std::string why = parse_number(text, bits_what, whole);
    if (why.empty()) {
        if (static_cast<double>(whole) > max_bits)
            return std::string("not ") + bits_what + ": " + text;
        value = static_cast<double>(whole);
        return {};
    }
    const std::size_t length = std::strlen(text);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool decimal = std::strspn(text, "0123456789.eE+-") == length &&
                         (digit(text[0]) || (text[0] == '.' && digit(text[1]))) &&
                         !(text[0] == '0' && digit(text[1]));
    if (!decimal) return why;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // errno aside: a value too small for a double (1e-400) is 0 to all
    // purposes, and one too large is infinite, past the limit.
    if (end == text || *end != '\0' || !(v >= 0) || v > max_bits)
        return std::string("not ") + bits_what + ": " + text;
    value = v;
    return {};
}

}  // namespace

const tool_definition scan_tool = {
    "vm_scan",
    "[OPTION]... [FILE]...",
    "Find runs of VM instruction records (32-byte records, at any byte offset)\n"
    "inside each FILE, and report each run on a line: its byte offset in hex after\n"
    "0x (as vm_disasm -s takes it), its records, its score (the evidence, in bits,\n"
    "that it is code) and its share of native-code records. With no FILE, or when\n"
    "FILE is -, read standard input.\n",
    options,
    "With more than one input, each one's runs follow a header '==> NAME <=='.\n"
    "\n"
    "Exit status: 0 if every input was scanned (runs found or not), 1 if an input\n"
    "could not be read or the output could not be written, 2 for misuse.\n",
};

command_line parse_scan_command_line(int argc, char** argv, scan_options& o) {
    command_line line(scan_tool, argc, argv);
    while (line.next()) {
        const char* value = line.value();
        switch (line.id()) {
            case 'n':
                if (std::string why = parse_number(value, min_records_what, o.min_records);
                    !why.empty())
                    line.refuse(std::move(why));
                else if (o.min_records == 0)
                    line.refuse(std::string("not ") + min_records_what + ": " + value);
                break;
            case 't':
                if (std::string why = parse_bits(value, o.threshold); !why.empty())
                    line.refuse(std::move(why));
                break;
            case 'l':
                o.list = true;
                break;
            case json_option:
                o.json = true;
                break;
            case no_check_option:
                o.check = false;
                break;
            case extract_option:
                if (*value == '\0')
                    line.refuse("empty directory name");
                else
                    o.extract = value;
                break;
            case pid_option:
                if (std::string why = parse_number(value, "a process id", o.pid); !why.empty())
                    line.refuse(std::move(why));
                else if (o.pid == 0 || o.pid > 0x7fffffff)
                    line.refuse(std::string("not a process id: ") + value);
                break;
            case map_option:
                if (*value == '\0')
                    line.refuse("empty file name");
                else if (std::string(value) == "-")
                    line.refuse("standard output carries the report: name a file");
                else
                    o.map = value;
                break;
        }
    }
    o.help = line.help();
    o.version = line.version();
    o.progress = line.progress();
    o.jobs = line.jobs();
    if (line.refused()) return line;
    o.files = line.operands();
    if (o.pid != 0 && !o.files.empty())
        line.refuse(o.files.front(), "a FILE cannot be given with --pid");
    else if (o.pid != 0 && !o.map.empty())
        line.refuse("--map", "draws files, not a process (--pid)");
    if (o.extract == "-" && (o.list || o.json))
        line.refuse("--extract=-", "writes records, not a report: not with --list or --json");
    return line;
}
