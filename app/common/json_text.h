// Text inside a JSON string, for the programs' JSON Lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Most bytes that put_json_string writes for one byte of text ("\u001f").
inline constexpr std::size_t json_escape_room = 6;

/// Writes `length` bytes of `text` as the inside of a JSON string (no
/// quotes): '"' and '\\' escaped, control bytes and DEL as \u00XX, a byte
/// that is not part of well-formed UTF-8 as \udcXX (Python's surrogateescape:
/// os.fsencode gives the byte back), the rest as they are. Returns the end of
/// what it wrote.
char* put_json_string(char* out, const char* text, std::size_t length);

/// Appends `text` to `out` as a JSON string, quotes and all.
void append_json_string(std::string& out, std::string_view text);
