/* The C interface from a C program: a few thousand varied records, listed
 * one at a time at every buffer size from 0 to the text's length + 1 and in
 * bulk at several sizes, against the operation table rendered with snprintf.
 * Bytes past the size given are checked untouched. Built with -std=c99
 * -pedantic -Werror; exits 1 on the first fault, naming it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vm_listing/vm_listing.h"

/* Builds 4000 records from a fixed pseudo-random sequence and renders each with its own operation
   table, joining the texts in one buffer and noting where each starts. The library's listing
   functions are then held against that buffer, one record at a time, in bulk and with offsets, and
   the text is assembled back into records that must list the same. The later blocks depend on the
   first loop, which fills the expected text and the starts. A fault is counted and the run goes
   on; main returns 1 at the end if there was any. These constants are byte positions within a
   record. */
enum { kind_at = 16, opcode_at = 17, reg1_at = 18, value1_at = 19, reg2_at = 23, value2_at = 24 };
enum { record_count = 4000, canary = 0x5a, slack = 16 };

/* The operation table: format and fields ('r' reg1, 'R' reg2, 'v' value1,
 * 'V' value2); NULL for no text. */
static const struct {
    /* The index is the opcode. Fields are turned into text first, so the formats use %s only, and
       the letters stand in the order of the %s. The register differs between similar rows: 17
       stores reg2 to an address, while 31 adds reg1 to one. */
    const char* format;
    const char* fields;
} rows[36] = {
    {"nop\n", ""},
    {"nop\n", ""},
    {NULL, ""},
    {"vm_push 0x%s\n", "v"},
    {"vm_push %s\n", "r"},
    {"vm_movdata_mem_to_stack\n", ""},
    {"vm_pop %s\n", "r"},
    {"vm_popad\n", ""},
    {"vm_pushad\n", ""},
    {"vm_movdata_stack_to_mem\n", ""},
    {"add vm_esp,4\n", ""},
    {"vm_pushfd\n", ""},
    {"vm_popfd\n", ""},
    {NULL, ""},
    {NULL, ""},
    {"mov %s,0x%s\n", "rv"},
    {"mov %s,[0x%s]\n", "rv"},
    {"mov [0x%s],%s\n", "vR"},
    {"mov [0x%s],0x%s\n", "vV"},
    {"mov [0x%s],%s\n", "vR"},
    {"mov %s,[%s]\n", "rR"},
    {"mov %s,[%s+0x%s]\n", "rRV"},
    {"mov [%s],%s\n", "rR"},
    {"mov [%s+0x%s],%s\n", "rvR"},
    {"cpuid\n", ""},
    {"idiv %s\n", "r"},
    {"imul %s\n", "r"},
    {"int3\n", ""},
    {"add %s,0x%s\n", "rv"},
    {"add %s,%s\n", "rR"},
    {"add %s,[0x%s]\n", "rv"},
    {"add [0x%s],%s\n", "vr"},
    {"xor %s,0x%s\n", "rv"},
    {"xor %s,%s\n", "rR"},
    {"sub %s,0x%s\n", "rv"},
    {"sub %s,%s\n", "rR"},
};
static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

static unsigned long load32(const unsigned char* p) {
    /* Read byte by byte, lowest first, because the records lie at odd addresses and the host's
       byte order must not matter: 00 0d 8b 2c gives 0x2c8b0d00. The casts keep the top byte from
       being shifted into the sign of an int. */
    return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
           (unsigned long)p[3] << 24;
}

static void field_text(const unsigned char* r, char field, char* out) {
    unsigned index;
    switch (field) {
        case 'v':
            sprintf(out, "%08lx", load32(r + value1_at));
            return;
        case 'V':
            sprintf(out, "%08lx", load32(r + value2_at));
            return;
        default:
            /* Both register letters end up here. The longest result, "badreg255", takes 10 bytes
               with its NUL and fits the 16 of each argument. */
            index = field == 'r' ? r[reg1_at] : r[reg2_at];
            if (index < 8)
                strcpy(out, names[index]);
            else
                sprintf(out, "badreg%u", index);
    }
}

