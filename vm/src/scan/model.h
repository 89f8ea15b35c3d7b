// What the scanner knows of code against data: which records are possible,
// the code model's numbers, and each possible record's own evidence, in 1/16
// bits, against the byte statistics of its 64 KiB and its MiB, with the bound
// the vector filter takes of it. A record's score in its run, against the
// records before it, is scorer.h's. Internal to the library.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#endif

#include <vm_listing/listing.h>
#include <vm_listing/operation_table.h>
#include <vm_listing/vm_instruction.h>
#include <vm_listing/vm_listing.h>

namespace vm_scan_detail {

/// A record's fields at their byte offsets (vm_instruction.h's layout),
/// read from bytes of any alignment.
inline constexpr std::size_t at_kind = offsetof(vm_instruction, kind);
inline constexpr std::size_t at_opcode = offsetof(vm_instruction, opcode);
inline constexpr std::size_t at_reg1 = offsetof(vm_instruction, reg1);
inline constexpr std::size_t at_value1 = offsetof(vm_instruction, value1);  // a native count too
inline constexpr std::size_t at_reg2 = offsetof(vm_instruction, reg2);
inline constexpr std::size_t at_value2 = offsetof(vm_instruction, value2);
/// The input's phases: the offsets modulo the record size, each a way the
/// records could lie. A group of the filter is one offset of each, and the
/// phases' sets are bit masks of a 32-bit word.
inline constexpr unsigned phase_count = vm_instruction_size;
static_assert(phase_count == 32, "the phases' masks are 32-bit words");

inline std::uint32_t value1_of(const std::uint8_t* r) {
    return vm_load_le32(r + at_value1);
}
inline std::uint32_t value2_of(const std::uint8_t* r) {
    return vm_load_le32(r + at_value2);
}
/// The record `d` records before `r`.
inline const std::uint8_t* record_before(const std::uint8_t* r, std::size_t d) {
    return r - static_cast<std::ptrdiff_t>(d * vm_instruction_size);
}

/// Score units in one bit.
inline constexpr int units_a_bit = 16;
/// Each aligned MiB has its own byte statistics (and each 64 KiB in it).
inline constexpr std::size_t block_size = std::size_t{1} << 20;
/// Records back that a record is held against: a table of entries of 8, 16,
/// 24, 40, 48 or 56 bytes repeats every 1, 3, 5 or 7 records.
inline constexpr std::size_t history = 7;
/// Bytes a record's checks read before it (two periods of the longest
/// repeat) and after its start (itself and the next group's loads).
inline constexpr std::size_t bytes_before = 2 * history * vm_instruction_size;
inline constexpr std::size_t bytes_after = 2 * vm_instruction_size;

enum op_flag : std::uint8_t {
    has_text = 1,
    uses_reg1 = 2,
    uses_reg2 = 4,
    native = 8,
    uses_value1 = 16,
    uses_value2 = 32,
    valid = 64,  // an operation of the table, with text or silent
};

constexpr std::array<std::uint8_t, 256> make_op_flags() {
    std::array<std::uint8_t, 256> flags{};
    for (std::size_t op = 0; op < vm_operation_count; ++op) {
        const vm_operation_row& row = vm_operation_table[op];
        if (!vm_operation_has_text(static_cast<std::uint8_t>(op))) {
            flags[op] = valid;  // prints nothing: none of its fields is checked
            continue;
        }
        std::uint8_t f = has_text | valid;
        if (row.kind == vm_row_kind::native) {
            flags[op] = f | native;
            continue;
        }
        for (vm_operand arg : row.args) {
            if (arg == vm_operand::reg1) f |= uses_reg1;
            if (arg == vm_operand::reg2) f |= uses_reg2;
            if (arg == vm_operand::value1) f |= uses_value1;
            if (arg == vm_operand::value2) f |= uses_value2;
        }
        flags[op] = f;
    }
    return flags;
}

/// Each operation number's flags; 0 for a number past the table.
inline constexpr std::array<std::uint8_t, 256> op_flags = make_op_flags();

constexpr std::size_t count_vm_operations(std::uint8_t with, std::uint8_t without) {
    std::size_t n = 0;
    for (std::uint8_t f : op_flags)
        n += (f & with) && !(f & without);
    return n;
}
inline constexpr std::size_t vm_operations_with_text = count_vm_operations(has_text, native);
inline constexpr std::size_t silent_operations = count_vm_operations(valid, has_text);

/// Whether the record at `r` keeps its own rules (the native check aside).
inline bool possible(const std::uint8_t* r) {
    const std::uint8_t f = op_flags[vm_effective_opcode(r)];
    if (!(f & valid)) return false;
    if (f & native) {
        const std::uint32_t count = value1_of(r);
        return count <= vm_x86_code_capacity;  // 0 lists as the header alone
    }
    if ((f & uses_reg1) && r[at_reg1] >= vm_reg_count) return false;
    if ((f & uses_reg2) && r[at_reg2] >= vm_reg_count) return false;
    return true;
}

// The code model, as probabilities: a quarter of the records native code,
// as kind 4 or as opcode 13 alike; a VM operation any of those with text (a
// silent one now and then), its registers any of eight; a native count any
// of 0..16, 0 seldom. An operation's kind is the one of the operations before (a VM's
// compiler gives them one, 0 most often), or 0, or any but 4; where the
// operations before differ in kind, any but 4 alike (a VM that fills the
// byte as it likes). Against it, the block's own byte frequencies, each
// byte on its own. A table is told from code by what repeats from one
// record to the next, and, a run at a time, by the native code that code
// mixes among its operations and tables have not (runs.h).
inline constexpr double p_native = 0.25;
inline constexpr double p_native_by_kind = 0.5;
inline constexpr double p_empty_native = 1.0 / 64;  // a native count of 0
inline constexpr double p_silent = 0.01;            // each silent operation
inline constexpr double p_kind_again = 0.5;
inline constexpr double p_kind_zero = 0.25;
inline constexpr int repeat_operation = -1 * units_a_bit;     // the same operation, for its own
inline constexpr int periodic_operations = -1 * units_a_bit;  // operations repeating every 2..7
inline constexpr int repeat_value = -1 * units_a_bit;         // a printed value again
inline constexpr int counting_value = -2 * units_a_bit;       // a printed value counting on
inline constexpr int recent_value = -1 * units_a_bit;         // a value printed a few back
inline constexpr int rising_operation = -1 * units_a_bit;     // a third operation number up
inline constexpr int sorted_operations = -1 * units_a_bit;    // four in order, not all one
inline constexpr int counting_bytes = -6 * units_a_bit;       // two or more bytes counting on
inline constexpr int native_checked = 1 * units_a_bit;        // code bytes that passed the check
/// How often code prints a value of 0: against four zero bytes where zeros
/// are common, it tells a table of small fields (and is never evidence for).
inline constexpr double p_zero_value = 1.0 / 64;

/// One block's scores of each field's bytes, and the same in whole bits,
/// rounded up, for the vector filter (a bound on a record's own evidence).
struct block_model {
    // An operation's kind: the code model's part of each case, less the
    // byte's log-frequency (`rarity`, never more than a uniform byte's).
    std::int32_t kind_zero_again;                  // kind 0 of a VM operation, as the one before
    std::int32_t kind_zero;                        // kind 0 after another kind
    std::int32_t kind_other_again;                 // any other kind but 4 again
    std::int32_t kind_other;                       // any other kind but 4, new
    std::int32_t kind_any;                         // any kind where the operations before differ
    std::int32_t kind_best_zero, kind_best_other;  // the most of the cases
    std::int32_t rarity[256];
    std::int32_t native_kind;  // kind 4
    std::int32_t op[256];      // operation byte (13: native code by operation)
    std::int32_t reg[8];       // a printed register
    std::int32_t count[17];    // a native count with its three zero bytes
    std::int32_t zero_value;   // a printed value of 0, at most 0
    struct {
        std::int8_t kind_zero, kind_other, kind_new, kind_zero_new, native_kind, checked, repeat,
            empty;  // a native count of 0
        alignas(16) std::int8_t op[64];
        alignas(16) std::int8_t reg[16];    // 8 to 15 repeat 0 to 7
        alignas(16) std::int8_t count[16];  // by count - 1
    } bound;
};

inline std::int32_t to_units(double bits) {
    return static_cast<std::int32_t>(std::lround(bits * units_a_bit));
}

/// Whole bits at or above `units`, held to the int8 range (a sum of them
/// saturates: the negative terms are small, so a large one stays positive).
inline std::int8_t bits_above(std::int32_t units) {
    std::int32_t bits =
        units >= 0 ? (units + units_a_bit - 1) / units_a_bit : -(-units / units_a_bit);
    if (bits > 127) bits = 127;
    if (bits < -128) bits = -128;
    return static_cast<std::int8_t>(bits);
}

/// The model for bytes of frequencies `p`.
inline void make_model(const double p[256], block_model& m) {
    const double p_op = (1.0 - p_native - p_silent * static_cast<double>(silent_operations)) /
                        static_cast<double>(vm_operations_with_text);
    const double p_kind_other = (1.0 - p_kind_again - p_kind_zero) / 254.0;
    m.kind_zero_again = to_units(std::log2(p_kind_again + p_kind_zero));
    m.kind_zero = to_units(std::log2(p_kind_zero));
    m.kind_other_again = to_units(std::log2(p_kind_again + p_kind_other));
    m.kind_other = to_units(std::log2(p_kind_other));
    m.kind_any = to_units(std::log2(1.0 / 255.0));
    m.kind_best_zero = std::max({m.kind_zero_again, m.kind_zero, m.kind_any});
    m.kind_best_other = std::max({m.kind_other_again, m.kind_other, m.kind_any});
    // A kind byte common in the block (a table's small numbers) is little
    // evidence; a rare one no more than a uniform byte's.
    for (int b = 0; b < 256; ++b)
        m.rarity[b] =
            b == 0 ? to_units(-std::log2(p[0])) : to_units(-std::log2(std::max(p[b], 1.0 / 256)));
    m.native_kind = to_units(std::log2(p_native * p_native_by_kind / p[vm_kind_native]));
    // Only operations of the table are ever scored: the logarithms of the
    // rest would cost a block's model most of its time.
    for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t f = op_flags[b];
        const double p_code = b == vm_opcode_native ? p_native * (1 - p_native_by_kind)
                              : (f & has_text)      ? p_op
                                                    : p_silent;
        m.op[b] = !(f & valid) ? 0 : to_units(std::log2(p_code / p[b]));
    }
    for (int r = 0; r < 8; ++r)
        m.reg[r] = to_units(std::log2(0.125 / p[r]));
    // A compiler seldom makes a record of no code bytes, and four zero bytes
    // are what a table has: never evidence for. A count of 1 to 16 alike.
    m.count[0] = std::min(0, to_units(std::log2(p_empty_native / (p[0] * p[0] * p[0] * p[0]))));
    for (int c = 1; c <= 16; ++c)
        m.count[c] = to_units(std::log2((1.0 - p_empty_native) / 16 / (p[c] * p[0] * p[0] * p[0])));
    m.zero_value = std::min(0, to_units(std::log2(p_zero_value / (p[0] * p[0] * p[0] * p[0]))));
    const std::int32_t uniform = to_units(8.0);
    m.bound.kind_zero = bits_above(m.kind_best_zero + m.rarity[0]);
    m.bound.kind_other = bits_above(m.kind_best_other + uniform);
    m.bound.kind_new = bits_above(std::max(m.kind_other, m.kind_any) + uniform);
    m.bound.kind_zero_new = bits_above(std::max(m.kind_zero, m.kind_any) + m.rarity[0]);
    m.bound.native_kind = bits_above(m.native_kind);
    m.bound.checked = bits_above(native_checked);
    m.bound.repeat = bits_above(repeat_operation);
    for (int op = 0; op < 64; ++op)
        m.bound.op[op] = bits_above(m.op[op]);
    for (int r = 0; r < 16; ++r)
        m.bound.reg[r] = bits_above(m.reg[r % 8]);
    for (int c = 0; c < 16; ++c)
        m.bound.count[c] = bits_above(m.count[c + 1]);
    m.bound.empty = bits_above(m.count[0]);
}

