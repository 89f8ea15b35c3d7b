// The parser of records spelled out as hexadecimal text on the command line
// ("-x TEXT").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct hex_text_result {
    std::vector<std::uint8_t> bytes;
    std::string error;  ///< why the text was refused; empty when it was taken
};

/// Reads hex digits of either case, two per byte, ignoring white space
/// anywhere. The text must spell a whole number of 32-byte records.
hex_text_result parse_hex_records(std::string_view text);
