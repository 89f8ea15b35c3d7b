/* vm_listing: the C interface of the VM instruction listing.
 *
 * A record is a 32-byte little-endian image (see vm_instruction.h for its
 * fields); its text is one line such as "mov eax,[0x2c8b0d00]\n", or nothing
 * for an operation without text. Any 32 bytes are a record that can be listed.
 *
 * Buffers follow snprintf's rules: `size` is the size of `out`; nothing is
 * written at or past out[size]; when size > 0 the text is followed by a NUL.
 * With size 0, `out` may be NULL and nothing is written.
 *
 * C99 and C++; nothing beyond <stddef.h>. The functions keep no state (but
 * the x86 check, which loads Zydis once) and may be called from any thread.
 */
#ifndef VM_LISTING_VM_LISTING_H
#define VM_LISTING_VM_LISTING_H

#include <stddef.h>

/* The version of these headers; vm_listing_version() tells the library's. */
#define VM_LISTING_VERSION_MAJOR 2
#define VM_LISTING_VERSION_MINOR 4
#define VM_LISTING_VERSION_PATCH 0
#define VM_LISTING_VERSION "2.4.0"

/* Bytes in one record image. */
#define VM_LISTING_RECORD_SIZE 32
/* Longest text of one record, its line end included, its NUL not. */
#define VM_LISTING_MAX_LENGTH 96
/* A buffer of this size always holds one record's text and its NUL. */
#define VM_LISTING_LINE_SIZE (VM_LISTING_MAX_LENGTH + 1)
/* Longest offset with its ": " (sixteen hex digits past 4 GiB). */
#define VM_LISTING_MAX_OFFSET_LENGTH 18
/* A buffer of this size always holds one record's text after its offset,
 * whatever the offset's width, and the NUL. */
#define VM_LISTING_OFFSET_LINE_SIZE (VM_LISTING_MAX_OFFSET_LENGTH + VM_LISTING_MAX_LENGTH + 1)
/* Longest line that the assembler takes, its line end and comment aside. */
#define VM_LISTING_ASSEMBLE_MAX_LINE 4096

#if defined(__GNUC__)
#define VM_LISTING_API __attribute__((visibility("default")))
#else
#define VM_LISTING_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the text of the record image at `image` (32 bytes, any alignment)
 * to `out` and returns the text's full length, as snprintf does: 0 for an
 * operation without text, never more than VM_LISTING_MAX_LENGTH. The text
 * was cut if the result is size or more. */
VM_LISTING_API size_t vm_listing_format(const void* image, char* out, size_t size);

/* Lists `count` record images lying back to back at `images`, in order, into
 * `out`: whole lines only, never a cut one, then a NUL (when size > 0).
 * Returns the number of records listed (those without text included), and
 * stores the text's length in `*length` unless `length` is NULL. List the
 * rest of the records with another call: a buffer of VM_LISTING_LINE_SIZE
 * bytes or more always takes at least one record. */
VM_LISTING_API size_t vm_listing_format_records(const void* images, size_t count, char* out,
                                                size_t size, size_t* length);

/* The same, and each listed record's line length, its line end included,
 * in `line_lengths[i]` (0 for a record without text, which has no line):
 * where each line is, without reading the text. `line_lengths` holds
 * `count` entries. */
VM_LISTING_API size_t vm_listing_format_record_lines(const void* images, size_t count, char* out,
                                                     size_t size, unsigned char* line_lengths,
                                                     size_t* length);

/* The same with each line started by its record's byte offset, as
 * vm_disasm -o shows it ("00000020: "), counting from `first_offset`. A
 * buffer of VM_LISTING_OFFSET_LINE_SIZE bytes or more always takes at least
 * one record. */
VM_LISTING_API size_t vm_listing_format_records_at(const void* images, size_t count,
                                                   unsigned long long first_offset, char* out,
                                                   size_t size, size_t* length);

