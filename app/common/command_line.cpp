#include "command_line.h"

#include <cstring>

// Names the misused option as the user wrote it: a long one up to any "=",
// a short one by its letter (it may sit inside a group such as "-oq"). A
// long one may be an abbreviation: the why then names the option it is.
option_misuse describe_misuse(int c, const std::string& word, const option* options) {
    const std::string name = word.substr(0, word.find('='));
    const bool written_long = name.size() > 2 && name.compare(0, 2, "--") == 0;
    const option* known = nullptr;  // the long option getopt took it for
    if (written_long && optopt != 0)
        for (const option* o = options; o->name != nullptr && known == nullptr; ++o)
            if (o->val == optopt && std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0)
                known = o;
    const bool is_long = optopt == 0 || known != nullptr;  // optopt 0: unknown or ambiguous
    option_misuse misuse{is_long ? name : std::string("-") + static_cast<char>(optopt), {}};
    const std::string full = known != nullptr ? std::string("--") + known->name : name;
    const std::string which = full != name ? " (" + full + ")" : "";
    if (c == ':') {
        misuse.why = "missing argument" + which;
        return misuse;
    }
    if (known != nullptr) {
        misuse.why = (full != name ? full + " " : std::string()) + "takes no argument";
        return misuse;
    }
    // An abbreviation of more than one option is ambiguous, not unknown.
    std::string fits;
    int fitting = 0, last_val = -1;
    if (is_long && name.size() > 2)
        for (const option* o = options; o->name != nullptr; ++o)
            if (std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0 &&
                o->val != last_val) {
                fits += std::string(fitting++ == 0 ? "" : ", ") + "--" + o->name;
                last_val = o->val;
            }
    misuse.why = fitting > 1 ? "ambiguous option (could be " + fits + ")" : "unknown option";
    return misuse;
}

std::string option_name(int c, int index, const option* options) {
    return index >= 0 ? std::string("--") + options[index].name
                      : std::string("-") + static_cast<char>(c);
}

bool parse_count(const char* text, std::uint64_t& value) {
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text += 2;
    if (*text == '\0') return false;
    std::uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        int digit;
        const char c = *text;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
            return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    value = v;
    return true;
}

std::string parse_jobs(const char* text, unsigned& jobs) {
    constexpr std::uint64_t max_jobs = 1024;
    std::uint64_t n = 0;
    if (!parse_count(text, n) || n < 1 || n > max_jobs)
        return "not a thread count from 1 to " + std::to_string(max_jobs) + ": " + text;
    jobs = static_cast<unsigned>(n);
    return {};
}
