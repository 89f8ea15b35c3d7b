// JSON Lines without decoding: each record's fields around the bulk
// listing's text. Every field is in each object, so that offsets, bytes and
// placeholders ask for nothing more.
#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "forms/batches.h"
#include "forms/listing_form.h"

namespace {

// The listing's own text goes into JSON strings unescaped: no row may hold a
// quote, a backslash or a control character.
constexpr bool rows_need_no_escaping = [] {
    for (const vm_operation_row& row : vm_operation_table)
        for (const char* p = row.format; p != nullptr && *p != '\0'; ++p)
            if (*p == '"' || *p == '\\' || (*p < 0x20 && *p != '\n')) return false;
    return true;
}();
static_assert(rows_need_no_escaping);

// The most one record's object takes, with the blocks written past it.
std::size_t json_room(const listing_style&) {
    return max_json_text + text_block;
}

bool list_json(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
               const listing_style& style, output_buffer& out) {
    auto put = [](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                  std::size_t length) {
        p = put_json_start(p, record, offset);
        if (text != nullptr) p = copy_text(p, text, length);
        return put_json_end(p);
    };
    return list_in_batches(records, count, first_offset, json_room(style), out, put);
}

}  // namespace

const listing_form json_form = {"json", as_json | with_offsets | with_placeholders | with_bytes,
                                json_room, list_json};
