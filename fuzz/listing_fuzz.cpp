// libFuzzer target: any 32-byte image (the input's first) must list as nothing
// or as one printable line within the documented maximum, the bulk formatter
// must list the input's records as one at a time does, and neither may touch
// memory outside the records and the listing's buffer (the sanitizers watch that).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vm/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < vm_instruction_size) return -1;  // not a whole record: keep it out of the corpus
    // A heap copy of exactly one record, so that a read past it is caught.
    const auto image = std::make_unique<std::uint8_t[]>(vm_instruction_size);
    std::memcpy(image.get(), data, vm_instruction_size);
    const auto* insn = reinterpret_cast<const vm_instruction*>(image.get());

    // Every whole record of the input, through the bulk formatter (a build of
    // its own per instruction set), into a buffer of exactly the size it asks
    // for: the same text as one record at a time.
    const std::size_t count = size / vm_instruction_size;
    const auto all = std::make_unique<char[]>(vm_listing_buffer_size_for(count));
    const std::size_t all_length = format_vm_records(data, count, all.get());
    if (all_length > count * vm_listing_max_length) std::abort();
    char one[vm_listing_buffer_size];
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = format_vm_record(data + i * vm_instruction_size, one);
        if (at + n > all_length || std::memcmp(all.get() + at, one, n) != 0) std::abort();
        at += n;
    }
    if (at != all_length) std::abort();

    const auto text = std::make_unique<char[]>(vm_listing_buffer_size);
    const std::size_t length = format_vm_instruction(*insn, text.get());
    if (length > vm_listing_max_length) std::abort();
    if (length == 0) {
        const std::uint8_t opcode = vm_effective_opcode(*insn);
        if (opcode != 2 && opcode != 14 && opcode < vm_operation_count) std::abort();
        return 0;
    }
    if (text[length - 1] != '\n') std::abort();
    for (std::size_t i = 0; i + 1 < length; ++i) {
        const char c = text[i];
        if (c < 0x20 || c > 0x7e) std::abort();
    }
    return 0;
}
