#include "disasm_options.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/command_line.h"

namespace {

enum {
    json_option = 256,
    syntax_option,
    color_option,
    addresses_option,
};

// The same nine words that color_named matches; a change to one list needs the same change in the
// other.
constexpr const char* color_words = "auto always never yes no force none tty if-tty";

const option_definition options[] = {
    {'o', "offsets", option_argument::none, nullptr,
     "start each line with the record's byte offset in its input"},
    {addresses_option, "addresses", option_argument::none, nullptr,
     "list an ELF file's records by virtual address (what its PT_LOAD segments map), each line "
     "starting with its address; -s N then takes an address"},
    {'s', "skip", option_argument::required, "N",
     "start at byte N of each input (decimal, or hex after 0x, as vm_scan prints offsets)"},
    {'n', "count", option_argument::required, "N", "list at most N records of each input"},
    {'a', "all", option_argument::none, nullptr,
     "a line for every record, also those without text"},
    {'b', "bytes", option_argument::none, nullptr,
     "show each record's 32 bytes in hex before its text"},
    {json_option, "json", option_argument::none, nullptr,
     "JSON Lines: one object per record (see the man page)"},
    {'x', "hex", option_argument::required, "TEXT",
     "list the records spelled out in TEXT (hex digits of either case, white space "
     "ignored) instead of reading files"},
    {'d', "decode", option_argument::none, nullptr,
     "follow each native-code line with its x86 instructions"},
    {syntax_option, "syntax", option_argument::required, "SYNTAX",
     "x86 syntax for --decode: intel (the default) or att", "intel att"},
    {color_option, "color", option_argument::optional, "WHEN",
     "colour the text: auto (the default: on a terminal only), always or never (or GNU's "
     "yes, no, tty...)",
     color_words},
    {color_option, "colour", option_argument::optional, "WHEN", nullptr, color_words},
    jobs_option("list a regular file on N threads (1: one thread); by default, a file of 24 MiB "
                "or more on one per processor, up to 16"),
    progress_option,
    no_progress_option,
    help_option,
    version_option,
};

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declaration in
// disasm_options.h gives this one external linkage, so that header must stay included here.
const tool_definition disasm_tool = {
    "vm_disasm",
    "[OPTION]... [FILE]...",
    "List the VM instruction records in each FILE (32-byte records, back to back)\n"
    "as assembly-like text, one line per record. With no FILE, or when FILE is -,\n"
    "read standard input.\n",
    options,
    "With more than one input, each one's lines follow a header '==> NAME <=='.\n"
    "\n"
    "Exit status: 0 if all went well, 1 if an input could not be read whole or the\n"
    "output could not be written, 2 for misuse.\n",
};

namespace {

// WHEN as GNU's tools take it: their synonyms too.
bool color_named(const char* when, color_mode& mode) {
    // Matching is exact and case-sensitive: "tty" gives auto_, "TTY" matches nothing.
    static const struct {
        const char* name;
        color_mode mode;
    } names[] = {
        {"auto", color_mode::auto_},    {"tty", color_mode::auto_},  {"if-tty", color_mode::auto_},
        {"always", color_mode::always}, {"yes", color_mode::always}, {"force", color_mode::always},
        {"never", color_mode::never},   {"no", color_mode::never},   {"none", color_mode::never}};
    // On a match the comma expression stores the mode and then yields true; without one, `mode`
    // keeps its earlier value.
    for (const auto& n : names)
        if (std::strcmp(when, n.name) == 0) return mode = n.mode, true;
    return false;
}

}  // namespace

command_line parse_disasm_command_line(int argc, char** argv, disasm_options& o) {
    command_line line(disasm_tool, argc, argv);
    const char* skip_text = nullptr;  // an address with --addresses, which may come after
    while (line.next()) {
        const char* value = line.value();
        switch (line.id()) {
            case 'o':
                o.offsets = true;
                break;
            case 's':
                if (std::string why = parse_number(value, "a byte count", o.skip); !why.empty())
                    line.refuse(std::move(why));
                skip_text = value;
                break;
            case 'n':
                if (std::string why = parse_number(value, "a record count", o.count); !why.empty())
                    line.refuse(std::move(why));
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
                o.hex_texts.push_back({value, line.name()});
                break;
            case 'd':
                o.decode = true;
                break;
            case syntax_option:
                if (std::strcmp(value, "intel") == 0)
                    o.syntax = x86_syntax::intel;
                else if (std::strcmp(value, "att") == 0)
                    o.syntax = x86_syntax::att;
                else
                    line.refuse(std::string("unknown syntax '") + value + "' (intel or att)");
                break;
            case addresses_option:
                o.addresses = true;
                break;
            case color_option:
                if (value == nullptr)
                    o.color = color_mode::auto_;
                else if (!color_named(value, o.color))
                    line.refuse(std::string("unknown value '") + value +
                                "' (auto, always or never)");
                break;
        }
    }
    // No file is larger: a skip past it reaches nothing, on any input.
    if (!line.refused() && skip_text != nullptr && !o.addresses &&
        o.skip > static_cast<std::uint64_t>(INT64_MAX))
        line.refuse(std::string("not a byte count any input reaches (at most "
                                "9223372036854775807): ") +
                    skip_text);
    o.skip_given = skip_text != nullptr;
    o.help = line.help();
    o.version = line.version();
    o.progress = line.progress();
    o.jobs = line.jobs();
    if (line.refused()) return line;
    o.files = line.operands();
    if (!o.hex_texts.empty() && !o.files.empty())
        line.refuse(o.files.front(), "a FILE cannot be given with -x");
    else if (o.addresses && !o.hex_texts.empty())
        line.refuse("--addresses", "needs an ELF file, not -x's records");
    else if (o.addresses && o.json)
        line.refuse("--addresses", "not with --json, whose records have their offsets");
    return line;
}
