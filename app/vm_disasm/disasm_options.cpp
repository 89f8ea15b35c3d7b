#include "disasm_options.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/command_line.h"

const char disasm_usage[] =
    "Usage: vm_disasm [OPTION]... [FILE]...\n"
    "List the VM instruction records in each FILE (32-byte records, back to back)\n"
    "as assembly-like text, one line per record. With no FILE, or when FILE is -,\n"
    "read standard input.\n"
    "\n"
    "  -o, --offsets        start each line with the record's byte offset in its input\n"
    "  -s, --skip=N         start at byte N of each input (decimal, or hex after 0x)\n"
    "  -n, --count=N        list at most N records of each input\n"
    "  -a, --all            a line for every record, also those without text\n"
    "  -b, --bytes          show each record's 32 bytes in hex before its text\n"
    "      --json           JSON Lines: one object per record (see the man page)\n"
    "  -x, --hex=TEXT       list the records spelled out in TEXT (hex digits of either\n"
    "                       case, white space ignored) instead of reading files\n"
    "  -d, --decode         follow each native-code line with its x86 instructions\n"
    "      --syntax=SYNTAX  x86 syntax for --decode: intel (the default) or att\n"
    "      --color[=WHEN]   colour the text: auto (the default: on a terminal only),\n"
    "                       always or never (or GNU's yes, no, tty...)\n"
    "  -j, --jobs=N         list a regular file on N threads (1: one thread); by\n"
    "                       default, one per processor (up to 16) for files of\n"
    "                       24 MiB or more\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "With more than one input, each one's lines follow a header '==> NAME <=='.\n"
    "\n"
    "Exit status: 0 if all went well, 1 if an input could not be read whole or the\n"
    "output could not be written, 2 for misuse.\n";

namespace {

enum {
    json_option = 256,
    syntax_option,
    color_option,
};

// WHEN as GNU's tools take it: their synonyms too.
bool color_named(const char* when, color_mode& mode) {
    static const struct {
        const char* name;
        color_mode mode;
    } names[] = {
        {"auto", color_mode::auto_},    {"tty", color_mode::auto_},  {"if-tty", color_mode::auto_},
        {"always", color_mode::always}, {"yes", color_mode::always}, {"force", color_mode::always},
        {"never", color_mode::never},   {"no", color_mode::never},   {"none", color_mode::never}};
    for (const auto& n : names)
        if (std::strcmp(when, n.name) == 0) return mode = n.mode, true;
    return false;
}

const option long_options[] = {{"offsets", no_argument, nullptr, 'o'},
                               {"skip", required_argument, nullptr, 's'},
                               {"count", required_argument, nullptr, 'n'},
                               {"all", no_argument, nullptr, 'a'},
                               {"bytes", no_argument, nullptr, 'b'},
                               {"json", no_argument, nullptr, json_option},
                               {"hex", required_argument, nullptr, 'x'},
                               {"decode", no_argument, nullptr, 'd'},
                               {"syntax", required_argument, nullptr, syntax_option},
                               {"color", optional_argument, nullptr, color_option},
                               {"colour", optional_argument, nullptr, color_option},
                               {"jobs", required_argument, nullptr, 'j'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'V'},
                               {nullptr, 0, nullptr, 0}};

void refuse(parsed_command_line& parsed, std::string subject, std::string why) {
    parsed.error_subject = std::move(subject);
    parsed.error = std::move(why);
}

}  // namespace

parsed_command_line parse_disasm_command_line(int argc, char** argv) {
    parsed_command_line parsed;
    disasm_options& o = parsed.options;
    opterr = 0;  // messages are ours, in our format
    optind = 0;  // 0 also resets GNU getopt's internal state
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, ":os:n:abx:dj:hV", long_options, &index);
        if (c == -1) break;
        const std::string name = option_name(c, index, long_options);
        switch (c) {
            case 'o':
                o.offsets = true;
                break;
            case 's':
                if (!parse_count(optarg, o.skip))
                    return refuse(parsed, name, std::string("not a byte count: ") + optarg), parsed;
                // No file is larger: a skip past it reaches nothing, on any input.
                if (o.skip > static_cast<std::uint64_t>(INT64_MAX))
                    return refuse(parsed, name,
                                  std::string("not a byte count any input reaches (at most "
                                              "9223372036854775807): ") +
                                      optarg),
                           parsed;
                break;
            case 'n':
                if (!parse_count(optarg, o.count))
                    return refuse(parsed, name, std::string("not a record count: ") + optarg),
                           parsed;
                break;
            case 'a':
                o.all = true;
                break;
            case 'b':
                o.bytes = true;
                break;
            case json_option:
                o.json = true;
                break;
            case 'x':
                o.hex_texts.push_back({optarg, name});
                break;
            case 'd':
                o.decode = true;
                break;
            case syntax_option:
                if (std::strcmp(optarg, "intel") == 0)
                    o.syntax = x86_syntax::intel;
                else if (std::strcmp(optarg, "att") == 0)
                    o.syntax = x86_syntax::att;
                else
                    return refuse(parsed, name,
                                  std::string("unknown syntax '") + optarg + "' (intel or att)"),
                           parsed;
                break;
            case color_option:
                if (optarg == nullptr) {
                    o.color = color_mode::auto_;
                } else if (!color_named(optarg, o.color)) {
                    return refuse(parsed, name,
                                  std::string("unknown value '") + optarg +
                                      "' (auto, always or never)"),
                           parsed;
                }
                break;
            case 'j':
                if (std::string why = parse_jobs(optarg, o.jobs); !why.empty())
                    return refuse(parsed, name, std::move(why)), parsed;
                break;
            case 'h':
                o.help = true;
                break;
            case 'V':
                o.version = true;
                break;
            case ':':
            case '?': {
                option_misuse misuse = describe_misuse(c, argv[optind - 1], long_options);
                return refuse(parsed, std::move(misuse.subject), std::move(misuse.why)), parsed;
            }
        }
    }
    for (int i = optind; i < argc; ++i)
        o.files.emplace_back(argv[i]);
    if (!o.hex_texts.empty() && !o.files.empty())
        refuse(parsed, o.files.front(), "a FILE cannot be given with -x");
    return parsed;
}
