/*
 * Makes file names fit for messages in two passes: the first hands a name without control bytes
 * back untouched, the second escapes the others byte by byte into the shell's $'...' form.
 */
#include "quoted_name.h"

std::string quoted_name(std::string_view name) {
    bool plain = true;
    for (const char c : name)
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    if (plain) return std::string(name);
    static constexpr char digits[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xc3 is negative; unsigned, it stays above
        // 0x1f and is copied as it is instead of being escaped.
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\'':
                quoted += "\\'";
                break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    quoted += "\\x";
                    quoted += digits[b >> 4];
                    quoted += digits[b & 15];
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "'";
}

std::string input_name(std::string_view input) {
    return input == "-" ? std::string(standard_input_name) : quoted_name(input);
}
