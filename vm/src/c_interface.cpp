// The C interface (vm_listing.h): the C++ functions under C names.
#include <vm_listing/vm_listing.h>

#include <cstdio>

#include <vm_listing/assembler.h>
#include <vm_listing/listing.h>

namespace {

// "expected ..." for a refused line, "" for a taken one, by snprintf's rules.
void put_message(const vm_assembly_error& error, char* message, size_t size) {
    // With size 0 the message pointer is never touched, so it may be null then.
    if (size == 0) return;
    // Column 0 marks a taken line, so error.expected is read only for a refused one. A small
    // buffer gets a cut text that still ends in a NUL: size 8 leaves "expecte".
    if (error.column == 0)
        message[0] = '\0';
    else
        std::snprintf(message, size, "expected %s", error.expected);
}

}  // namespace

size_t vm_listing_format(const void* image, char* out, size_t size) {
    return format_vm_record(image, out, size);
}

size_t vm_listing_format_records(const void* images, size_t count, char* out, size_t size,
                                 size_t* length) {
    const vm_records_listed listed = format_vm_records(images, count, out, size);
    if (length != nullptr) *length = listed.length;
    return listed.records;
}

size_t vm_listing_format_record_lines(const void* images, size_t count, char* out, size_t size,
                                      unsigned char* line_lengths, size_t* length) {
    // Null line_lengths gives the plain listing; a record with no line gets length 0.
    const vm_records_listed listed =
        format_vm_records_lines(images, count, out, size, line_lengths);
    if (length != nullptr) *length = listed.length;
    return listed.records;
}

size_t vm_listing_format_records_at(const void* images, size_t count,
                                    unsigned long long first_offset, char* out, size_t size,
                                    size_t* length) {
    // A record without text gets no line, yet it still counts and still moves the offset of those
    // after it.
    const vm_records_listed listed =
        format_vm_records_with_offsets(images, count, first_offset, out, size);
    if (length != nullptr) *length = listed.length;
    return listed.records;
}

size_t vm_listing_assemble_line(const char* text, size_t length, void* image, char* message,
                                size_t size) {
    const vm_assembly_error error = assemble_vm_line(text, length, image);
    put_message(error, message, size);
    return error.column;
}

size_t vm_listing_assemble_pieces(int* state, const char* text, size_t length, int final,
                                  void* images, size_t capacity, size_t* consumed, size_t* lines,
                                  size_t* column, char* message, size_t size) {
    vm_assembly_error error;
    // Null state starts outside native code, and any nonzero value counts as set.
    vm_lines_state lines_state{.after_native_code = state != nullptr && *state != 0};
    const vm_lines_assembled done =
        assemble_vm_lines(text, length, final != 0, images, capacity, error, lines_state);
    // Written back as 0 or 1, for the caller to hand in with the next piece.
    if (state != nullptr) *state = lines_state.after_native_code ? 1 : 0;
    if (consumed != nullptr) *consumed = done.consumed;
    if (lines != nullptr) *lines = done.lines;
    if (column != nullptr) *column = error.column;
    put_message(error, message, size);
    // This is a count of records, not a verdict: a refused line shows in column and message.
    return done.records;
}

size_t vm_listing_assemble_text(const char* text, size_t length, int final, void* images,
                                size_t capacity, size_t* consumed, size_t* lines, size_t* column,
                                char* message, size_t size) {
    // Null state means that nothing carries over between calls.
    return vm_listing_assemble_pieces(nullptr, text, length, final, images, capacity, consumed,
                                      lines, column, message, size);
}

const char* vm_listing_version(void) {
    return VM_LISTING_VERSION;
}