/// The model for bytes whose `n` samples have the counts `histogram`.
inline void make_model(const std::uint64_t histogram[256], std::uint64_t n, block_model& m) {
    double p[256];
    for (int b = 0; b < 256; ++b)
        p[b] = (static_cast<double>(histogram[b]) + 1.0) / (static_cast<double>(n) + 256.0);
    make_model(p, m);
}

/// Each block's 64 KiB pieces have a model of their own: their bytes'
/// frequencies and the block's, half and half, so that a table's small
/// numbers are common where the table is.
inline constexpr std::size_t piece_size = std::size_t{1} << 16;
inline constexpr std::size_t pieces_a_block = block_size / piece_size;

struct block_models {
    block_model piece[pieces_a_block];
};

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

/// Whether the records at `a` and `b` are the same.
inline bool same_record(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
    const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(load16(a), load16(b)),
                                     _mm_cmpeq_epi8(load16(a + 16), load16(b + 16)));
    return _mm_movemask_epi8(eq) == 0xffff;
#else
    return std::memcmp(a, b, vm_instruction_size) == 0;
#endif
}

/// Records before a record that its kind is held against.
inline constexpr unsigned kind_history = 7;

/// What the possible operations among the kind_history records before `r` (`before`
/// bytes of them readable) say of its kind: the one the nearest two share (or the
/// nearest has), 0 when there is none, or that they differ.
struct kinds_before {
    bool differ;
    std::uint8_t kind;
};

