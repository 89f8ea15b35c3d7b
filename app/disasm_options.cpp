/*
 * Turns vm_disasm's arguments into a parsed_command_line by way of getopt_long. Options are
 * gathered in a loop that ends at the first misuse, operands after it, and last comes the check
 * that -x and files are not mixed. Misuse is told only through the two error strings, and the
 * options read before it stay set, so a caller looks at the error first. getopt keeps its state in
 * globals, so two parses must not overlap.
 */
#include "disasm_options.h"

#include <getopt.h>

#include <string>

const char disasm_usage[] =
    "Usage: vm_disasm [OPTION]... [FILE]...\n"
    "List the VM instruction records in each FILE (32-byte records, back to back)\n"
    "as assembly-like text, one line per record. With no FILE, or when FILE is -,\n"
    "read standard input.\n"
    "\n"
    "  -o, --offsets    start each line with the record's byte offset in its input\n"
    "  -x, --hex=TEXT   list the records spelled out in TEXT (hex digits of either\n"
    "                   case, white space ignored) instead of reading files\n"
    "  -d, --decode     follow each native-code line with its x86 instructions\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Exit status: 0 if all went well, 1 if an input could not be read whole or the\n"
    "output could not be written, 2 for misuse.\n";

namespace {

// Names the misused option as the user wrote it: a long one up to any "=",
// a short one by its letter (it may sit inside a group such as "-oq").
void describe_misuse(int c, const std::string& word, const option* long_options,
                     parsed_command_line& parsed) {
    const std::string name = word.substr(0, word.find('='));
    bool is_long = optopt == 0;  // an unknown or ambiguous long option
    // A known long option leaves its `val` in optopt, the same letter as its short form, so only
    // the spelling tells them apart: "--hex" without TEXT gives 'x' and is named "--hex", not
    // "-x".
    for (const option* o = long_options; o->name != nullptr && !is_long; ++o)
        is_long = o->val == optopt && name == std::string("--") + o->name;
    parsed.error_subject = is_long ? name : std::string("-") + static_cast<char>(optopt);
    // What is left after ':' is '?'. With a long option and optopt set, that means a value given
    // to an option that takes none, as in "--help=x".
    if (c == ':')
        parsed.error = "missing argument";
    else if (is_long && optopt != 0)
        parsed.error = "takes no argument";
    else
        parsed.error = "unknown option";
}

}  // namespace

parsed_command_line parse_disasm_command_line(int argc, char** argv) {
    // Above any character code, so that --version cannot collide with a short option's letter.
    enum { version_option = 256 };
    static const option long_options[] = {{"offsets", no_argument, nullptr, 'o'},
                                          {"hex", required_argument, nullptr, 'x'},
                                          {"decode", no_argument, nullptr, 'd'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, version_option},
                                          {nullptr, 0, nullptr, 0}};

    parsed_command_line parsed;
    disasm_options& o = parsed.options;
    opterr = 0;  // messages are ours, in our format
    optind = 0;  // 0 also resets GNU getopt's internal state
    for (;;) {
        // The leading ':' makes getopt return ':' for a missing argument, which would otherwise
        // come back as '?' like an unknown option.
        const int c = getopt_long(argc, argv, ":ox:dh", long_options, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'o':
                o.offsets = true;
                break;
            case 'x':
                o.hex_texts.emplace_back(optarg);
                break;
            case 'd':
                o.decode = true;
                break;
            case 'h':
                o.help = true;
                break;
            case version_option:
                o.version = true;
                break;
            case ':':
            case '?':
                // After a long option optind is already past its word. Inside a group of short
                // ones it is not, but there the letter in optopt gives the name.
                describe_misuse(c, argv[optind - 1], long_options, parsed);
                return parsed;
        }
    }
    // GNU getopt by default moves operands behind the options as it goes, so what remains from
    // optind on is the FILE list, in its given order.
    for (int i = optind; i < argc; ++i)
        o.files.emplace_back(argv[i]);
    if (!o.hex_texts.empty() && !o.files.empty()) {
        parsed.error_subject = o.files.front();
        parsed.error = "a FILE cannot be given with -x";
    }
    return parsed;
}