/* Parses one line of listing text, `length` bytes at `text` (no NUL needed,
 * a line end allowed), into the 32-byte record image at `image`: the
 * listing's own texts, native code, "badreg<N>", "(no text: operation N)",
 * and the bytes column of vm_disasm -b before the text. Returns 0 when the
 * line was taken; else the 1-based column of the fault, with "expected ..."
 * written to `message` by the rules above, and `image` left alone. */
VM_LISTING_API size_t vm_listing_assemble_line(const char* text, size_t length, void* image,
                                               char* message, size_t size);

/* Assembles the lines of `text` (`length` bytes) into record images back
 * to back at `images` (room for `capacity`), passing over what vm_asm passes
 * over (blank lines, comments, headers, offsets, and the indented lines after
 * a native-code line: vm_disasm -d's x86; an indented line elsewhere is text).
 * Returns the records written; `*consumed` and `*lines` tell the bytes and
 * lines taken (whole lines; a last line without line end only when `final`).
 * A refused line ends it: `*column` is its fault's 1-based column (0 when
 * there is none) and "expected ..." goes to `message` by the rules above.
 * Each call starts a text; for a text in pieces, see the next call. */
VM_LISTING_API size_t vm_listing_assemble_text(const char* text, size_t length, int final,
                                               void* images, size_t capacity, size_t* consumed,
                                               size_t* lines, size_t* column, char* message,
                                               size_t size);

/* The same for a text given in pieces, each call going on where the last
 * one's `*consumed` ended: `*state` (0 before the first piece) carries
 * whether the last line taken was native code, whose indented lines the next
 * piece passes over. */
VM_LISTING_API size_t vm_listing_assemble_pieces(int* state, const char* text, size_t length,
                                                 int final, void* images, size_t capacity,
                                                 size_t* consumed, size_t* lines, size_t* column,
                                                 char* message, size_t size);

/* Finding runs of records inside any bytes (scan.h tells how runs are
 * scored and bounded). A record may start at any offset. */

/* The defaults: the shortest run reported, the score (in bits) a run needs,
 * and how far (in bits) a run's sum may fall below its best before it ends. */
#define VM_LISTING_SCAN_MIN_RECORDS 8
#define VM_LISTING_SCAN_MIN_SCORE 56.0
#define VM_LISTING_SCAN_DROP 24.0

typedef struct vm_listing_scan_run {
    unsigned long long offset;         /* byte offset of its first record */
    unsigned long long records;        /* records in it */
    unsigned long long native_records; /* of them, native code of 1 or more bytes */
    double score;                      /* its evidence, in bits */
} vm_listing_scan_run;

/* Nonzero when the `length` (1 to 16) code bytes at `code` are whole
 * instructions, to take the record; `context` is the options' own. */
typedef int (*vm_listing_native_check)(const unsigned char* code, size_t length, void* context);

/* Replaced by vm_listing_x86_check (2.4.0), which loads Zydis itself; kept
 * for the programs written for 2.1.0. An x86 decoder in the shape of Zydis's
 * ZydisDecoderDecodeFull, for vm_listing_whole_instructions: a caller that
 * loads a decoder gets a check that runs at C's speed on any thread. */
typedef struct vm_listing_instruction_decoder {
    /* Decodes the instruction at `code` (`length` bytes, nothing past them
     * read) into `instruction` and `operands`; returns a status whose top
     * bit is set when no instruction starts there. */
    unsigned (*decode)(const void* decoder, const void* code, size_t length, void* instruction,
                       void* operands);
    const void* decoder;     /* its first argument, set up by the caller */
    size_t instruction_size; /* room it writes at `instruction`, and at `operands`: */
    size_t operands_size;    /* VM_LISTING_DECODER_ROOM together at the most */
    size_t length_offset;    /* the byte of the instruction that holds its length */
} vm_listing_instruction_decoder;
#define VM_LISTING_DECODER_ROOM 8192

/* Replaced by vm_listing_x86_check (2.4.0). A native check: nonzero when the
 * code bytes decode as whole instructions, end to end, by the
 * vm_listing_instruction_decoder that `context` points to (0 for a decoder
 * with more room than VM_LISTING_DECODER_ROOM, or no bytes); with `context`
 * NULL, by vm_listing_x86_check. */
