#include "command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include <vm_listing/vm_listing.h>
#include "quoted_name.h"
#include "tool_status.h"

namespace {

// Ids from 256 do not fit a letter: 'h' (104) has a short form, 0x1000 (4096) has none.
bool has_letter(const option_definition& o) {
    return o.id > 0 && o.id < 256;
}

// "  -s, --skip=N" or "      --color[=WHEN]".
std::string option_column(const option_definition& o) {
    // Both prefixes are six columns wide, so long names line up with or without a letter.
    std::string left =
        has_letter(o) ? std::string("  -") + static_cast<char>(o.id) + ", " : std::string("      ");
    left += std::string("--") + o.name;
    if (o.argument == option_argument::required) left += std::string("=") + o.value;
    if (o.argument == option_argument::optional) left += std::string("[=") + o.value + "]";
    return left;
}

// Appends `text` wrapped at word boundaries to lines of at most `width`
// columns, each after `indent` columns (the first line's already written).
void wrap(std::string& out, const char* text, std::size_t column, std::size_t width) {
    std::size_t at_column = column;
    bool line_start = true;
    for (const char* p = text; *p != '\0';) {
        while (*p == ' ')
            ++p;
        const char* end = p;
        while (*end != '\0' && *end != ' ')
            ++end;
        const auto word = static_cast<std::size_t>(end - p);
        // Only trailing blanks were left; going on would append a space at the line's end.
        if (word == 0) break;
        // The 1 is the blank before the word. At column 70 with width 79, a word of 8 still fits
        // (70 + 1 + 8 = 79) and one of 9 wraps. A word too wide for a line is written whole, since
        // the first word of a line never wraps.
        if (!line_start && at_column + 1 + word > width) {
            out += '\n';
            out.append(column, ' ');
            at_column = column;
            line_start = true;
        }
        if (!line_start) out += ' ', ++at_column;
        out.append(p, word);
        at_column += word;
        line_start = false;
        p = end;
    }
    out += '\n';
}

}  // namespace

std::string help_text(const tool_definition& tool) {
    constexpr std::size_t width = 79;
    std::size_t column = 0;
    // The help starts two columns after the widest option shown: "      --no-progress" is 19 wide,
    // so it alone would put the column at 21.
    for (const option_definition& o : tool.options)
        if (o.help != nullptr) column = std::max(column, option_column(o).size() + 2);
    std::string out = std::string("Usage: ") + tool.program + " " + tool.synopsis + "\n";
    out += tool.summary;
    out += "\n";
    for (const option_definition& o : tool.options) {
        if (o.help == nullptr) continue;
        std::string left = option_column(o);
        out += left;
        // Cannot underflow: the first loop measured the same options, skipping the same hidden
        // ones.
        out.append(column - left.size(), ' ');
        wrap(out, o.help, column, width);
    }
    if (tool.details != nullptr && *tool.details != '\0') out += std::string("\n") + tool.details;
    return out;
}

std::string bash_completion(const tool_definition& tool) {
    const std::string program = tool.program;
    std::string words, silent, cases;
    for (const option_definition& o : tool.options) {
        std::string names = std::string("--") + o.name;
        if (has_letter(o)) names = std::string("-") + static_cast<char>(o.id) + "|" + names;
        if (!words.empty()) words += ' ';
        // Cuts off the "-s|" of "-s|--skip", which is a case pattern; the word list offers long
        // names only.
        words += names.substr(names.find("--"));
        // The script looks for this "=" to suppress the space after a completed word.
        if (o.argument == option_argument::required) words += '=';
        if (o.argument == option_argument::none) continue;
        std::string reply;
        if (o.completes == nullptr)
            reply = "";
        else if (std::strcmp(o.completes, "<file>") == 0)
            reply = "_filedir";
        else if (std::strcmp(o.completes, "<dir>") == 0)
            reply = "_filedir -d";
        else
            reply = std::string("COMPREPLY=($(compgen -W '") + o.completes + "' -- \"$cur\"))";
        // Without $split the next word is not this option's argument, so the arm falls through to
        // the general completion.
        if (o.argument == option_argument::optional) {
            // Its argument only ever follows an "=".
            if (!reply.empty())
                cases += "        " + names + ")\n            if $split; then\n                " +
                         reply + "\n                return\n            fi\n            ;;\n";
        } else if (reply.empty()) {
            // Options whose argument has no completion share one arm that just returns; otherwise
            // the script would go on to offer file names for a number.
            silent += (silent.empty() ? "" : "|") + names;
        } else {
            cases += "        " + names + ")\n            " + reply +
                     "\n            return\n            ;;\n";
        }
    }
    if (!silent.empty()) cases += "        " + silent + ")\n            return\n            ;;\n";
    const std::string function = "_" + program;
    return "# bash completion for " + program +
           ", made from its option definitions       -*- shell-script -*-\n\n" + function +
           R"(()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
)" + cases +
           R"(    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W ')" +
           words + R"(' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F )" +
           function + " " + program + "\n\n# ex: filetype=sh\n";
}

