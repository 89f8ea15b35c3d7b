/*
 * Adds where a byte of an ELF input sits, found with one lookup in its layout, to a run's text
 * line or JSON object; the string stays as it was when the layout gives neither an address nor a
 * section.
 */
#include "scan_place.h"

#include <cinttypes>
#include <cstdio>

#include "common/json_text.h"
#include "common/quoted_name.h"

void append_place_text(std::string& line, const elf_layout& layout, std::uint64_t offset) {
    const elf_place at = layout.place(offset);
    char text[48];
    if (at.mapped) {
        // As wide as the offsets (8 digits or more), 16 for a 64-bit
        // program's high addresses, as objdump pads them.
        std::snprintf(text, sizeof text, "  0x%0*" PRIx64, at.address > 0xffffffffu ? 16 : 8,
                      at.address);
        line += text;
    }
    if (at.section != nullptr) {
        line += "  ";
        line += at.section->empty() ? std::string("(unnamed section)") : quoted_name(*at.section);
    } else if (at.mapped) {
        std::snprintf(text, sizeof text, "  segment %ld", at.segment);
        line += text;
    }
}

void append_place_json(std::string& object, const elf_layout& layout, std::uint64_t offset) {
    const elf_place at = layout.place(offset);
    // Each key starts with a comma, so the object must already hold a key and get its closing
    // brace later. The address is decimal, as JSON has no hexadecimal numbers.
    if (at.mapped) object += ",\"address\":" + std::to_string(at.address);
    if (at.section != nullptr) {
        object += ",\"section\":";
        append_json_string(object, *at.section);
    }
    if (at.mapped) object += ",\"segment\":" + std::to_string(at.segment);
}
