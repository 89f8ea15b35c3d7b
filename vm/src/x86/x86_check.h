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
// headers where it has them: tests/library/zydis_abi_check.cpp). The rooms are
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

// Whether code[0, length) is instructions end to end, by length_of(at, left):
// the length of the instruction at `at` (`left` bytes there), 0 for none.
template <typename LengthOf>
bool end_to_end(const unsigned char* code, std::size_t length, LengthOf&& length_of) {
    for (std::size_t at = 0; at < length;) {
        const std::size_t n = static_cast<std::size_t>(length_of(code + at, length - at));
        if (n == 0 || n > length - at) return false;
        at += n;
    }
    return length > 0;
}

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
        if (state_.load(std::memory_order_acquire) == untried) load();
        if (decode_ == nullptr) return length > 0;
        alignas(64) unsigned char context[context_room];
        alignas(64) unsigned char instruction[instruction_room];
        return end_to_end(code, length, [&](const unsigned char* at, std::size_t left) {
            if ((decode_(decoder_, context, at, left, instruction) & 0x80000000u) != 0) return 0;
            return static_cast<int>(instruction[length_offset]);
        });
    }

    bool available() {
        if (state_.load(std::memory_order_acquire) == untried) load();
        return decode_ != nullptr;
    }

    // How many times Zydis was looked for: 1 once any check has run, however
    // many threads made the first at once.
    int loads() const { return loads_.load(std::memory_order_acquire); }

  private:
    enum : int { untried, tried_ };
    void load();

    const char* const* sonames_;
    std::size_t count_;
    std::atomic<int> state_{untried};
    std::atomic<int> loads_{0};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    decode_instruction_function decode_ = nullptr;
    alignas(64) unsigned char decoder_[decoder_room] = {};
};

checker& library_check();

}  // namespace vm_x86
