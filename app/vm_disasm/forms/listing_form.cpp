#include "forms/listing_form.h"

#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"

listing_style make_listing_style(unsigned features, const instruction_decoder* decoder) {
    listing_style style;
    style.features = (features & ~unsigned{decoded}) | (decoder != nullptr ? decoded : 0u);
    style.decoder = decoder;
    style.form = &form_for(style.features);
    return style;
}

const listing_form& form_for(unsigned features) {
    // Fastest first; between them the last two take every style.
    static const listing_form* const forms[] = {&plain_form, &offsets_form, &columns_form,
                                                &colored_form, &json_form};
    for (const listing_form* form : forms)
        if ((features & ~form->takes) == 0) return *form;
    return json_form;  // never: JSON takes every style with JSON
}

std::size_t record_room(const listing_style& style) {
    const std::size_t decoded_room = decode_room(max_offset_text + bytes_text_length + 4, 16);
    std::size_t room =
        max_offset_text + bytes_text_length + colored_room(vm_listing_line_size) + max_json_text;
    if (style.decoder != nullptr)
        room += style.has(as_json) ? json_x86_room(decoded_room) : 2 * decoded_room;
    return room;
}