inline kinds_before kinds_of_operations_before(const std::uint8_t* r, std::size_t before) {
    bool seen = false;
    std::uint8_t nearest = 0;
    for (std::size_t d = 1; d <= kind_history && before >= vm_instruction_size * d; ++d) {
        const std::uint8_t* back = record_before(r, d);
        const std::uint8_t k = back[at_kind];
        if (k == vm_kind_native || !possible(back)) continue;  // what no run holds says nothing
        if (seen) return {k != nearest, nearest};
        seen = true;
        nearest = k;
    }
    return {false, nearest};
}

inline std::int32_t kind_evidence(std::uint8_t kind, kinds_before expected, const block_model& m) {
    const std::int32_t rarity = m.rarity[kind];
    if (expected.differ) return m.kind_any + rarity;
    if (kind == 0) return (expected.kind == 0 ? m.kind_zero_again : m.kind_zero) + rarity;
    return (kind == expected.kind ? m.kind_other_again : m.kind_other) + rarity;
}

/// The evidence of the possible record at `r` from its own fields (its kind
/// against the operation's before it): its score before what the records
/// before it take away, so never below its score. Where even its best kind
/// leaves it below `floor`, a value below `floor` comes back at once (the
/// records before unread).
/// The evidence of a VM operation's printed operands (flags `f`).
inline std::int32_t operand_evidence(const std::uint8_t* r, std::uint8_t f, const block_model& m) {
    std::int32_t s = 0;
    if (f & uses_reg1) s += m.reg[r[at_reg1]];
    if (f & uses_reg2) s += m.reg[r[at_reg2]];
    if ((f & uses_value1) && value1_of(r) == 0) s += m.zero_value;
    if ((f & uses_value2) && value2_of(r) == 0) s += m.zero_value;
    return s;
}