VM_LISTING_API int vm_listing_whole_instructions(const unsigned char* code, size_t length,
                                                 void* context);

typedef struct vm_listing_scan_options {
    size_t min_records;                   /* shortest run reported */
    double min_score;                     /* score a run needs */
    vm_listing_native_check native_check; /* NULL: any code bytes pass */
    void* native_context;
} vm_listing_scan_options;

/* Takes each run found, in input order; `bytes` are the run's own when the
 * scanner holds them (a scanner made with keep_bytes), else NULL, readable
 * during the call only. Nonzero stops the scan. */
typedef int (*vm_listing_scan_found)(void* context, const vm_listing_scan_run* run,
                                     const unsigned char* bytes);

/* Results of the scanning calls. */
#define VM_LISTING_SCAN_OK 0
#define VM_LISTING_SCAN_STOPPED 1     /* `found` returned nonzero */
#define VM_LISTING_SCAN_READ_FAILED 2 /* a read gave fewer bytes than asked */
#define VM_LISTING_SCAN_NO_MEMORY 3
#define VM_LISTING_SCAN_IN_CALLBACK 4 /* a scanner fed or finished from its own `found` */
#define VM_LISTING_SCAN_BAD_PIECE 5   /* a piece's bounds, or summaries, not as they must be */

/* Fills `options` with the defaults. */
VM_LISTING_API void vm_listing_scan_defaults(vm_listing_scan_options* options);

/* Scans `size` bytes at `data` (options NULL: the defaults) and stores the
 * first `capacity` runs in `runs`; returns the number of runs, as snprintf
 * does (call again with more room when it is above capacity), or (size_t)-1
 * when memory ran out. */
VM_LISTING_API size_t vm_listing_scan(const void* data, size_t size,
                                      const vm_listing_scan_options* options,
                                      vm_listing_scan_run* runs, size_t capacity);

/* A scanner of input that comes in pieces (a pipe). With keep_bytes, each
 * run's bytes come with it, and the scanner holds the input from the oldest
 * run not yet decided: as much memory as that run. NULL when memory ran out. */
typedef struct vm_listing_scanner vm_listing_scanner;
VM_LISTING_API vm_listing_scanner* vm_listing_scanner_new(const vm_listing_scan_options* options,
                                                          int keep_bytes);
/* Scans the next `size` bytes; runs decided go to `found`, which may not
 * feed, finish or free the same scanner (feeding or finishing it from there
 * returns VM_LISTING_SCAN_IN_CALLBACK and changes nothing). */
VM_LISTING_API int vm_listing_scanner_feed(vm_listing_scanner* scanner, const void* data,
                                           size_t size, vm_listing_scan_found found, void* context);
/* Ends the input; the runs left go to `found`. */
VM_LISTING_API int vm_listing_scanner_finish(vm_listing_scanner* scanner,
                                             vm_listing_scan_found found, void* context);
/* The offset before which no run still to come starts: a caller that keeps
 * the input itself, rather than with keep_bytes, may drop the bytes before it. */
VM_LISTING_API unsigned long long vm_listing_scanner_undecided(const vm_listing_scanner* scanner);
VM_LISTING_API void vm_listing_scanner_free(vm_listing_scanner* scanner);

/* Reads up to `want` bytes at `offset` into `to`; returns how many it read. */
typedef size_t (*vm_listing_scan_reader)(void* context, unsigned long long offset, void* to,
                                         size_t want);

/* The most threads that work on one input by default. */
#define VM_LISTING_PROCESSORS_MAX 16

/* The processors this process may run on (its affinity mask: taskset, a
 * cgroup's cpuset; those online where that cannot be told), at most
 * VM_LISTING_PROCESSORS_MAX: past it a scan's threads add memory (two 16 MiB
 * parts each) rather than speed. What a scan given 0 threads runs on, and
 * the tools' default. */
VM_LISTING_API unsigned vm_listing_processors(void);

