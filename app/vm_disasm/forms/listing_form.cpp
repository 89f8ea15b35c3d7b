/*
 * Turns a style into feature bits, picks the first form in a fixed order whose own bits cover
 * them, and works out the buffer room that one record may need. A form's takes uses the same bits,
 * so the choice is a single mask test.
 */
#include "forms/listing_form.h"

#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"

unsigned features_of(const listing_style& style) {
    return (style.offsets ? with_offsets : 0u) | (style.all ? with_placeholders : 0u) |
           (style.bytes ? with_bytes : 0u) | (style.json ? as_json : 0u) |
           (style.color ? in_color : 0u) | (style.decoder != nullptr ? decoded : 0u);
}

const listing_form& form_for(const listing_style& style) {
    // Fastest first; between them the last two take every style.
    static const listing_form* const forms[] = {&plain_form, &offsets_form, &columns_form,
                                                &colored_form, &json_form};
    const unsigned asked = features_of(style);
    // A style with offsets and bytes asks for 1 | 4 = 5: plain (0) leaves 5 and offsets (1) leaves
    // 4, so both are passed over.
    for (const listing_form* form : forms)
        if ((asked & ~form->takes) == 0) return *form;
    return json_form;  // never: JSON takes every style with JSON
}

std::size_t record_room(const listing_style& style) {
    const std::size_t decoded_room = decode_room(max_offset_text + bytes_text_length + 4, 16);
    std::size_t room =
        max_offset_text + bytes_text_length + colored_room(vm_listing_line_size) + max_json_text;
    if (style.decoder != nullptr)
        room += style.json ? json_x86_room(decoded_room) : 2 * decoded_room;
    return room;
}
