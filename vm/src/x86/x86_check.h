// The x86 check of native code (vm_listing_x86_check): Zydis, loaded by its
// soname on first use, decoding each instruction's length only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace vm_x86 {

// The sonames tried in turn: Zydis 4's, whose C ABI the rooms below fit.
inline constexpr const char* zydis_sonames[] = {"libZydis.so.4.0", "libZydis.so.4"};

// Zydis 4's ABI as the check uses it (the build holds these to Zydis's
// headers where it has them: tests/library/zydis_abi_test.cpp). The rooms are
// well above the sizes (20, 32 and 328 bytes in 4.0), for a later 4.x.
inline constexpr std::size_t decoder_room = 256;       // ZydisDecoder
inline constexpr std::size_t context_room = 256;       // ZydisDecoderContext
inline constexpr std::size_t instruction_room = 1024;  // ZydisDecodedInstruction
inline constexpr std::size_t length_offset = 8;        // offsetof(ZydisDecodedInstruction, length)
inline constexpr int machine_mode_legacy_32 = 3;       // ZYDIS_MACHINE_MODE_LEGACY_32
inline constexpr int stack_width_32 = 1;               // ZYDIS_STACK_WIDTH_32

using decoder_init_function = unsigned (*)(void* decoder, int machine_mode, int stack_width);
using decode_instruction_function = unsigned (*)(const void* decoder, void* context,
                                                 const void* buffer, std::size_t length,
                                                 void* instruction);

// One check: loaded once, by the first call from any thread; the library has
// one (library_check), a test may make its own over other sonames.
class checker {
  public:
    constexpr checker(const char* const* sonames, std::size_t count)
        : sonames_(sonames), count_(count) {}
    checker(const checker&) = delete;
    checker& operator=(const checker&) = delete;

    // Whole instructions, end to end; without Zydis, true for any bytes.
    bool whole(const unsigned char* code, std::size_t length) {
        if (length == 0) return false;
        if (state_.load(std::memory_order_acquire) == untried) load();
        if (decode_ == nullptr) return true;
        alignas(64) unsigned char context[context_room];
        alignas(64) unsigned char instruction[instruction_room];
        for (std::size_t at = 0; at < length;) {
            if ((decode_(decoder_, context, code + at, length - at, instruction) & 0x80000000u) !=
                0)
                return false;
            const std::size_t n = instruction[length_offset];
            if (n == 0 || n > length - at) return false;
            at += n;
        }
        return true;
    }

    bool available() {
        if (state_.load(std::memory_order_acquire) == untried) load();
        return decode_ != nullptr;
    }

    // Whether a check has loaded Zydis, or found it absent, yet.
    bool tried() const { return state_.load(std::memory_order_acquire) != untried; }

  private:
    enum : int { untried, tried_ };
    void load();

    const char* const* sonames_;
    std::size_t count_;
    std::atomic<int> state_{untried};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    decode_instruction_function decode_ = nullptr;
    alignas(64) unsigned char decoder_[decoder_room] = {};
};

checker& library_check();

}  // namespace vm_x86