/// A native record's count, and its check where it has code bytes to check.
inline std::int32_t native_evidence(const std::uint8_t* r, const block_model& m, bool checked) {
    const std::uint8_t count = r[at_value1];
    return (checked && count != 0 ? native_checked : 0) + m.count[count];
}

inline std::int32_t own_evidence(const std::uint8_t* r, std::size_t before, const block_model& m,
                                 bool checked, std::int32_t floor = INT32_MIN) {
    const std::uint8_t kind = r[at_kind];
    if (kind == vm_kind_native) return m.native_kind + native_evidence(r, m, checked);
    const std::uint8_t op = r[at_opcode];
    const std::uint8_t f = op_flags[op];
    const std::int32_t s =
        m.op[op] + (f & native ? native_evidence(r, m, checked) : operand_evidence(r, f, m));
    const std::int32_t best =
        s + (kind == 0 ? m.kind_best_zero : m.kind_best_other) + m.rarity[kind];
    if (best < floor) return best;
    return s + kind_evidence(kind, kinds_of_operations_before(r, before), m);
}

/// Records before a run's first record that may start it sooner. Code's
/// first records prove little (a context saved: vm_pushad, vm_pushfd; an
/// argument pushed again), and the kind of the first is held against host
/// bytes: each of these is judged instead by its own fields, its kind
/// against the run's.
inline constexpr unsigned lead_limit = 3;
/// How far below 0 the lead's own evidence may go, in all.
inline constexpr std::int32_t lead_slack = 4 * units_a_bit;