/* The text that the listing must give, by snprintf. */
static size_t expected_text(const unsigned char* r, char* out) {
    /* Kind 4 is native code whatever its opcode byte says, and opcode 13 is treated the same under
       any other kind. That is why row 13 of the table has no format. */
    unsigned opcode = r[kind_at] == 4 ? 13 : r[opcode_at];
    char args[3][16];
    size_t i, n;
    unsigned long count;
    if (opcode == 13) {
        count = load32(r + value1_at);
        /* So 0x80000000 lists no bytes, while 0x7fffffff is cut to 16, the code bytes that a
           record has room for. */
        if (count > 0x7fffffffUL) count = 0; /* a negative count */
        if (count > 16) count = 16;
        n = (size_t)sprintf(out, "here x86 codes:");
        for (i = 0; i < count; ++i)
            n += (size_t)sprintf(out + n, "0x%02x ", r[i]);
        out[n++] = '\n';
        out[n] = '\0';
        return n;
    }
    if (opcode >= 36 || rows[opcode].format == NULL) {
        out[0] = '\0';
        return 0;
    }
    /* Rows with fewer than three fields leave the rest as empty strings. All three are passed
       every time, and snprintf ignores those its format does not use. */
    memset(args, 0, sizeof args);
    for (i = 0; rows[opcode].fields[i] != '\0'; ++i)
        field_text(r, rows[opcode].fields[i], args[i]);
    return (size_t)snprintf(out, 256, rows[opcode].format, args[0], args[1], args[2]);
}

static int failures = 0;

static void fail(const char* what, size_t record, size_t size) {
    /* Only the first ten faults are printed, but every one is counted, so one broken rule does not
       flood the output. */
    if (failures++ < 10)
        fprintf(stderr, "c_interface_test: record %lu, size %lu: %s\n", (unsigned long)record,
                (unsigned long)size, what);
}

static unsigned long seed = 20261222UL;
static unsigned char next_byte(void) {
    /* The mask keeps 31 bits, so the sequence is the same where unsigned long has 32 bits and
       where it has 64. The byte is taken from bit 16 up, because the low bits of such a generator
       repeat after short periods. */
    seed = (seed * 1103515245UL + 12345UL) & 0x7fffffffUL;
    return (unsigned char)(seed >> 16);
}

