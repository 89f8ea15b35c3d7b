// VM code lifted from real 32-bit x86 functions, for the scanner's tests and
// benchmark: a corpus made apart from the scanner's model. Each instruction
// with a form in the operation table becomes that operation (found by the
// assembler, from the decoder's text), the rest native-code records; with
// what a VM compiler does (the VM context saved at a function's entry and
// restored before its returns, loads and stores through the VM stack, junk
// pairs, silent operations), in a dialect of the record format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoders/instruction_decoder.h"
#include "scan_corpus.h"

namespace lifted_code {

using scan_corpus::bytes;

/// The functions of an ELF32 i386 file (an object or a shared library), by
/// its symbol tables, in address order.
std::vector<bytes> elf32_functions(const bytes& file);

/// The functions of the ELF32 files at `paths` (directories searched), up
/// to `limit` bytes of code, in a fixed order.
std::vector<bytes> functions_in(const std::vector<std::string>& paths, std::size_t limit);

/// How a VM's compiler fills what the format leaves to it.
struct dialect {
    const char* name;
    enum { kind_constant, kind_random } kind;                  // an operation's kind byte (never 4)
    std::uint8_t kind_value;                                   // a constant kind's
    enum { unused_zero, unused_random, unused_stale } unused;  // bytes no row prints
    enum { extra_unused, extra_sequence, extra_hash } extra;   // bytes 28 to 31
    bool native_by_opcode;  // native code as opcode 13 (of the operations' kind), not kind 4
};

/// The dialects the scanner is measured on.
const std::vector<dialect>& every_dialect();

/// Lifted records of `functions`, one after the other, at most `limit`.
class lifter {
  public:
    /// With `silent_share`, that share of the records are silent operations
    /// as well (besides the few of a compiler that hides code).
    lifter(const instruction_decoder& decoder, const dialect& d, std::uint64_t seed,
           double silent_share = 0);
    bytes lift(const std::vector<bytes>& functions, std::size_t limit);
    /// Of the last lift: the record each function's records start at, and
    /// the record after each return (the end of a function's exit).
    const std::vector<std::size_t>& entries() const { return entries_; }
    const std::vector<std::size_t>& exits() const { return exits_; }

  private:
    struct record {
        std::uint8_t image[32];
        std::uint32_t used;  // a bit a byte that the record's row prints
    };
    void emit(record r);
    void emit_operation(std::uint8_t op, int reg1 = -1, std::int64_t value1 = -1, int reg2 = -1,
                        std::int64_t value2 = -1);
    void lift_instruction(const std::uint8_t* code, std::size_t length, const char* text);

    const instruction_decoder& decoder_;
    dialect d_;
    std::mt19937_64 random_;
    bytes out_;
    std::uint32_t sequence_ = 0;
    std::uint8_t kind_ = 0;
    double silent_share_;
    std::size_t main_at_ = 0;  // the record an instruction became (its junk and silence aside)
    std::vector<std::size_t> entries_, exits_;
};

/// Plants `count` runs of `min_records` to `max_records` records, each a
/// stretch of `code` (records) from a random record on, at unaligned offsets
/// with space between; the truth is each run whole.
std::vector<scan_corpus::planted> plant(bytes& host, const bytes& code, std::mt19937_64& random,
                                        std::size_t count, std::size_t min_records,
                                        std::size_t max_records);

/// Where a planted run lies in the code: anywhere, from a function's first
/// record on, or up to the end of a function's exit.
enum class anchor { anywhere, at_entry, at_exit };

/// As plant, each run placed by `where` among `marks` (the lifter's
/// entries() for at_entry, exits() for at_exit; unused for anywhere).
std::vector<scan_corpus::planted> plant(bytes& host, const bytes& code, std::mt19937_64& random,
                                        std::size_t count, std::size_t min_records,
                                        std::size_t max_records, anchor where,
                                        const std::vector<std::size_t>& marks);

}  // namespace lifted_code
