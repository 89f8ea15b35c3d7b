// x86 decoding of native-code bytes, for `vm_disasm --decode`. Built on Zydis
// when the build has it, which is loaded by start_x86_decoder, not before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disasm_options.h"

enum class x86_decoder_state {
    ready,
    not_built,    ///< this build has no x86 decoding
    load_failed,  ///< the decoder could not be loaded or started
};

/// Loads and sets up the decoder for `syntax`; the first call decides, later
/// ones return its answer.
x86_decoder_state start_x86_decoder(x86_syntax syntax = x86_syntax::intel);

/// Why the decoder is not ready ("" when it is), with the loader's reason.
const char* x86_decoder_problem();

/// Room that `x86_decode_lines` needs for `length` code bytes with `indent`.
std::size_t x86_decode_room(std::size_t indent, std::size_t length);

/// Writes one line per 32-bit x86 instruction in `code[0, length)`, each
/// starting with `indent` spaces, in the started syntax with lower-case hex
/// and memory operands with their size ("inc byte ptr [edi]"). A byte that
/// starts no valid instruction is shown as "db 0x.." (".byte 0x.." in AT&T
/// syntax) and decoding goes on at the next byte; nothing past `length` is
/// read. Returns the bytes written.
std::size_t x86_decode_lines(const std::uint8_t* code, std::size_t length, std::size_t indent,
                             char* out);
