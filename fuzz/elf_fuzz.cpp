// libFuzzer target: vm_scan's ELF layout on any bytes (seeded best with ELF
// files: cores, executables, objects). Never a read outside the input nor a
// crash; a layout read is one whose places lie within it: every section
// within the file, in order, and the place of any offset a segment's or a
// section's that holds it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/elf_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A heap copy of exactly the input, so that a read past it is caught.
    const auto input = std::make_unique<std::uint8_t[]>(size);
    if (size != 0) std::memcpy(input.get(), data, size);
    const elf_reader read = [&](std::uint64_t offset, void* to, std::size_t want) -> std::size_t {
        if (offset >= size) return 0;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(want, size - offset));
        std::memcpy(to, input.get() + offset, n);
        return n;
    };
    elf_layout layout;
    const std::string why = layout.read(read, size);
    if (!why.empty() && !layout.is_elf()) std::abort();  // a message only for what starts as ELF
    if (!why.empty()) return 0;
    std::uint64_t last = 0;
    for (const elf_section& s : layout.sections()) {
        if (s.begin < last || s.begin >= s.end || s.end > size) std::abort();
        last = s.begin;
    }
    for (std::uint64_t at = 0; at < size + 2; at += 1 + at / 7) {
        const elf_place p = layout.place(at);
        if (p.mapped != (p.segment >= 0)) std::abort();
        if (at >= size && (p.mapped || p.section != nullptr)) std::abort();
        if (!layout.wide() && p.address > 0xffffffffu) std::abort();
        if (p.section != nullptr && p.section->size() > size) std::abort();
    }
    return 0;
}
