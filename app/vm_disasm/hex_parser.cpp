/*
 * Turns hex text into bytes in one pass, pairing digits across white space, and accepts them only
 * if they fill whole records; on a failure the caller gets a message and no bytes.
 */
#include "hex_parser.h"

#include <vm_listing/vm_instruction.h>

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

hex_text_result parse_hex_records(std::string_view text) {
    hex_text_result result;
    // -1 means that no digit is waiting. White space leaves it alone, so "4 f" still gives 4 << 4
    // | 15 = 0x4f.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_space(c)) continue;
        const int value = hex_digit_value(c);
        if (value < 0) {
            result.error = "not a hex digit at position " + std::to_string(i + 1);
            result.bytes.clear();
            return result;
        }
        if (high < 0) {
            high = value;
        } else {
            result.bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // Empty or blank text passes both tests: no bytes and no error.
    if (high >= 0) {
        result.error = "odd number of hex digits";
    } else if (result.bytes.size() % vm_instruction_size != 0) {
        const std::size_t n = result.bytes.size();
        result.error = std::to_string(n) + (n == 1 ? " byte" : " bytes") +
                       " is not a whole number of 32-byte records";
    }
    if (!result.error.empty()) result.bytes.clear();
    return result;
}
