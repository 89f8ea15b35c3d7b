// vm_disasm --addresses: an ELF file's records listed by virtual address,
// as objdump lists a program's code: the bytes that its PT_LOAD segments
// map, each line starting with its record's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/elf_layout.h"
#include "record_listing.h"

/// Where listing by address starts: at `start` (an address) or, with none,
/// the first segment's first byte. Empty, with `why`, when no segment maps it.
std::optional<std::uint64_t> address_start(const elf_layout& layout,
                                           std::optional<std::uint64_t> start, std::string& why);

/// Lists `count` records at most of `fd` from file offset `from`: the rest of
/// the segment holding it, then each segment after it in the file, each
/// record at its address (`style` has with_offsets). A segment's last bytes
/// that make no whole record are not listed.
input_result list_by_address(int fd, const elf_layout& layout, std::uint64_t from,
                             std::uint64_t count, const listing_style& style, output_buffer& out);
