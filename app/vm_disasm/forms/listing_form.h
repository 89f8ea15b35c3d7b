// vm_disasm's forms of listing as a type. A style says what the user asked
// for; each form is a file of its own that lists the styles it takes, and
// form_for chooses the form for a style in one place, once, the fastest that
// takes all the style asks for. A new form is its file, its entry in form_for's
// list and its option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vm_listing/vm_instruction.h>

#include "common/output_buffer.h"

class instruction_decoder;

/// Where a record's x86 code starts in it: a decoded instruction's place is
/// its record's offset (or address) and this and its place in the code.
inline constexpr std::uint64_t code_place = offsetof(vm_instruction, x86_code);

/// What a style may ask for, a bit each.
enum style_feature : unsigned {
    with_offsets = 1,       ///< each line starts with its record's offset: "00000020: "
    with_placeholders = 2,  ///< a line for a record without text too
    with_bytes = 4,         ///< the record's bytes before its text
    as_json = 8,            ///< one JSON object per record instead of text
    in_color = 16,          ///< the text coloured for a terminal
    decoded = 32,           ///< native-code lines followed by their instructions
};

struct listing_form;

/// How to list: the features asked for, and the form chosen for them once
/// (make_listing_style), not again for each piece of input.
struct listing_style {
    unsigned features = 0;                         ///< style_feature bits
    const instruction_decoder* decoder = nullptr;  ///< with `decoded`
    /// With JSON and several inputs, `"file":"NAME",` for each object.
    std::string_view json_file{};
    const listing_form* form = nullptr;  ///< the form that lists it

    bool has(style_feature feature) const { return (features & feature) != 0; }
};

/// The style of `features` (`decoded` taken from `decoder`), its form chosen.
listing_style make_listing_style(unsigned features, const instruction_decoder* decoder);

struct listing_form {
    unsigned takes;  ///< the features it lists; any other it cannot
    /// Longest text of one record in `style`.
    std::size_t (*room)(const listing_style& style);
    /// Lists `count` whole records starting at `records`; `first_offset` is
    /// the offset of the first one within its input. False once the output
    /// has failed.
    bool (*list)(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                 const listing_style& style, output_buffer& out);
};

extern const listing_form plain_form;    // forms/plain.cpp
extern const listing_form offsets_form;  // forms/offsets.cpp
extern const listing_form columns_form;  // forms/columns.cpp
extern const listing_form json_form;     // forms/json.cpp
extern const listing_form colored_form;  // forms/colored.cpp

/// The form that lists `features`: the first of plain, offsets, columns,
/// coloured and JSON that takes every one of them (the coloured form takes
/// every style without JSON, JSON every style with it).
const listing_form& form_for(unsigned features);

/// The plain listing of `count` records into `out` (forms/plain.cpp), for the
/// forms that list runs of records as plain does.
bool list_plain_records(const std::uint8_t* records, std::size_t count, output_buffer& out);

/// Room that one record may need in `style`, with every part of its line and
/// its decoded instructions: what a form that lists record by record checks
/// for before each.
std::size_t record_room(const listing_style& style);