command_line::command_line(const tool_definition& tool, int argc, char** argv)
    // A leading ':' makes a missing argument ':', told from '?'.
    : argc_(argc), argv_(argv), short_options_(1, ':') {
    for (const option_definition& o : tool.options) {
        const int has_arg = o.argument == option_argument::none       ? no_argument
                            : o.argument == option_argument::required ? required_argument
                                                                      : optional_argument;
        // With a null flag getopt_long returns the id itself, so the short and long forms arrive
        // as the same value. The name pointer is kept, so the table's strings must outlive this
        // object.
        long_options_.push_back({o.name, has_arg, nullptr, o.id});
        if (!has_letter(o)) continue;
        short_options_ += static_cast<char>(o.id);
        if (o.argument == option_argument::required) short_options_ += ':';
        if (o.argument == option_argument::optional) short_options_ += "::";
    }
    // The null name ends the table for getopt_long and for the loops in describe_misuse().
    long_options_.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;  // messages are ours, in our format
    optind = 0;  // 0 also resets GNU getopt's internal state
}

bool command_line::next() {
    if (refused()) return false;
    int index = -1;
    int c;
    for (;;) {
        c = getopt_long(argc_, argv_, short_options_.c_str(), long_options_.data(), &index);
        if (c == jobs_option_id) {
            if (std::string why = parse_jobs(optarg, jobs_); !why.empty()) {
                refuse(named(c, index), std::move(why));
                return false;
            }
        } else if (c == help_option.id)
            help_ = true;
        else if (c == version_option.id)
            version_ = true;
        else if (c == progress_option_id)
            progress_ = progress_mode::always;
        else if (c == no_progress_option_id)
            progress_ = progress_mode::never;
        else
            break;
        index = -1;
    }
    if (c == -1) return false;
    if (c == ':' || c == '?') {
        describe_misuse(c);
        return false;
    }
    id_ = c;
    value_ = optarg;
    name_ = named(c, index);
    return true;
}

std::string command_line::named(int c, int index) const {
    return index >= 0 ? std::string("--") + long_options_[static_cast<std::size_t>(index)].name
                      : std::string("-") + static_cast<char>(c);
}

void command_line::refuse(std::string subject, std::string why) {
    subject_ = std::move(subject);
    // refused() tests for a non-empty why, so an empty one needs a text to count.
    why_ = why.empty() ? "refused" : std::move(why);
}

std::vector<std::string> command_line::operands() const {
    std::vector<std::string> operands;
    for (int i = optind; i < argc_; ++i)
        operands.emplace_back(argv_[i]);
    return operands;
}

