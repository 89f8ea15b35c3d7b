// The x86 check (vm_listing.h): Zydis is loaded on first use, not at the
// library's start, so that a program that checks no native code pays nothing
// for it, and the library needs only libc (dlopen is libc's).
#include "x86/x86_check.h"

#include <dlfcn.h>

#include <vm_listing/vm_listing.h>

namespace vm_x86 {

void checker::load() {
    pthread_mutex_lock(&lock_);
    if (state_.load(std::memory_order_relaxed) == untried) {
        loads_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < count_ && decode_ == nullptr; ++i) {
            // Kept loaded for the process's life: checks may run at its exit.
            void* library = ::dlopen(sonames_[i], RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) continue;
            const auto init =
                reinterpret_cast<decoder_init_function>(::dlsym(library, "ZydisDecoderInit"));
            const auto decode = reinterpret_cast<decode_instruction_function>(
                ::dlsym(library, "ZydisDecoderDecodeInstruction"));
            if (init != nullptr && decode != nullptr &&
                (init(decoder_, machine_mode_legacy_32, stack_width_32) & 0x80000000u) == 0)
                decode_ = decode;
            else
                ::dlclose(library);
        }
        state_.store(tried_, std::memory_order_release);
    }
    pthread_mutex_unlock(&lock_);
}

checker& library_check() {
    static constinit checker check(zydis_sonames, sizeof zydis_sonames / sizeof *zydis_sonames);
    return check;
}

}  // namespace vm_x86

int vm_listing_x86_check(const unsigned char* code, size_t length, void*) {
    return vm_x86::library_check().whole(code, length) ? 1 : 0;
}

int vm_listing_x86_check_available(void) {
    return vm_x86::library_check().available() ? 1 : 0;
}

int vm_listing_whole_instructions(const unsigned char* code, size_t length, void* context) {
    // Without a decoder of the caller's, the library's own check.
    if (context == nullptr) return vm_listing_x86_check(code, length, nullptr);
    const auto& d = *static_cast<const vm_listing_instruction_decoder*>(context);
    if (d.instruction_size + d.operands_size > VM_LISTING_DECODER_ROOM ||
        d.length_offset >= d.instruction_size)
        return 0;
    // Room of this call's own: the check runs on the scanner's threads at once.
    alignas(64) unsigned char room[VM_LISTING_DECODER_ROOM];
    unsigned char* const instruction = room;
    unsigned char* const operands = room + (d.instruction_size + 63) / 64 * 64;
    if (operands + d.operands_size > room + sizeof room) return 0;
    return vm_x86::end_to_end(
               code, length,
               [&](const unsigned char* at, std::size_t left) {
                   if ((d.decode(d.decoder, at, left, instruction, operands) & 0x80000000u) != 0)
                       return 0;
                   return static_cast<int>(instruction[d.length_offset]);
               })
               ? 1
               : 0;
}
