// JSON Lines: each record's fields around the bulk listing's text, and with
// decoding its instructions. Every field is in each object, so that offsets,
// bytes and placeholders ask for nothing more; JSON is never coloured.
#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"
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
std::size_t json_room(const listing_style& style) {
    const std::size_t file = style.json_file.size();
    if (style.decoder == nullptr) return file + max_json_text + text_block;
    return file + max_json_text + text_block + json_x86_room(decode_room(0, vm_x86_code_capacity));
}

bool list_json(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
               const listing_style& style, output_buffer& out) {
    auto put = [&style](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                        std::size_t length) {
        p = put_json_start(p, record, offset, style.json_file);
        if (text != nullptr) p = copy_text(p, text, length);
        if (style.decoder == nullptr) return put_json_end(p);
        const vm_instruction insn = vm_instruction_from_bytes(record);
        char decoded_lines[16 * 256];
        std::uint8_t lengths[vm_x86_code_capacity];
        std::size_t count = 0;
        const std::size_t n =
            vm_is_native_code(insn)
                ? decode_lines(*style.decoder, insn.x86_code, vm_native_code_length(insn), 0,
                               decoded_lines, false, lengths, &count, offset + code_place)
                : 0;
        return put_json_x86_end(p, decoded_lines, n, lengths, count);
    };
    return list_in_batches(records, count, first_offset, json_room(style), out, put);
}

}  // namespace

const listing_form json_form = {
    as_json | with_offsets | with_placeholders | with_bytes | in_color | decoded, json_room,
    list_json};