// Names the misused option as the user wrote it: a long one up to any "=",
// a short one by its letter (it may sit inside a group such as "-oq"). A
// long one may be an abbreviation: the why then names the option it is.
void command_line::describe_misuse(int c) {
    // getopt_long has already stepped past a long option's word. Within a group of letters it may
    // not have, so short options are named from optopt instead.
    const std::string word = argv_[optind - 1];
    const std::string name = word.substr(0, word.find('='));
    const bool written_long = name.size() > 2 && name.compare(0, 2, "--") == 0;
    const option* known = nullptr;  // the long option getopt took it for
    if (written_long && optopt != 0)
        for (const option* o = long_options_.data(); o->name != nullptr && known == nullptr; ++o)
            if (o->val == optopt && std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0)
                known = o;
    const bool is_long = optopt == 0 || known != nullptr;  // optopt 0: unknown or ambiguous
    const std::string subject = is_long ? name : std::string("-") + static_cast<char>(optopt);
    const std::string full = known != nullptr ? std::string("--") + known->name : name;
    // For "--min-r" standing for --min-records, a missing argument reads "missing argument
    // (--min-records)"; a name written in full adds nothing.
    const std::string which = full != name ? " (" + full + ")" : "";
    if (c == ':') return refuse(subject, "missing argument" + which);
    if (known != nullptr)
        return refuse(subject, (full != name ? full + " " : std::string()) + "takes no argument");
    // An abbreviation of more than one option is ambiguous, not unknown.
    std::string fits;
    // Neighbouring entries with the same id are spellings of one option and count once, so such
    // spellings must stand together in the table.
    int fitting = 0, last_val = -1;
    if (is_long && name.size() > 2)
        for (const option* o = long_options_.data(); o->name != nullptr; ++o)
            if (std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0 &&
                o->val != last_val) {
                fits += std::string(fitting++ == 0 ? "" : ", ") + "--" + o->name;
                last_val = o->val;
            }
    refuse(subject, fitting > 1 ? "ambiguous option (could be " + fits + ")" : "unknown option");
}

int report_misuse(const char* program, const std::string& subject, const std::string& why) {
    report_error(program, quoted_name(subject).c_str(), why.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return exit_misuse;
}

int show_help(const tool_definition& tool) {
    std::fputs(help_text(tool).c_str(), stdout);
    return finish_stdout(tool.program);
}

int show_version(const char* program) {
    std::printf("%s (vm_listing) %s\n", program, VM_LISTING_VERSION);
    return finish_stdout(program);
}

std::string parse_number(const char* text, const char* what, std::uint64_t& value) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    const std::size_t length = std::strlen(digits);
    const bool decimal_only = length > 0 && std::strspn(digits, "0123456789") == length;
    const bool hex_only = length > 0 && std::strspn(digits, "0123456789abcdefABCDEF") == length;
    if (!hex && hex_only && digits[0] == '0' && length > 1) {
        // 010 is octal to C, and 000493e0 is hex without its 0x: neither is
        // guessed at.
        std::string why = std::string("a leading 0 leaves the base unclear: ") + text +
                          " (write 0x" + text + " for hex";
        if (decimal_only) {
            const std::size_t zeros = std::strspn(text, "0");
            why += ", " + (text[zeros] == '\0' ? std::string("0") : std::string(text + zeros)) +
                   " for decimal";
        }
        return why + ")";
    }
    const auto refused = [&] {
        std::string why = std::string("not ") + what + ": " + text;
        // Digits and letters a-f look like an offset copied without its 0x
        // ("1000abcd"); a word ("abc") does not.
        if (!hex && hex_only && !decimal_only && std::strpbrk(text, "0123456789") != nullptr)
            why += std::string(" (write 0x") + text + " for hex)";
        return why;
    };
    if (!(hex ? hex_only : decimal_only)) return refused();
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t v = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        const char c = *p;
        const std::uint64_t digit = c <= '9'   ? static_cast<std::uint64_t>(c - '0')
                                    : c >= 'a' ? static_cast<std::uint64_t>(c - 'a' + 10)
                                               : static_cast<std::uint64_t>(c - 'A' + 10);
        if (v > (UINT64_MAX - digit) / base) return refused();
        v = v * base + digit;
    }
    value = v;
    return {};
}

std::string parse_jobs(const char* text, unsigned& jobs) {
    constexpr std::uint64_t max_jobs = 1024;
    const std::string what = "a thread count from 1 to " + std::to_string(max_jobs);
    std::uint64_t n = 0;
    if (std::string why = parse_number(text, what.c_str(), n); !why.empty()) return why;
    if (n < 1 || n > max_jobs) return "not " + what + ": " + text;
    jobs = static_cast<unsigned>(n);
    return {};
}
