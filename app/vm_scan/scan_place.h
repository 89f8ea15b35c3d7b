// Where a run is in an ELF input's program: its virtual address and the
// section or segment holding it, after the run's offset in its line and its
// JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "common/elf_layout.h"

/// Appends "  0x00401a2b .text" (or "segment 3" where no section holds it,
/// or the section alone where no segment maps it) for the byte at `offset`;
/// nothing where neither does.
void append_place_text(std::string& line, const elf_layout& layout, std::uint64_t offset);

/// Appends ',"address":N,"section":"S","segment":N', each key where it applies.
void append_place_json(std::string& object, const elf_layout& layout, std::uint64_t offset);
