// Compiled only: the x86 check's picture of Zydis's ABI (vm/src/x86/x86_check.h)
// against Zydis's own headers, where the build has them.
#include <Zydis/Zydis.h>

#include <cstddef>
#include <string_view>

#include "x86/x86_check.h"

static_assert(sizeof(ZydisDecoder) <= vm_x86::decoder_room);
static_assert(alignof(ZydisDecoder) <= 64);
static_assert(sizeof(ZydisDecoderContext) <= vm_x86::context_room);
static_assert(alignof(ZydisDecoderContext) <= 64);
static_assert(sizeof(ZydisDecodedInstruction) <= vm_x86::instruction_room);
static_assert(alignof(ZydisDecodedInstruction) <= 64);
static_assert(offsetof(ZydisDecodedInstruction, length) == vm_x86::length_offset);
static_assert(sizeof(ZydisDecodedInstruction::length) == 1);
static_assert(ZYDIS_MACHINE_MODE_LEGACY_32 == vm_x86::machine_mode_legacy_32);
static_assert(ZYDIS_STACK_WIDTH_32 == vm_x86::stack_width_32);
static_assert(sizeof(ZyanStatus) == sizeof(unsigned) && ZYAN_STATUS_SUCCESS == 0x00100000u);
static_assert(ZYDIS_VERSION_MAJOR(ZYDIS_VERSION) == 4);

// The functions as the check calls them.
[[maybe_unused]] static const vm_x86::decoder_init_function init = [](void* d, int m, int w) {
    return ZydisDecoderInit(static_cast<ZydisDecoder*>(d), static_cast<ZydisMachineMode>(m),
                            static_cast<ZydisStackWidth>(w));
};
[[maybe_unused]] static const vm_x86::decode_instruction_function decode =
    [](const void* d, void* c, const void* b, std::size_t n, void* i) {
        return ZydisDecoderDecodeInstruction(static_cast<const ZydisDecoder*>(d),
                                             static_cast<ZydisDecoderContext*>(c), b, n,
                                             static_cast<ZydisDecodedInstruction*>(i));
    };

// The soname the build found is one the check tries.
constexpr bool tried(std::string_view soname) {
    for (const char* name : vm_x86::zydis_sonames)
        if (soname == name) return true;
    return false;
}
static_assert(tried(ZYDIS_SONAME), "the x86 check does not try the soname of this Zydis");
