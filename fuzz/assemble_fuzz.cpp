// libFuzzer target for the assembler: the input's first 32 bytes are a
// record whose text must assemble into a record with the same text (and,
// with its bytes before it, into the same bytes); the whole input, as text,
// must be parsed without a crash and without a read past it (the input is
// copied into a heap block of exactly its size, which the sanitizers watch),
// and assembled as lines all at once just as line by line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vm_listing/assembler.h>
#include <vm_listing/listing.h>
#include "../tests/support/record_helpers.h"

namespace {

// The text of vm_disasm -a: the listing, or the placeholder.
std::string all_text(const std::uint8_t* image) {
    char text[vm_listing_line_size];
    const std::size_t n = format_vm_record(image, text, sizeof text);
    if (n != 0) return std::string(text, n);
    return "(no text: operation " + std::to_string(image[17]) + ")\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Any text: taken or refused, never more.
    const auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::memcpy(copy.get(), data, size);
    std::uint8_t image[32];
    const vm_assembly_error e = assemble_vm_line(copy.get(), size, image);
    if (e.column > size + 1 || (e.column != 0 && e.expected[0] == '\0')) std::abort();

    // The same text as lines, all at once: what line by line takes, and the
    // same first fault.
    {
        const reference_assembly expected = assemble_line_by_line(std::string(copy.get(), size));
        const std::size_t capacity = size + 1;
        const auto images = std::make_unique<unsigned char[]>(capacity * 32);
        vm_assembly_error fault;
        const vm_lines_assembled done =
            assemble_vm_lines(copy.get(), size, true, images.get(), capacity, fault);
        if (done.records * 32 != expected.images.size() ||
            std::memcmp(images.get(), expected.images.data(), expected.images.size()) != 0)
            std::abort();
        if ((fault.column != 0 ? done.lines : 0) != expected.bad_line ||
            fault.column != expected.bad_column)
            std::abort();
    }

    if (size < vm_instruction_size) return 0;
    const std::string text = all_text(data);
    std::uint8_t made[32];
    if (assemble_vm_line(text.data(), text.size(), made).column != 0) std::abort();
    if (all_text(made) != text) std::abort();

    // With the bytes column: exactly the record.
    const std::string line = bytes_column(data) + text;
    if (assemble_vm_line(line.data(), line.size(), made).column != 0) std::abort();
    if (std::memcmp(made, data, 32) != 0) std::abort();
    return 0;
}
