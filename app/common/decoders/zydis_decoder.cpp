// The x86 decoder on Zydis, when the build has it: the library is loaded
// when decoding is asked for, so that a plain listing does not pay for
// loading and relocating it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoders/instruction_decoder.h"

#ifdef VM_LISTING_HAVE_ZYDIS
#include <Zydis/Zydis.h>
#include <dlfcn.h>
#include <unistd.h>

namespace {

class zydis_decoder final : public instruction_decoder {
  public:
    /// False, with `problem` set, when Zydis cannot be loaded or set up.
    bool start(x86_syntax syntax, std::string& problem) {
        att_ = syntax == x86_syntax::att;
        void* library = ::dlopen(VM_LISTING_ZYDIS_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            problem = std::string("cannot load the x86 decoder: ") +
                      (why != nullptr ? why : VM_LISTING_ZYDIS_SONAME);
            return false;
        }
        decltype(&ZydisDecoderInit) decoder_init;
        decltype(&ZydisFormatterInit) formatter_init;
        decltype(&ZydisFormatterSetProperty) set_property;
        const bool ready =
            resolve(library, "ZydisDecoderInit", decoder_init) &&
            resolve(library, "ZydisFormatterInit", formatter_init) &&
            resolve(library, "ZydisFormatterSetProperty", set_property) &&
            resolve(library, "ZydisDecoderDecodeFull", decode_full_) &&
            resolve(library, "ZydisFormatterFormatInstruction", format_instruction_) &&
            ZYAN_SUCCESS(
                decoder_init(&decoder_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) &&
            ZYAN_SUCCESS(formatter_init(
                &formatter_, att_ ? ZYDIS_FORMATTER_STYLE_ATT : ZYDIS_FORMATTER_STYLE_INTEL)) &&
            ZYAN_SUCCESS(
                set_property(&formatter_, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE)) &&
            // Memory operands with their size, as objdump prints them: "inc
            // byte ptr [edi]" and "inc dword ptr [edi]", not "inc [edi]" for both.
            ZYAN_SUCCESS(set_property(&formatter_, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE));
        if (!ready) problem = "x86 decoder " VM_LISTING_ZYDIS_SONAME " failed to start";
        return ready;
    }

    std::size_t decode(const std::uint8_t* code, std::size_t length, char* text,
                       std::size_t size) const noexcept override {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decode_full_(&decoder_, code, length, &instruction, operands))) return 0;
        if (!ZYAN_SUCCESS(format_instruction_(&formatter_, &instruction, operands,
                                              instruction.operand_count_visible, text, size,
                                              ZYDIS_RUNTIME_ADDRESS_NONE, ZYAN_NULL)))
            return 0;
        return instruction.length;
    }

    std::size_t decode_at(const std::uint8_t* code, std::size_t length, std::uint64_t place,
                          char* text, std::size_t size) const noexcept override {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decode_full_(&decoder_, code, length, &instruction, operands))) return 0;
        if (!ZYAN_SUCCESS(format_instruction_(&formatter_, &instruction, operands,
                                              instruction.operand_count_visible, text, size,
                                              ZYDIS_RUNTIME_ADDRESS_NONE, ZYAN_NULL)))
            return 0;
        for (unsigned k = 0; k < instruction.operand_count_visible; ++k)
            if (operands[k].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[k].imm.is_relative) {
                show_target(text, size, place);
                break;
            }
        return instruction.length;
    }

    const char* bad_byte_prefix() const noexcept override { return att_ ? ".byte 0x" : "db 0x"; }

  private:
    // Zydis writes a relative operand last, as the distance from the
    // instruction's start ("jz +0x0c"): it becomes the target at `place`,
    // the distance kept after it. Worked out here in 64 bits rather than by
    // Zydis's runtime address, which a 32-bit decoder cuts to 32 bits: a
    // record past 4 GiB of a dump, or at a 64-bit address, keeps its own.
    static void show_target(char* text, std::size_t size, std::uint64_t place) {
        char* distance = std::strrchr(text, ' ');
        if (distance == nullptr || (distance[1] != '+' && distance[1] != '-') ||
            distance[2] != '0' || distance[3] != 'x')
            return;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(distance + 4, &end, 16);
        if (end == distance + 4 || *end != '\0') return;
        const std::uint64_t target = distance[1] == '+' ? place + value : place - value;
        char kept[40];
        std::snprintf(kept, sizeof kept, "%s", distance + 1);
        const std::size_t head = static_cast<std::size_t>(distance + 1 - text);
        std::snprintf(text + head, size - head, "0x%08llx (%s)",
                      static_cast<unsigned long long>(target), kept);
    }

    template <typename Function>
    static bool resolve(void* library, const char* name, Function& function) {
        function = reinterpret_cast<Function>(::dlsym(library, name));
        return function != nullptr;
    }

    decltype(&ZydisDecoderDecodeFull) decode_full_ = nullptr;
    decltype(&ZydisFormatterFormatInstruction) format_instruction_ = nullptr;
    ZydisDecoder decoder_{};
    ZydisFormatter formatter_{};
    bool att_ = false;
};

}  // namespace

decoder_load load_x86_decoder(x86_syntax syntax) {
    decoder_load load;
    auto decoder = std::make_unique<zydis_decoder>();
    if (decoder->start(syntax, load.problem)) load.decoder = std::move(decoder);
    return load;
}

bool x86_decoder_present() {
    // LD_LIBRARY_PATH's folders, the one the build found it in, then the
    // system's (the loader's cache holds what ldconfig found in them).
    std::string folders;
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path != nullptr)
        folders = std::string(path) + ":";
    folders += VM_LISTING_ZYDIS_DIR ":/lib/" VM_LISTING_MULTIARCH ":/usr/lib/" VM_LISTING_MULTIARCH
                                    ":/lib:/usr/lib:/usr/local/lib:/lib64:/usr/lib64";
    for (std::size_t at = 0; at <= folders.size();) {
        std::size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(at, end - at);
        if (!folder.empty() &&
            ::access((folder + "/" + VM_LISTING_ZYDIS_SONAME).c_str(), R_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

#else

decoder_load load_x86_decoder(x86_syntax) {
    return {nullptr, false, "this build has no x86 decoding"};
}

bool x86_decoder_present() {
    return false;
}

#endif