/// The records (0 to lead_limit) just before `r`, of which `before` bytes
/// are readable, that start the run sooner where `r` starts one: each a VM
/// operation possible by its own rules, no copy of its neighbours, their
/// own evidence (each kind against the run's) at -lead_slack or more.
inline unsigned lead_of(const std::uint8_t* r, std::size_t before, const block_model& m) {
    const std::uint8_t run_kind = r[at_kind] == vm_kind_native ? 0 : r[at_kind];
    unsigned lead = 0;
    std::int32_t sum = 0;
    const std::uint8_t* after = r;
    for (std::size_t d = 1; d <= lead_limit && before >= vm_instruction_size * d; ++d) {
        const std::uint8_t* back = record_before(r, d);
        const std::uint8_t op = back[at_opcode], kind = back[at_kind];
        const std::uint8_t f = op_flags[op];
        // A record alike the one after it or before it is a fill's, not code's
        // (a silent operation aside: a VM's filler comes in rows).
        if (kind == vm_kind_native || !possible(back) || (f & native) ||
            ((f & has_text) &&
             (same_record(back, after) || (before >= vm_instruction_size * (d + 1) &&
                                           same_record(back, record_before(back, 1))))))
            break;
        sum += m.op[op] + operand_evidence(back, f, m) + m.rarity[kind] +
               (kind != run_kind ? m.kind_any
                : kind == 0      ? m.kind_zero_again
                                 : m.kind_other_again);
        if (sum < -lead_slack) break;
        lead = static_cast<unsigned>(d);
        after = back;
    }
    return lead;
}

/// The most a silent operation adds to a run, and takes away.
inline constexpr int silent_bits = 2;
inline constexpr std::int32_t silent_score = silent_bits * units_a_bit;

/// The score, in whole bits, a record needs to start a run: a weaker first
/// record starts nothing (the run starts at the next one), and the filter
/// passes over every record whose bound is below it.
inline constexpr int opening_bits = 2;
inline constexpr std::int32_t opening_score = opening_bits * units_a_bit;

