// The scorer: a possible record's score in a run, its own evidence
// (model.h) less what the records just before it explain (its text, its
// operation, a register or a value again; values or bytes counting on;
// operations in order or repeating), and the native check. Internal to the
// library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/vm_listing.h>
#include "scan/model.h"

namespace vm_scan_detail {

/// What one record is to a run.
struct record_result {
    enum : std::uint8_t { reset, scored } what;  // reset: impossible, or a third alike
    bool is_native;
    std::int32_t score;
};

inline std::uint32_t value_of(const std::uint8_t* r, std::uint8_t f) {
    return (f & uses_value1) ? value1_of(r) : value2_of(r);
}

/// Whether `a` lists as the same text as `b`, whose operation (flags `f`) is the same.
inline bool lists_alike(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t f) {
    if (f & native)
        return std::memcmp(a + at_value1, b + at_value1, 4) == 0 &&
               std::memcmp(a, b, a[at_value1]) == 0;
    if ((f & uses_reg1) && a[at_reg1] != b[at_reg1]) return false;
    if ((f & uses_reg2) && a[at_reg2] != b[at_reg2]) return false;
    if ((f & uses_value1) && std::memcmp(a + at_value1, b + at_value1, 4) != 0) return false;
    if ((f & uses_value2) && std::memcmp(a + at_value2, b + at_value2, 4) != 0) return false;
    return true;
}

/// Whether two or more bytes of `r` step on from `prev` as `prev` did from
/// `prev2`, by a step that is not 0.
inline bool counting_bytes_of(const std::uint8_t* r, const std::uint8_t* prev,
                              const std::uint8_t* prev2) {
#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
    unsigned steps = 0;
    for (int half = 0; half < int{vm_instruction_size}; half += 16) {
        const __m128i a = load16(r + half), b = load16(prev + half), c = load16(prev2 + half);
        const __m128i d1 = _mm_sub_epi8(a, b), d2 = _mm_sub_epi8(b, c);
        const __m128i on =
            _mm_andnot_si128(_mm_cmpeq_epi8(d1, _mm_setzero_si128()), _mm_cmpeq_epi8(d1, d2));
        steps |= static_cast<unsigned>(_mm_movemask_epi8(on)) << half;
    }
    return (steps & (steps - 1)) != 0;
#else
    int n = 0;
    for (std::size_t k = 0; k < vm_instruction_size; ++k) {
        const auto d1 = static_cast<std::uint8_t>(r[k] - prev[k]);
        const auto d2 = static_cast<std::uint8_t>(prev[k] - prev2[k]);
        n += d1 == d2 && d1 != 0;
    }
    return n >= 2;
#endif
}

/// The record at `r`, possible by its own rules, with `before` bytes readable
/// before it (the records it is held against, when there). With `opening`
/// (its phase has no run and waits for no record), only a score of
/// opening_score or more matters: one below may come back as soon as that
/// is sure, or a reset in its place.
inline record_result score_possible(const std::uint8_t* r, std::size_t before, const block_model& m,
                                    vm_listing_native_check check, void* context,
                                    bool opening = false) {
    record_result out{record_result::scored, false, 0};
    const std::uint8_t op = vm_effective_opcode(r);
    const std::uint8_t f = op_flags[op];
    // Native code is what tables lack; a record of no code bytes is none.
    out.is_native = (f & native) != 0 && value1_of(r) != 0;
    const std::uint8_t* prev = before >= vm_instruction_size ? record_before(r, 1) : nullptr;
    const std::uint8_t* prev2 = before >= 2 * vm_instruction_size ? record_before(r, 2) : nullptr;
    // Opening, a score at or below 0 is all that need be known, as soon as it is.
    std::int32_t s =
        own_evidence(r, before, m, check != nullptr, opening ? opening_score : INT32_MIN);
    if (!(f & has_text)) {
        // Prints nothing, so repeats nothing: a VM's filler between its
        // operations, as many as it likes. A little against, or for where
        // it follows an operation of some text (a row of them is what a
        // table of small fields makes too).
        const bool after_silent =
            prev != nullptr && (op_flags[vm_effective_opcode(prev)] & (valid | has_text)) == valid;
        out.score = std::clamp(s, -silent_score, after_silent ? 0 : silent_score);
        return out;
    }
    auto settled = [&] { return opening && out.score + s < opening_score; };
    if (settled()) return out.score += s, out;
    // Code repeats itself too (arguments pushed again, a save after a
    // save): a record alike ends nothing (the text rule below weighs it).
    auto checked = [&] { return check == nullptr || check(r, value1_of(r), context); };
    if (out.is_native && !opening && !checked()) {
        out.what = record_result::reset;
        return out;
    }
    // The operations of the records before, read once for the rules below:
    // back_op[d] that of the record d before (back_op[0] its own), the
    // history first and the periodic rule's more when it comes to it.
    const std::size_t records_before = before / vm_instruction_size;
    std::size_t known = std::min<std::size_t>(history, records_before);
    std::uint8_t back_op[2 * history];
    back_op[0] = op;
    for (std::size_t d = 1; d <= known; ++d)
        back_op[d] = vm_effective_opcode(record_before(r, d));
    // The same text as one of the records just before: what a table does.
    for (std::size_t d = 1; d <= known; ++d) {
        const std::uint8_t* back = record_before(r, d);
        if (back_op[d] == op && lists_alike(r, back, f)) {
            // Explained by the record it repeats: none of its evidence for,
            // all of its evidence against.
            out.score += std::min(s, 0);
            if (out.is_native && opening && !checked()) out.what = record_result::reset;
            return out;
        }
    }
    if (prev2 != nullptr) {
        const std::uint8_t op1 = back_op[1], op2 = back_op[2];
        if (op > op1 && op1 > op2) s += rising_operation;
        if (before >= 3 * vm_instruction_size) {
            const std::uint8_t op3 = back_op[3];
            if (op >= op1 && op1 >= op2 && op2 >= op3 && op != op3) s += sorted_operations;
        }
        // Bytes that step on by the same amount, record after record: a
        // table's counters (a zero step is a constant, which code has too).
        if (counting_bytes_of(r, prev, prev2)) s += counting_bytes;
    }
    // What the record before explains is no evidence: the same operation or
    // register again is what a table does, and code does now and then. (Only
    // evidence for is taken back, so that no score passes its bound.)
    if (prev != nullptr && back_op[1] == op) {
        s += repeat_operation - (f & native ? 0 : std::max(0, m.op[op]));
        if (f & (uses_value1 | uses_value2)) {
            const std::uint32_t v = value_of(r, f), v1 = value_of(prev, f);
            if (v == v1)
                s += repeat_value;
            else if (prev2 != nullptr && back_op[2] == op && v - v1 == v1 - value_of(prev2, f))
                s += counting_value;
        }
    }
    if (prev != nullptr) {
        const std::uint8_t pf = op_flags[back_op[1]];
        if ((f & pf & uses_reg1) && r[at_reg1] == prev[at_reg1])
            s -= std::max(0, m.reg[r[at_reg1]]);
        if ((f & pf & uses_reg2) && r[at_reg2] == prev[at_reg2])
            s -= std::max(0, m.reg[r[at_reg2]]);
    }
    // A value printed again a few records on: a table's constant field (code
    // comes back to an address now and then).
    if (f & (uses_value1 | uses_value2)) {
        const std::uint32_t v = value_of(r, f);
        bool again = false;
        for (std::size_t d = 2; d <= history && before >= vm_instruction_size * d && !again; ++d) {
            const std::uint8_t* back = record_before(r, d);
            const std::uint8_t bf = op_flags[back_op[d]];
            again = ((bf & uses_value1) && value1_of(back) == v) ||
                    ((bf & uses_value2) && value2_of(back) == v);
        }
        if (again) s += recent_value;
    }
    if (settled()) return out.score += s, out;
    // The operations of the last p records those of the p before them.
    for (; known < 2 * history - 1 && known < records_before; ++known)
        back_op[known + 1] = vm_effective_opcode(record_before(r, known + 1));
    for (std::size_t p = 2; p <= history && before >= vm_instruction_size * (2 * p - 1); ++p) {
        bool same = true;
        for (std::size_t k = 0; k < p && same; ++k)
            same = back_op[k] == back_op[k + p];
        if (same) {
            s += periodic_operations;
            break;
        }
    }
    out.score += s;
    // The native check, the dearest, last when only a start is in question.
    if (out.is_native && opening && !settled() && !checked()) out.what = record_result::reset;
    return out;
}

}  // namespace vm_scan_detail
