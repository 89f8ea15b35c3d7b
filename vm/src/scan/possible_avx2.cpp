// The possible records of 32 offsets at once, in AVX2: the operation's flags
// by byte shuffles, the register and count rules by byte compares. Built
// with -mavx2; chosen only where the processor has it.
#include <immintrin.h>

#include "scan/model.h"

namespace vm_scan_detail {
namespace {

constexpr bool table_fits() {
    for (std::size_t op = 64; op < 256; ++op)
        if (op_flags[op] != 0) return false;
    return true;
}

struct low_flags_table {
    alignas(16) std::uint8_t flags[64];
};
constexpr low_flags_table make_low_flags() {
    low_flags_table t{};
    for (std::size_t op = 0; op < 64; ++op)
        t.flags[op] = op_flags[op];
    return t;
}
// Constant-initialized: no guard, no C++ runtime.
constexpr low_flags_table low_flags = make_low_flags();

__m256i flags_table(int from) {
    return _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(low_flags.flags + from)));
}

__m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__m256i broadcast16(const std::int8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

/// Entries 0 to 63 of `tables` (four of 16) for each byte of `index` below
/// 64; 0 for the rest.
__m256i lookup64(const __m256i tables[4], __m256i index) {
    const __m256i low = _mm256_and_si256(index, _mm256_set1_epi8(15));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(index, 4), _mm256_set1_epi8(15));
    __m256i out = _mm256_setzero_si256();
    for (int i = 0; i < 4; ++i)
        out = _mm256_or_si256(
            out, _mm256_and_si256(_mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(i))),
                                  _mm256_shuffle_epi8(tables[i], low)));
    return out;
}

}  // namespace