/// The same bound as the vector filter's, in whole bits (saturating), with
/// what the records before take away where `before` of them are there: the
/// operation before again is no evidence, and, where kind_history of them
/// are, a kind other than 0 is evidence only as a kind among them. With
/// `before_possible` (the record before is possible), a kind other than
/// that operation's is never the kind of the operations before.
inline int own_evidence_bound(const std::uint8_t* r, const block_model& m, bool checked,
                              unsigned before, bool before_possible = false) {
    auto add = [](int a, int b) { return a + b > 127 ? 127 : a + b < -128 ? -128 : a + b; };
    const std::uint8_t kind = r[at_kind];
    const bool by_kind = kind == vm_kind_native;
    const std::uint8_t op = vm_effective_opcode(r);
    const std::uint8_t f = op_flags[op];
    int s = by_kind ? m.bound.native_kind : kind == 0 ? m.bound.kind_zero : m.bound.kind_other;
    if (!by_kind && kind != 0 && before >= kind_history) {
        bool seen = false;
        for (unsigned d = 1; d <= kind_history; ++d)
            seen = seen || record_before(r, d)[at_kind] == kind;
        if (!seen) s = m.bound.kind_new;
    }
    if (!by_kind && before > 0 && before_possible) {
        const std::uint8_t k1 = record_before(r, 1)[at_kind];
        if (k1 != vm_kind_native && k1 != kind)
            s = kind == 0 ? m.bound.kind_zero_new : m.bound.kind_new;
    }
    int op_part = by_kind ? 0 : m.bound.op[op & 63];
    if (before > 0 && vm_effective_opcode(record_before(r, 1)) == op)
        op_part = f & native ? add(op_part, m.bound.repeat) : m.bound.repeat;
    s = add(s, op_part);
    if (f & uses_reg1) s = add(s, m.bound.reg[r[at_reg1] & 15]);
    if (f & uses_reg2) s = add(s, m.bound.reg[r[at_reg2] & 15]);
    if (f & native) {
        // No code bytes, nothing to check.
        if (r[at_value1] == 0) return add(s, m.bound.empty);
        s = add(s, m.bound.count[(r[at_value1] - 1) & 15]);
        if (checked) s = add(s, m.bound.checked);
    }
    if (!(f & has_text)) s = std::max(s, silent_bits);
    return s;
}

/// The records at g + i, i from 0 to 31: which are possible, and which of
/// those could start a run by their own evidence (its bound above 0).
struct group_masks {
    std::uint32_t possible, promising;
};

/// What a record can add to a run's score at the most, in whole bits: its
/// bound, held to 0..127; `no_record` where it is impossible (a reset).
inline constexpr std::int8_t no_record = -1;

/// Reads g[0, 64), and the `before` records before g (0 to kind_history),
/// of which `possible_before` are the possible ones a record before (a bit
/// may be left clear: the bound is only looser); writes each record's share
/// of a run's bound to weights[0, 32).
using possible_group_fn = group_masks (*)(const std::uint8_t* g, const block_model& m, bool checked,
                                          unsigned before, std::uint32_t possible_before,
                                          std::int8_t* weights) noexcept;

group_masks possible_group_portable(const std::uint8_t* g, const block_model& m, bool checked,
                                    unsigned before, std::uint32_t possible_before,
                                    std::int8_t* weights) noexcept;
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
group_masks possible_group_avx2(const std::uint8_t* g, const block_model& m, bool checked,
                                unsigned before, std::uint32_t possible_before,
                                std::int8_t* weights) noexcept;
#endif

/// Keeps, in each of the `n` groups' `promising` masks, only the records
/// from which `need_records` possible records or more follow at their phase
/// before its next reset (a weight of no_record), their weights adding up to
/// `need_bits` or more; past the last group, no reset and no limit.
using reach_fn = void (*)(const std::int8_t (*weights)[phase_count], std::size_t n,
                          std::uint8_t need_records, std::uint8_t need_bits,
                          std::uint32_t* promising) noexcept;

void reach_portable(const std::int8_t (*weights)[phase_count], std::size_t n,
                    std::uint8_t need_records, std::uint8_t need_bits,
                    std::uint32_t* promising) noexcept;
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
void reach_avx2(const std::int8_t (*weights)[phase_count], std::size_t n, std::uint8_t need_records,
                std::uint8_t need_bits, std::uint32_t* promising) noexcept;
#endif

/// The one this processor runs best, unless VM_LISTING_FORCE_BUILD names a
/// build without AVX2; the reach of the same build.
possible_group_fn choose_possible_group() noexcept;
reach_fn choose_reach() noexcept;

}  // namespace vm_scan_detail
