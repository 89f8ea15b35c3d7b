// Decoding a native-code record's bytes into instructions, for vm_disasm
// --decode: one interface, and each decoder an implementation of it (Zydis's
// in zydis_decoder.cpp), as LLVM's instruction printers sit behind one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum class x86_syntax { intel, att };

/// Longest text of one instruction, with its line end.
inline constexpr std::size_t max_instruction_text = 256;

class instruction_decoder {
  public:
    virtual ~instruction_decoder() = default;

    /// The instruction at `code` (`length` bytes, nothing past them read):
    /// its text, without line end, as a C string in `text` (`size` bytes),
    /// and its length in bytes; 0 when no valid instruction starts there.
    virtual std::size_t decode(const std::uint8_t* code, std::size_t length, char* text,
                               std::size_t size) const noexcept = 0;

    /// The same for an instruction at `place` (its record's offset or
    /// address, and its place in the code): a relative branch's operand is
    /// its target there, as objdump shows it, with the distance from the
    /// instruction after it ("jz 0x0000004e (+0x0c)"). By default, decode's.
    virtual std::size_t decode_at(const std::uint8_t* code, std::size_t length, std::uint64_t place,
                                  char* text, std::size_t size) const noexcept {
        (void)place;
        return decode(code, length, text, size);
    }

    /// What a byte that starts no instruction is shown as, before its two
    /// hex digits ("db 0x"), in the decoder's syntax.
    virtual const char* bad_byte_prefix() const noexcept = 0;
};

/// What asking for a decoder gave.
struct decoder_load {
    std::unique_ptr<instruction_decoder> decoder;  ///< null when there is none
    bool built = true;                             ///< false: this build has no such decoder
    std::string problem;                           ///< why there is none
};

/// This build's x86 decoder in `syntax`, with lower-case hex and memory
/// operands with their size ("inc byte ptr [edi]"), loaded now.
decoder_load load_x86_decoder(x86_syntax syntax);

/// Whether this build's x86 decoder is on this machine, found where the
/// dynamic loader looks without loading it (loading costs a start-up its
/// relocations, for work that may never decode).
bool x86_decoder_present();

/// Room that decode_lines needs for `length` code bytes with `indent`, with
/// or without the instructions' bytes.
std::size_t decode_room(std::size_t indent, std::size_t length);

/// Writes one line per instruction in `code[0, length)`, each starting with
/// `indent` spaces. A byte that starts no valid instruction is shown by the
/// decoder's bad-byte prefix and two hex digits ("db 0x8f"), and decoding
/// goes on at the next byte; nothing past `length` is read. With `bytes`,
/// each text follows the instruction's place in the code and its bytes, as
/// objdump shows them ("+0: 8b c0   mov eax, eax"). When `lengths` is not
/// null, each instruction's length in bytes goes there and their number to
/// `*count`. With `place`, the offset or address of `code[0]`, a relative
/// branch shows its target there (decode_at). Returns the bytes written.
std::size_t decode_lines(const instruction_decoder& decoder, const std::uint8_t* code,
                         std::size_t length, std::size_t indent, char* out, bool bytes = false,
                         std::uint8_t* lengths = nullptr, std::size_t* count = nullptr,
                         std::optional<std::uint64_t> place = std::nullopt);
