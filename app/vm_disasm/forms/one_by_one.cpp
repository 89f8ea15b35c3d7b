// Every feature at once, one record at a time through the library's
// one-record call: the form that takes what no faster one does (today only
// JSON with colour, which vm_disasm never asks for), and the plain way the
// others were made from.
#include <cstring>

#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"
#include "forms/batches.h"
#include "forms/listing_form.h"

namespace {

// One record as vm_disasm's line (and x86 lines) or JSON object, at `p`.
char* put_record(const std::uint8_t* record, std::uint64_t offset, const listing_style& style,
                 char* p) {
    const vm_instruction insn = vm_instruction_from_bytes(record);
    const bool native = vm_is_native_code(insn);
    const instruction_decoder* decoder = style.decoder;
    if (style.json) {
        p = put_json_start(p, record, offset);
        // The text in place, without its line end; the room is the record's.
        const std::size_t length = format_vm_record(record, p, max_json_text);
        p += length == 0 ? 0 : length - 1;
        char decoded_lines[16 * 256];
        std::uint8_t lengths[vm_x86_code_capacity];
        std::size_t count = 0;
        const std::size_t n =
            native && decoder != nullptr
                ? decode_lines(*decoder, insn.x86_code, vm_native_code_length(insn), 0,
                               decoded_lines, false, lengths, &count)
                : 0;
        return put_json_x86_end(p, decoded_lines, n, lengths, count);
    }
    char text[vm_listing_line_size];
    const std::size_t length = format_vm_record(record, text, sizeof text);
    if (length == 0 && !style.all) return p;  // no text: no line, not even an offset
    char* const line = p;
    if (style.offsets) p = put_offset(p, offset);
    if (style.bytes) p = put_record_bytes(p, record);
    // x86 lines are indented by four spaces from where the text starts.
    const std::size_t indent = static_cast<std::size_t>(p - line) + 4;
    if (length == 0) {
        p = put_placeholder(p, record);
    } else if (style.color) {
        p = put_colored_text(p, text, length);
    } else {
        std::memcpy(p, text, length);
        p += length;
    }
    if (decoder == nullptr || !native) return p;
    // With the record's bytes, each instruction's bytes too, as objdump shows them.
    if (!style.color)
        return p + decode_lines(*decoder, insn.x86_code, vm_native_code_length(insn), indent, p,
                                style.bytes);
    char decoded_lines[16 * (max_offset_text + bytes_text_length + 4 + 64 + 256)];
    const std::size_t n = decode_lines(*decoder, insn.x86_code, vm_native_code_length(insn), indent,
                                       decoded_lines, style.bytes);
    return put_dimmed_lines(p, decoded_lines, n);
}

bool list_one_by_one(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                     const listing_style& style, output_buffer& out) {
    auto put = [&style](char* p, const std::uint8_t* record, std::uint64_t offset) {
        return put_record(record, offset, style, p);
    };
    return list_one_at_a_time(records, count, first_offset, record_room(style), out, put);
}

}  // namespace

const listing_form one_by_one_form = {"one by one", every_feature, record_room, list_one_by_one};
