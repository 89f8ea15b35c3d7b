/*
 * Turns raw bytes into text, one line per 32-bit x86 instruction or per byte that does not decode.
 * The first call to start_x86_decoder loads Zydis with dlopen and fixes the syntax in two globals,
 * z and att, which decoding then reads. The caller sizes its buffer with x86_decode_room before it
 * calls x86_decode_lines, which checks no bound on its output. Without a ready decoder, decoding
 * still runs but shows every byte as a data line.
 */
#include "x86_decoder.h"

#include <cstdio>
#include <cstring>

#include <vm_listing/line_pieces.h>

#ifdef VM_LISTING_HAVE_ZYDIS
#include <Zydis/Zydis.h>
#include <dlfcn.h>
#endif

namespace {

// Longest text that the decoder writes for one instruction, with its line end.
constexpr std::size_t max_instruction_text = 256;

char* put_indent(char* out, std::size_t indent) {
    std::memset(out, ' ', indent);
    return out + indent;
}

bool att = false;

char* put_bad_byte(char* out, std::uint8_t byte) {
    using vm_line_pieces::hex_digits;
    const char* prefix = att ? ".byte 0x" : "db 0x";
    const std::size_t n = std::strlen(prefix);
    std::memcpy(out, prefix, n);
    out += n;
    *out++ = hex_digits[byte >> 4];
    *out++ = hex_digits[byte & 15];
    *out++ = '\n';
    return out;
}

#ifdef VM_LISTING_HAVE_ZYDIS
// Zydis is loaded when decoding is first asked for, so that a plain listing
// does not pay for loading and relocating it.
struct zydis_state {
    decltype(&ZydisDecoderDecodeFull) decode_full = nullptr;
    decltype(&ZydisFormatterFormatInstruction) format_instruction = nullptr;
    ZydisDecoder decoder;
    ZydisFormatter formatter;
    bool started = false;
    bool ready = false;
    // Starts as the general message, which stands when the library opens but a symbol or a setup
    // call fails; a failed dlopen overwrites it.
    char problem[512] = "x86 decoder " VM_LISTING_ZYDIS_SONAME " failed to start";
};

zydis_state z;

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

void load_zydis(zydis_state& s, x86_syntax syntax) {
    void* library = ::dlopen(VM_LISTING_ZYDIS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        std::snprintf(s.problem, sizeof s.problem, "cannot load the x86 decoder: %s",
                      why != nullptr ? why : VM_LISTING_ZYDIS_SONAME);
        return;
    }
    decltype(&ZydisDecoderInit) decoder_init;
    decltype(&ZydisFormatterInit) formatter_init;
    decltype(&ZydisFormatterSetProperty) set_property;
    // The order matters: && stops at the first failure, so no pointer is called before it is
    // resolved, and the formatter is initialised before its properties are set. The library is
    // left open because decode_full and format_instruction point into it.
    s.ready =
        resolve(library, "ZydisDecoderInit", decoder_init) &&
        resolve(library, "ZydisFormatterInit", formatter_init) &&
        resolve(library, "ZydisFormatterSetProperty", set_property) &&
        resolve(library, "ZydisDecoderDecodeFull", s.decode_full) &&
        resolve(library, "ZydisFormatterFormatInstruction", s.format_instruction) &&
        ZYAN_SUCCESS(
            decoder_init(&s.decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) &&
        ZYAN_SUCCESS(formatter_init(&s.formatter, syntax == x86_syntax::att
                                                      ? ZYDIS_FORMATTER_STYLE_ATT
                                                      : ZYDIS_FORMATTER_STYLE_INTEL)) &&
        ZYAN_SUCCESS(set_property(&s.formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE)) &&
        // Memory operands with their size, as objdump prints them: "inc byte
        // ptr [edi]" and "inc dword ptr [edi]", not "inc [edi]" for both.
        ZYAN_SUCCESS(set_property(&s.formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE));
}
#endif

}  // namespace

x86_decoder_state start_x86_decoder(x86_syntax syntax) {
#ifdef VM_LISTING_HAVE_ZYDIS
    if (!z.started) {
        // Set before loading, so a failed load is not tried again and a later call with another
        // syntax changes nothing.
        z.started = true;
        att = syntax == x86_syntax::att;
        load_zydis(z, syntax);
    }
    return z.ready ? x86_decoder_state::ready : x86_decoder_state::load_failed;
#else
    (void)syntax;
    return x86_decoder_state::not_built;
#endif
}

const char* x86_decoder_problem() {
#ifdef VM_LISTING_HAVE_ZYDIS
    return z.ready ? "" : z.problem;
#else
    return "this build has no x86 decoding";
#endif
}

std::size_t x86_decode_room(std::size_t indent, std::size_t length) {
    return length * (indent + max_instruction_text);  // at most one instruction per byte
}

std::size_t x86_decode_lines(const std::uint8_t* code, std::size_t length, std::size_t indent,
                             char* out) {
    char* p = out;
    std::size_t at = 0;
    while (at < length) {
        p = put_indent(p, indent);
#ifdef VM_LISTING_HAVE_ZYDIS
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        // The length left bounds the read, so an instruction cut off at the end fails to decode.
        // For 66 3d a3 88 one line comes out (cmp ax with a 16-bit value); with only the first
        // three bytes, each becomes a data line.
        if (z.ready && ZYAN_SUCCESS(z.decode_full(&z.decoder, code + at, length - at, &instruction,
                                                  operands))) {
            // With its terminator the text takes at most 255 bytes, so 254 characters and a line
            // end fit the 256 that x86_decode_room counts per line.
            char text[max_instruction_text - 1];
            if (ZYAN_SUCCESS(z.format_instruction(
                    &z.formatter, &instruction, operands, instruction.operand_count_visible, text,
                    sizeof text, ZYDIS_RUNTIME_ADDRESS_NONE, ZYAN_NULL))) {
                const std::size_t n = std::strlen(text);
                std::memcpy(p, text, n);
                p += n;
                *p++ = '\n';
                at += instruction.length;
                continue;
            }
        }
#endif
        p = put_bad_byte(p, code[at]);
        ++at;
    }
    return static_cast<std::size_t>(p - out);
}
