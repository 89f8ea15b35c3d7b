// x86 decoding of native-code bytes, for `vm_disasm --decode`. Built on Zydis
// when the build has it, which is loaded on first use; otherwise, or when it
// cannot be loaded, `x86_decoding_available` is false.
#pragma once

#include <cstddef>
#include <cstdint>

/// Whether this build can decode x86 code.
bool x86_decoding_available();

/// Why decoding is not available ("" when it is).
const char* x86_decoding_problem();

/// Room that `x86_decode_lines` needs for `length` code bytes with `indent`.
std::size_t x86_decode_room(std::size_t indent, std::size_t length);

/// Writes one line per 32-bit x86 instruction in `code[0, length)`, each
/// starting with `indent` spaces, in Intel syntax with lower-case hex. A byte
/// that starts no valid instruction is shown as "db 0x.." and decoding goes on
/// at the next byte; nothing past `length` is read. Returns the bytes written.
std::size_t x86_decode_lines(const std::uint8_t* code, std::size_t length, std::size_t indent,
                             char* out);
