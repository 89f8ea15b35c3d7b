// Lines with offsets, bytes and placeholders around the bulk listing's
// texts, without colour or decoding.
#include "columns_and_json.h"
#include "forms/batches.h"
#include "forms/listing_form.h"

namespace {

bool list_columns(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    auto put = [&style](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                        std::size_t length) {
        if (text == nullptr && !style.all) return p;  // no text: no line, not even an offset
        if (style.offsets) p = put_offset(p, offset);
        if (style.bytes) p = put_record_bytes(p, record);
        if (text == nullptr) return put_placeholder(p, record);
        p = copy_text(p, text, length);
        *p++ = '\n';
        return p;
    };
    return list_in_batches(records, count, first_offset, record_room(style), out, put);
}

}  // namespace

const listing_form columns_form = {"columns", with_offsets | with_placeholders | with_bytes,
                                   record_room, list_columns};