/* Scans `size` bytes that `read` gives at any offset (a file), on up to
 * `threads` threads (0: vm_listing_processors()), each reading parts of its
 * own; `read` must be safe to call from several threads at once. Runs go to
 * `found` on the calling thread, in input order, as they are decided: the
 * same runs as one thread finds. After a failed read the runs before it have
 * been reported, but those near it may not have been. */
VM_LISTING_API int vm_listing_scan_source(vm_listing_scan_reader read, void* read_context,
                                          unsigned long long size,
                                          const vm_listing_scan_options* options, unsigned threads,
                                          vm_listing_scan_found found, void* found_context);

/* A scan cut into pieces that different processes or machines scan (a
 * disk image on a cluster): vm_listing_scan_piece scans bytes [begin, end)
 * of a source of `size` bytes alone, without what comes before them, into
 * a summary (`*summary`, `*summary_size` bytes, malloc's memory for the
 * caller to free) that only this build of the library reads. `begin` is a
 * multiple of VM_LISTING_SCAN_PIECE_ALIGN and `end` one too, or `size`.
 * vm_listing_scan_join takes the summaries of pieces that cover the source
 * from 0 to `size`, in order, and reports the runs that
 * vm_listing_scan_source finds, with the same options; it reads the source
 * itself only where a piece left it to (bytes where most offsets are
 * possible records), and refuses summaries made otherwise, damaged, out
 * of order or holding what no scan of the piece leaves (runs past the
 * source, say) with VM_LISTING_SCAN_BAD_PIECE, before any run is reported. */
#define VM_LISTING_SCAN_PIECE_ALIGN 8388608 /* 8 MiB */
VM_LISTING_API int vm_listing_scan_piece(vm_listing_scan_reader read, void* read_context,
                                         unsigned long long size, unsigned long long begin,
                                         unsigned long long end,
                                         const vm_listing_scan_options* options, void** summary,
                                         size_t* summary_size);
VM_LISTING_API int vm_listing_scan_join(vm_listing_scan_reader read, void* read_context,
                                        unsigned long long size,
                                        const vm_listing_scan_options* options,
                                        const void* const* summaries, const size_t* summary_sizes,
                                        size_t count, vm_listing_scan_found found,
                                        void* found_context);

/* How vm_listing_format_run writes a run: vm_scan's line
 * ("0x0000a0c0  12 records  score 87.5  17% native"), or its JSON object
 * ({"file":...,"offset":...,"records":...,"native_records":...,"score":...,
 * "native_share":...}, the file first when one is given). */
#define VM_LISTING_RUN_LINE 0
#define VM_LISTING_RUN_JSON 1

/* Writes `run` in `form` (no line end), with the `file_length` bytes at
 * `file` as the JSON's file name (NULL: no name; bytes that are no UTF-8
 * as \udcXX), into `out` by snprintf's rules: at most `size` bytes with the
 * NUL; returns the length of the whole text. */
VM_LISTING_API size_t vm_listing_format_run(const vm_listing_scan_run* run, const char* file,
                                            size_t file_length, int form, char* out, size_t size);

/* The library's version, "MAJOR.MINOR.PATCH". */
VM_LISTING_API const char* vm_listing_version(void);

/* The x86 check of native code, the one vm_scan makes: nonzero when `length`
 * code bytes decode as whole 32-bit x86 instructions end to end (0 for no
 * bytes); context ignored (pass NULL). Zydis 4 (Debian's libzydis4.0) is
 * loaded once, on first use, by its soname with dlopen; where it is absent
 * or will not load, there is no check: any bytes pass, as with vm_scan
 * --no-x86-check. Any thread may call it, the first use too. It has
 * vm_listing_native_check's shape: set a scan's native_check to it. */
VM_LISTING_API int vm_listing_x86_check(const unsigned char* code, size_t length, void* context);
/* 1 when the check decodes with Zydis, 0 when Zydis could not be loaded (the
 * rule for its absence applies); loads it if no check has yet. */
VM_LISTING_API int vm_listing_x86_check_available(void);

#ifdef __cplusplus
}
#endif

#endif /* VM_LISTING_VM_LISTING_H */