int main(void) {
    /* One byte in front, so that every record lies at an odd address. */
    static unsigned char storage[1 + record_count * VM_LISTING_RECORD_SIZE];
    static char expected[record_count * VM_LISTING_MAX_LENGTH + 1];
    static char listed[record_count * VM_LISTING_MAX_LENGTH + slack];
    const unsigned char* records = storage + 1;
    size_t starts[record_count + 1];
    size_t i, size, total = 0;
    const size_t bulk_sizes[] = {1, 20, VM_LISTING_LINE_SIZE, 128, 1000, 65536};

    for (i = 0; i < record_count; ++i) {
        unsigned char* r = storage + 1 + i * VM_LISTING_RECORD_SIZE;
        size_t b;
        for (b = 0; b < VM_LISTING_RECORD_SIZE; ++b)
            r[b] = next_byte();
        r[opcode_at] = (unsigned char)(i < 36 * 8 ? i % 36 : r[opcode_at] % 40);
        if (i % 8 != 0) r[reg1_at] &= 7, r[reg2_at] &= 7; /* mostly named registers */
        if (i % 13 == 0) r[kind_at] = 4;
        if (i % 13 == 0 && i % 2 == 0) r[value1_at + 1] = r[value1_at + 2] = r[value1_at + 3] = 0;
        if (i == 1) r[opcode_at] = 255;
    }

    /* One at a time, at every size from 0 to the text's length + 1. */
    for (i = 0; i < record_count; ++i) {
        const unsigned char* r = records + i * VM_LISTING_RECORD_SIZE;
        char text[256], buffer[VM_LISTING_LINE_SIZE + 1 + slack];
        const size_t length = expected_text(r, text);
        size_t b;
        starts[i] = total;
        memcpy(expected + total, text, length);
        total += length;
        if (length > VM_LISTING_MAX_LENGTH) fail("text longer than the maximum", i, 0);
        if (vm_listing_format(r, NULL, 0) != length) fail("measure with size 0", i, 0);
        for (size = 0; size <= length + 1; ++size) {
            const size_t kept = size == 0 ? 0 : (length < size ? length : size - 1);
            memset(buffer, canary, sizeof buffer);
            if (vm_listing_format(r, buffer, size) != length) fail("returned length", i, size);
            if (memcmp(buffer, text, kept) != 0) fail("text", i, size);
            if (size > 0 && buffer[kept] != '\0') fail("no NUL after the text", i, size);
            for (b = size; b < sizeof buffer; ++b)
                if (buffer[b] != canary) fail("wrote at or past the size", i, size);
        }
    }
    starts[record_count] = total;

    /* In bulk, a caller's loop at several buffer sizes. */
    for (i = 0; i < sizeof bulk_sizes / sizeof bulk_sizes[0]; ++i) {
        size_t done = 0, at = 0, b;
        size = bulk_sizes[i];
        while (done < record_count) {
            size_t length = 12345;
            size_t n;
            memset(listed + at, canary, size + slack);
            n = vm_listing_format_records(records + done * VM_LISTING_RECORD_SIZE,
                                          record_count - done, listed + at, size, &length);
            for (b = size; b < size + slack; ++b)
                if (listed[at + b] != canary) fail("bulk wrote at or past the size", done, size);
            if (length >= size) fail("bulk text not within the size", done, size);
            if (listed[at + length] != '\0') fail("bulk text without a NUL", done, size);
            if (starts[done + n] - starts[done] != length) fail("bulk cut a line", done, size);
            if (n == 0) {
                if (size >= VM_LISTING_LINE_SIZE) fail("bulk made no progress", done, size);
                break; /* the next line is longer than the buffer */
            }
            done += n;
            at += length;
        }
        if (done == record_count && (at != total || memcmp(listed, expected, total) != 0))
            fail("bulk text differs", 0, size);
        if (size >= VM_LISTING_LINE_SIZE && done != record_count) fail("bulk stopped", done, size);
    }
    if (vm_listing_format_records(records, 3, NULL, 0, NULL) != 0) fail("bulk with size 0", 0, 0);

    /* With offsets, a caller's loop at every size from the one promised to
     * take a record, at offsets of 8 and of 16 digits and across the two. */
    {
        const unsigned long long firsts[] = {0, 0xfffff000ULL, 1ULL << 40};
        size_t f;
        for (f = 0; f < sizeof firsts / sizeof firsts[0]; ++f)
            for (size = VM_LISTING_OFFSET_LINE_SIZE; size < 4 * VM_LISTING_OFFSET_LINE_SIZE;
                 ++size) {
                size_t done = 0;
                const size_t count = 400;
                while (done < count) {
                    size_t length;
                    const size_t n = vm_listing_format_records_at(
                        records + done * VM_LISTING_RECORD_SIZE, count - done,
                        firsts[f] + done * VM_LISTING_RECORD_SIZE, listed, size, &length);
                    if (length >= size) fail("offset text not within the size", done, size);
                    if (n == 0) {
                        fail("offset listing made no progress", done, size);
                        break;
                    }
                    done += n;
                }
            }
    }

    /* A text in pieces: the x86 lines after native code in the next piece
     * are passed over, as in one piece; without the state they are text. */
    {
        static const char first[] = "here x86 codes:0x90 \n", second[] = "    nop\n";
        unsigned char images[2 * VM_LISTING_RECORD_SIZE];
        size_t consumed, lines, column;
        int state = 0;
        if (vm_listing_assemble_pieces(&state, first, sizeof first - 1, 0, images, 2, &consumed,
                                       &lines, &column, NULL, 0) != 1 ||
            state == 0)
            fail("a native-code piece", 0, 0);
        if (vm_listing_assemble_pieces(&state, second, sizeof second - 1, 1, images, 2, &consumed,
                                       &lines, &column, NULL, 0) != 0 ||
            column != 0 || lines != 1)
            fail("the x86 lines of the piece before", 0, 0);
        if (vm_listing_assemble_text(second, sizeof second - 1, 1, images, 2, &consumed, &lines,
                                     &column, NULL, 0) != 1 ||
            images[opcode_at] != 0)
            fail("an indented line as text", 0, 0);
    }

    /* Back from text: each record's listing assembles into a record that
     * lists the same, by line and as a whole text. */
    {
        static unsigned char images[record_count * VM_LISTING_RECORD_SIZE];
        size_t consumed = 0, lines = 0, column = 1, made;
        char message[64];
        for (i = 0; i < record_count; ++i) {
            const size_t length = starts[i + 1] - starts[i];
            unsigned char image[VM_LISTING_RECORD_SIZE];
            char again[VM_LISTING_LINE_SIZE];
            if (length == 0) continue; /* no text: nothing to assemble */
            if (vm_listing_assemble_line(expected + starts[i], length, image, message,
                                         sizeof message) != 0)
                fail(message, i, 0);
            else if (vm_listing_format(image, again, sizeof again) != length ||
                     memcmp(again, expected + starts[i], length) != 0)
                fail("assembled record lists differently", i, 0);
        }
        made = vm_listing_assemble_text(expected, total, 1, images, record_count, &consumed, &lines,
                                        &column, message, sizeof message);
        if (column != 0 || consumed != total || message[0] != '\0')
            fail("whole text refused", lines, 0);
        listed[0] = '\0';
        if (vm_listing_format_records(images, made, listed, sizeof listed, &size) != made ||
            size != total || memcmp(listed, expected, total) != 0)
            fail("whole text lists differently", made, size);
        if (vm_listing_assemble_line("mov eaz", 7, images, message, sizeof message) != 5 ||
            strcmp(message, "expected a register or '['") != 0)
            fail("the fault of a bad line", 0, 0);
    }

    if (strcmp(vm_listing_version(), VM_LISTING_VERSION) != 0) fail("version", 0, 0);
    {
        /* The numbers say what the string says (2.2.0 said 2.1 in them). */
        char numbers[32];
        snprintf(numbers, sizeof numbers, "%d.%d.%d", VM_LISTING_VERSION_MAJOR,
                 VM_LISTING_VERSION_MINOR, VM_LISTING_VERSION_PATCH);
        if (strcmp(numbers, VM_LISTING_VERSION) != 0) fail("version numbers", 0, 0);
    }
    {
        /* The x86 check, from the shared library: "mov eax, eax" passes with
         * Zydis or without it (then any bytes do); no bytes never pass. */
        static const unsigned char mov[] = {0x8b, 0xc0};
        const vm_listing_native_check check = vm_listing_x86_check;
        if (check(mov, sizeof mov, NULL) != 1) fail("x86 check of whole code", 0, 0);
        if (vm_listing_x86_check(mov, 0, NULL) != 0) fail("x86 check of no code", 0, 0);
        if (vm_listing_x86_check_available() == 1 && vm_listing_x86_check(mov, 1, NULL) != 0)
            fail("x86 check of cut code", 0, 0);
    }
    if (failures != 0) {
        fprintf(stderr, "c_interface_test: %d faults\n", failures);
        return 1;
    }
    printf("c_interface_test: %d records, %lu bytes of text: ok\n", record_count,
           (unsigned long)total);
    return 0;
}
