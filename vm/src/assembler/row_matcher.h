// The row matcher: a line matched against the operation table's rows in
// operation order, with a register or a value between their literal pieces,
// in any of the spellings a person types; and the bytes column, native code
// and placeholders. It takes every line the templates take and more, and
// says what was expected where a line is refused. Internal to the listing.
#pragma once

#include <cstddef>

#include <vm_listing/assembler.h>

namespace vm_assembly {

/// Parses the line [from, to) (`text` is where its columns count from)
/// into the record image at `image`, written only when the line is taken.
vm_assembly_error match_line(const char* text, const char* from, const char* to,
                             void* image) noexcept;

}  // namespace vm_assembly
