// The reverse of the listing: one line of listing text back into a record.
//
// Every text that the listing prints is taken: the operations' texts with
// their operands, native code ("here x86 codes:0x8b 0xc0 "), "badreg<N>" for
// a register index without a name (8 to 255), and vm_disasm -a's placeholder
// "(no text: operation N)" for an operation without text. A line may also
// start with the record's 32 bytes as vm_disasm -b shows them (64 hex digits
// in the record's field groups, then two spaces); the record is then exactly
// those bytes, and the text after them must be their listing.
//
// The records made from text alone are canonical: kind 0 and the lowest
// operation number that prints the text (0 for "nop", 17 for
// "mov [0x..],reg"), or kind 4 and operation 0 for native code, with the
// count of code bytes given in value1; every byte that the text does not
// carry is zero.
//
// The parser reads only the `length` bytes it is given (no NUL is needed; a
// line end at the end is allowed), allocates nothing, keeps no state and
// never fails but by returning an error.
//
// Public header: C++17 and later. The C interface is vm_listing.h.
#pragma once

#include <cstddef>

#include "vm_instruction.h"
#include "vm_listing.h"

/// Why a line was refused: what was expected at which column.
struct vm_assembly_error {
    std::size_t column;    ///< 1-based column of the fault; 0 when the line was taken
    const char* expected;  ///< what was expected there, e.g. "a register"; "" when taken
};

/// Parses the line of listing text at `text` (`length` bytes) into the
/// record image at `image` (32 bytes, any alignment), which is written only
/// when the line is taken.
VM_LISTING_API vm_assembly_error assemble_vm_line(const char* text, std::size_t length,
                                                  void* image) noexcept;

/// What `assemble_vm_lines` took.
struct vm_lines_assembled {
    std::size_t consumed;  ///< bytes of text taken, whole lines only
    std::size_t lines;     ///< lines taken, those passed over included
    std::size_t records;   ///< record images written
};

/// The longest line taken, its line end and its comment aside (a comment
/// may be of any length): a longer line is refused, wherever it falls.
inline constexpr std::size_t vm_assembly_max_line = VM_LISTING_ASSEMBLE_MAX_LINE;

/// What one piece of a text tells the next: whether its last line was
/// native code (or the indented x86 lines after it), whose indented lines
/// the next piece passes over. A fresh state starts a text.
struct vm_lines_state {
    bool after_native_code = false;
};

/// Assembles the lines of `text` (`length` bytes) one after the other into
/// record images back to back at `images` (room for `capacity` of them),
/// passing over what vm_asm passes over: blank lines, comments (from ';' or
/// '#' to the line's end), white space around the text, "==> NAME <=="
/// headers, vm_scan's run lines ("0x0002464b  23 records  score 412.6  22%
/// native"), vm_disasm -o's offsets, and the indented lines that follow a
/// native-code line (vm_disasm -d's x86); an indented line anywhere else is
/// text with leading blanks. Stops after a refused line (its fault, in that
/// line's columns, in `error`; the line is counted and consumed), when
/// `capacity` records are written, or before a last line without its line
/// end unless `final`. Call again with the rest and the same `state`.
VM_LISTING_API vm_lines_assembled assemble_vm_lines(const char* text, std::size_t length,
                                                    bool final, void* images, std::size_t capacity,
                                                    vm_assembly_error& error,
                                                    vm_lines_state& state) noexcept;

/// The same with a fresh state: each call starts a text.
VM_LISTING_API vm_lines_assembled assemble_vm_lines(const char* text, std::size_t length,
                                                    bool final, void* images, std::size_t capacity,
                                                    vm_assembly_error& error) noexcept;
