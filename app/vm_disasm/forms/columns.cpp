// Lines with offsets, bytes and placeholders around the bulk listing's
// texts, and native code's decoded instructions after its line; without
// colour. The records around the native ones cost what a plain listing's do.
#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"
#include "forms/batches.h"
#include "forms/listing_form.h"

namespace {

// The most one record's line takes: offset, bytes, its text or placeholder,
// and the whole blocks that copy_text writes past it. A thread's range of
// records is sized by it: with a whole record's room (decoding and colour
// included) ranges were 2,048 records and writes to a file 17 to 86 KB.
std::size_t columns_room(const listing_style& style) {
    const std::size_t line =
        max_offset_text + bytes_text_length + vm_listing_line_size + text_block;
    if (style.decoder == nullptr) return line;
    return line + decode_room(max_offset_text + bytes_text_length + 4, vm_x86_code_capacity);
}

// -d alone: the runs of records between the native ones listed as plain
// lists them, each native record's line and instructions after them: the
// records around native code cost what a plain listing's do.
bool list_decoded_plain(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                        const listing_style& style, output_buffer& out) {
    const std::size_t room = columns_room(style);
    for (std::size_t i = 0; i < count;) {
        std::size_t j = i;
        while (j < count && !vm_decode_record(records + j * vm_instruction_size).is_native)
            ++j;
        if (j > i && !list_plain_records(records + i * vm_instruction_size, j - i, out))
            return false;
        if (j == count) break;
        if (out.capacity - out.used < room && !drain(out)) return false;
        const std::uint8_t* record = records + j * vm_instruction_size;
        char* p = out.data.get() + out.used;
        p += format_vm_record(record, p, out.capacity - out.used);
        const vm_instruction insn = vm_instruction_from_bytes(record);
        p += decode_lines(*style.decoder, insn.x86_code, vm_native_code_length(insn), 4, p, false,
                          nullptr, nullptr, first_offset + j * vm_instruction_size + code_place);
        out.used = static_cast<std::size_t>(p - out.data.get());
        i = j + 1;
    }
    return true;
}

bool list_columns(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    if (style.decoder != nullptr &&
        (style.features & (with_offsets | with_bytes | with_placeholders)) == 0)
        return list_decoded_plain(records, count, first_offset, style, out);
    // A record's line; with decoding, the column its x86 lines are indented to.
    auto put_line = [&style](char*& p, const std::uint8_t* record, std::uint64_t offset,
                             const char* text, std::size_t length) -> bool {
        if (style.has(with_offsets)) p = put_offset(p, offset);
        if (style.has(with_bytes)) p = put_record_bytes(p, record);
        if (text == nullptr) {
            p = put_placeholder(p, record);
            return false;
        }
        p = copy_text(p, text, length);
        *p++ = '\n';
        return true;
    };
    if (style.decoder == nullptr) {
        auto put = [&](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                       std::size_t length) {
            // No text: no line, not even an offset.
            if (text == nullptr && !style.has(with_placeholders)) return p;
            put_line(p, record, offset, text, length);
            return p;
        };
        return list_in_batches(records, count, first_offset, columns_room(style), out, put);
    }
    auto put = [&](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                   std::size_t length) {
        if (text == nullptr && !style.has(with_placeholders)) return p;
        char* const line = p;
        if (!put_line(p, record, offset, text, length)) return p;
        // x86 lines are indented by four spaces from where the text starts.
        const std::size_t indent = static_cast<std::size_t>(p - line) - length - 1 + 4;
        const vm_instruction insn = vm_instruction_from_bytes(record);
        if (!vm_is_native_code(insn)) return p;
        return p + decode_lines(*style.decoder, insn.x86_code, vm_native_code_length(insn), indent,
                                p, style.has(with_bytes), nullptr, nullptr, offset + code_place);
    };
    return list_in_batches(records, count, first_offset, columns_room(style), out, put);
}

}  // namespace

const listing_form columns_form = {with_offsets | with_placeholders | with_bytes | decoded,
                                   columns_room, list_columns};