// Operations 0 to 63 by four 16-entry shuffles; a table with text above 63
// goes the portable way. The bound sums the fields' whole-bit scores with
// saturation, as own_evidence_bound does.
group_masks possible_group_avx2(const std::uint8_t* g, const block_model& m, bool checked,
                                unsigned before, std::uint32_t possible_before,
                                std::int8_t* weights) noexcept {
    if constexpr (!table_fits()) {
        return possible_group_portable(g, m, checked, before, possible_before, weights);
    } else {
        const __m256i flag_tables[4] = {flags_table(0), flags_table(16), flags_table(32),
                                        flags_table(48)};
        const __m256i kind = load(g + at_kind), op = load(g + at_opcode), r1 = load(g + at_reg1),
                      r2 = load(g + at_reg2);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i by_kind = _mm256_cmpeq_epi8(kind, _mm256_set1_epi8(vm_kind_native));
        const __m256i effective =
            _mm256_blendv_epi8(op, _mm256_set1_epi8(vm_opcode_native), by_kind);
        const __m256i f = lookup64(flag_tables, effective);
        auto flag = [&](int bit) {
            const __m256i b = _mm256_set1_epi8(static_cast<char>(bit));
            return _mm256_cmpeq_epi8(_mm256_and_si256(f, b), b);
        };
        const __m256i high_bits = _mm256_set1_epi8(static_cast<char>(0xf8));
        const __m256i r1_good = _mm256_cmpeq_epi8(_mm256_and_si256(r1, high_bits), zero);
        const __m256i r2_good = _mm256_cmpeq_epi8(_mm256_and_si256(r2, high_bits), zero);
        // A count of 0 to 16: its low byte at most 16, its other bytes 0.
        const __m256i c0 = _mm256_sub_epi8(load(g + at_value1), _mm256_set1_epi8(1));
        const __m256i c0_good = _mm256_cmpeq_epi8(
            _mm256_min_epu8(load(g + at_value1), _mm256_set1_epi8(vm_x86_code_capacity)),
            load(g + at_value1));
        const __m256i upper =
            _mm256_or_si256(_mm256_or_si256(load(g + at_value1 + 1), load(g + at_value1 + 2)),
                            load(g + at_value1 + 3));
        const __m256i count_good = _mm256_and_si256(c0_good, _mm256_cmpeq_epi8(upper, zero));
        const __m256i uses_r1 = flag(uses_reg1), uses_r2 = flag(uses_reg2),
                      is_native = flag(native);
        const __m256i bad = _mm256_or_si256(_mm256_or_si256(_mm256_andnot_si256(r1_good, uses_r1),
                                                            _mm256_andnot_si256(r2_good, uses_r2)),
                                            _mm256_andnot_si256(count_good, is_native));
        const __m256i ok = _mm256_andnot_si256(bad, flag(valid));

        // The bound of each record's own evidence. A kind other than 0 is
        // evidence as one of the records before, where they are all there.
        __m256i other_kind = _mm256_set1_epi8(m.bound.kind_other);
        if (before >= kind_history) {
            __m256i seen = zero;
            for (unsigned d = 1; d <= kind_history; ++d)
                seen = _mm256_or_si256(
                    seen, _mm256_cmpeq_epi8(kind, load(record_before(g, d) + at_kind)));
            other_kind = _mm256_blendv_epi8(_mm256_set1_epi8(m.bound.kind_new), other_kind, seen);
        }
        const __m256i is_zero = _mm256_cmpeq_epi8(kind, zero);
        __m256i kind_term =
            _mm256_blendv_epi8(other_kind, _mm256_set1_epi8(m.bound.kind_zero), is_zero);
        if (before > 0 && possible_before != 0) {
            // The record before a possible operation of another kind.
            const __m256i kind1 = load(record_before(g, 1) + at_kind);
            // possible_before's bits to bytes: each byte's bit of its lane.
            const __m256i bits = _mm256_shuffle_epi8(
                _mm256_set1_epi32(static_cast<int>(possible_before)),
                _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
            const __m256i bit_of_byte =
                _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
            const __m256i before_ok =
                _mm256_cmpeq_epi8(_mm256_and_si256(bits, bit_of_byte), bit_of_byte);
            const __m256i other = _mm256_andnot_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(kind1, kind),
                                _mm256_cmpeq_epi8(kind1, _mm256_set1_epi8(vm_kind_native))),
                before_ok);
            kind_term = _mm256_blendv_epi8(
                kind_term,
                _mm256_blendv_epi8(_mm256_set1_epi8(m.bound.kind_new),
                                   _mm256_set1_epi8(m.bound.kind_zero_new), is_zero),
                other);
        }
        kind_term = _mm256_blendv_epi8(kind_term, _mm256_set1_epi8(m.bound.native_kind), by_kind);
        const __m256i op_tables[4] = {broadcast16(m.bound.op), broadcast16(m.bound.op + 16),
                                      broadcast16(m.bound.op + 32), broadcast16(m.bound.op + 48)};
        __m256i op_term = _mm256_andnot_si256(by_kind, lookup64(op_tables, effective));
        if (before > 0) {
            // The operation of the record before again: no evidence of its own.
            const __m256i before_kind = load(record_before(g, 1) + at_kind),
                          before_op = load(record_before(g, 1) + at_opcode);
            const __m256i before = _mm256_blendv_epi8(
                before_op, _mm256_set1_epi8(vm_opcode_native),
                _mm256_cmpeq_epi8(before_kind, _mm256_set1_epi8(vm_kind_native)));
            const __m256i repeat = _mm256_set1_epi8(m.bound.repeat);
            op_term = _mm256_blendv_epi8(
                op_term, _mm256_blendv_epi8(repeat, _mm256_adds_epi8(op_term, repeat), is_native),
                _mm256_cmpeq_epi8(effective, before));
        }
        const __m256i regs = broadcast16(m.bound.reg);
        const __m256i fifteen = _mm256_set1_epi8(15);
        const __m256i r1_term =
            _mm256_and_si256(uses_r1, _mm256_shuffle_epi8(regs, _mm256_and_si256(r1, fifteen)));
        const __m256i r2_term =
            _mm256_and_si256(uses_r2, _mm256_shuffle_epi8(regs, _mm256_and_si256(r2, fifteen)));
        __m256i native_term =
            _mm256_shuffle_epi8(broadcast16(m.bound.count), _mm256_and_si256(c0, fifteen));
        if (checked) native_term = _mm256_adds_epi8(native_term, _mm256_set1_epi8(m.bound.checked));
        // No code bytes, nothing to check.
        native_term = _mm256_blendv_epi8(native_term, _mm256_set1_epi8(m.bound.empty),
                                         _mm256_cmpeq_epi8(load(g + at_value1), zero));
        native_term = _mm256_and_si256(is_native, native_term);
        __m256i bound = _mm256_adds_epi8(kind_term, op_term);
        bound = _mm256_adds_epi8(bound, r1_term);
        bound = _mm256_adds_epi8(bound, r2_term);
        bound = _mm256_adds_epi8(bound, native_term);
        // A silent operation's score, held to 0..silent_bits, whatever it repeats.
        const __m256i silent = _mm256_andnot_si256(flag(has_text), ok);
        bound = _mm256_blendv_epi8(bound, _mm256_max_epi8(bound, _mm256_set1_epi8(silent_bits)),
                                   silent);
        const __m256i promising =
            _mm256_and_si256(ok, _mm256_cmpgt_epi8(bound, _mm256_set1_epi8(opening_bits - 1)));
        // no_record is all ones: where the record is impossible, every bit set.
        static_assert(no_record == -1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(weights),
                            _mm256_or_si256(_mm256_andnot_si256(ok, _mm256_set1_epi8(-1)),
                                            _mm256_and_si256(ok, _mm256_max_epi8(bound, zero))));
        return {static_cast<std::uint32_t>(_mm256_movemask_epi8(ok)),
                static_cast<std::uint32_t>(_mm256_movemask_epi8(promising))};
    }
}

// reach_portable with a group in one vector: what each phase lacks held in
// bytes that saturate at 0, reset where the weight is no_record.
void reach_avx2(const std::int8_t (*weights)[phase_count], std::size_t n, std::uint8_t need_records,
                std::uint8_t need_bits, std::uint32_t* promising) noexcept {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
    const __m256i none = _mm256_set1_epi8(no_record);
    const __m256i records = _mm256_set1_epi8(static_cast<char>(need_records));
    const __m256i bits = _mm256_set1_epi8(static_cast<char>(need_bits));
    __m256i records_left = zero, bits_left = zero;
    for (std::size_t k = n; k-- > 0;) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights[k]));
        const __m256i reset = _mm256_cmpeq_epi8(w, none);
        records_left = _mm256_blendv_epi8(_mm256_subs_epu8(records_left, one), records, reset);
        bits_left = _mm256_blendv_epi8(_mm256_subs_epu8(bits_left, w), bits, reset);
        const __m256i reaches = _mm256_cmpeq_epi8(_mm256_or_si256(records_left, bits_left), zero);
        promising[k] &= static_cast<std::uint32_t>(_mm256_movemask_epi8(reaches));
    }
}

}  // namespace vm_scan_detail
