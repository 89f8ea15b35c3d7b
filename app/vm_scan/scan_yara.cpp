/*
 * Writes a YARA rule that finds a run of records again. Each record becomes a pattern of fixed
 * bytes and wildcards, the patterns are grouped into hex strings, and the condition ties every
 * later string to its distance from the first. What stays fixed comes from the user's list, but a
 * string too vague for YARA to search for quickly is made again with more bytes fixed. The records
 * must hold as many entries as the rule covers.
 */
#include "scan_yara.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <vm_listing/vm_instruction.h>

namespace {

constexpr std::uint64_t records_a_string = 32;  // 1 KiB of bytes: well within YARA's limits

// A byte pattern: each byte fixed, or a wildcard.
struct pattern {
    std::uint8_t byte[vm_instruction_size];
    bool fixed[vm_instruction_size];
};

pattern pattern_of(const std::uint8_t* r, const yara_fixed& keep) {
    // All bytes start as wildcards. The copy below fills every value, but only those marked fixed
    // are ever looked at.
    pattern p{};
    std::memcpy(p.byte, r, vm_instruction_size);
    auto fix = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            p.fixed[i] = true;
    };
    const vm_instruction* in = reinterpret_cast<const vm_instruction*>(r);
    fix(offsetof(vm_instruction, kind), 1);
    // A native record holds code from its first byte and the code's length in value1, so the
    // opcode and registers below are not considered. Without keep.native only its kind is fixed.
    if (in->kind == vm_kind_native) {
        if (keep.native) {
            const std::uint32_t count = vm_load_le32(in->value1);
            fix(offsetof(vm_instruction, value1), 4);
            // The count comes from the scanned bytes and can be any 32-bit number; the limit keeps
            // the marks within the code area.
            fix(0, std::min<std::size_t>(count, vm_x86_code_capacity));
        }
        return p;
    }
    fix(offsetof(vm_instruction, opcode), 1);
    // A field of 8 or more names no register: the operation does not use it.
    if (in->reg1 < vm_reg_count) fix(offsetof(vm_instruction, reg1), 1);
    if (in->reg2 < vm_reg_count) fix(offsetof(vm_instruction, reg2), 1);
    if (keep.values) {
        fix(offsetof(vm_instruction, value1), 4);
        fix(offsetof(vm_instruction, value2), 4);
    }
    return p;
}

// Whether YARA finds an atom in `bytes` to look for first: three fixed bytes
// in a row, not all of them the commonest (0x00, 0x20, 0xcc, 0xff). Without
// one, yara warns that the string slows scanning down.
bool has_atom(const std::vector<pattern>& records) {
    auto common = [](std::uint8_t b) { return b == 0x00 || b == 0x20 || b == 0xcc || b == 0xff; };
    // The row goes on from one record into the next, as their bytes are adjacent in the string;
    // only a wildcard breaks it.
    std::size_t row = 0;
    bool rare = false;
    std::uint8_t last[2] = {};
    for (const pattern& p : records)
        for (std::size_t i = 0; i < vm_instruction_size; ++i) {
            if (!p.fixed[i]) {
                row = 0;
                continue;
            }
            ++row;
            // Tests the newest three bytes of the row. 00 00 00 01 fails at the third byte and
            // passes at the fourth, where 01 is not common. `last` needs no reset at a wildcard:
            // by row 3 both of its bytes are from the new row.
            rare = row >= 3 && (!common(p.byte[i]) || !common(last[0]) || !common(last[1]));
            if (rare) return true;
            last[1] = last[0];
            last[0] = p.byte[i];
        }
    return false;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // As a plain char, a byte of 0x80 or more could be negative, fail the range tests and
        // print as more than two digits. The UTF-8 bytes c3 a9 come out as \xc3\xa9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace

std::string parse_yara_fixed(const char* text, yara_fixed& fixed) {
    // Filled apart from `fixed`, which is left unchanged when a word is refused. An empty result
    // means success.
    yara_fixed f;
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        if (word == "values")
            f.values = true;
        else if (word == "native")
            f.native = true;
        else
            return std::string("not values, native or values,native: ") + text;
        if (comma == std::string_view::npos) break;
        // A comma at the end leaves an empty word for the next turn, which is refused, as an empty
        // text is.
        rest.remove_prefix(comma + 1);
    }
    fixed = f;
    return {};
}

std::string yara_rule(const std::string& name, const vm_scan_run& run, const std::uint8_t* records,
                      unsigned long long rule_number, const yara_fixed& fixed) {
    // A longer run is covered only by its first records; the rule tells both numbers.
    const std::uint64_t n = std::min<std::uint64_t>(run.records, yara_records_max);
    std::vector<pattern> patterns;
    patterns.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k)
        patterns.push_back(pattern_of(records + k * vm_instruction_size, fixed));
    // Each string needs an atom; where its records give none, their values
    // are kept too (said in the rule).
    bool values_kept = false;
    std::string strings, condition;
    std::uint64_t last = 0;
    for (std::uint64_t first = 0, s = 0; first < n; first = last, ++s) {
        last = std::min(n, first + records_a_string);
        // The last string takes a short tail whole.
        if (n - last < 8) last = n;
        std::vector<pattern> part(patterns.begin() + static_cast<std::ptrdiff_t>(first),
                                  patterns.begin() + static_cast<std::ptrdiff_t>(last));
        if (!has_atom(part)) {
            // The whole string is made again with values and native code fixed, whatever the user
            // chose; the other strings keep their patterns.
            yara_fixed all{true, true};
            for (std::uint64_t k = first; k < last; ++k)
                part[k - first] = pattern_of(records + k * vm_instruction_size, all);
            values_kept = true;
        }
        char head[64];
        std::snprintf(head, sizeof head, "        $r%llu = {", static_cast<unsigned long long>(s));
        strings += head;
        for (std::size_t k = 0; k < part.size(); ++k) {
            strings += "\n           ";
            for (std::size_t i = 0; i < vm_instruction_size; ++i) {
                char hex[4];
                if (part[k].fixed[i])
                    std::snprintf(hex, sizeof hex, " %02x", part[k].byte[i]);
                else
                    std::snprintf(hex, sizeof hex, " ??");
                strings += hex;
            }
        }
        strings += " }\n";
        // Offsets count from $r0's match: the second string starts at record 32, 32 * 32 bytes on,
        // which gives "$r0 and $r1 at @r0 + 1024".
        char at[96];
        if (s == 0)
            std::snprintf(at, sizeof at, "$r0");
        else
            std::snprintf(at, sizeof at, " and $r%llu at @r0 + %llu",
                          static_cast<unsigned long long>(s),
                          static_cast<unsigned long long>(first * vm_instruction_size));
        condition += at;
    }
    const char* kept = values_kept ? "operations, registers, values where those alone were too few"
                       : fixed.values && fixed.native ? "operations, registers, values, native code"
                       : fixed.values                 ? "operations, registers, values"
                       : fixed.native                 ? "operations, registers, native code"
                                                      : "operations, registers";
    // The input's name is added outside this buffer, as its length has no limit here. The rule
    // number keeps names apart when two runs have the same offset.
    char head[160];
    std::snprintf(head, sizeof head,
                  "rule vm_run_%llu_%08llx\n{\n    meta:\n        file = ", rule_number,
                  run.offset);
    std::string text = head + quoted(name) + '\n';
    // The score is in quotes because YARA's meta values are strings, integers or booleans, not
    // fractions.
    std::snprintf(head, sizeof head,
                  "        offset = \"0x%08llx\"\n        records = %llu\n        covered = "
                  "%llu\n        score = \"%.1f\"\n",
                  run.offset, run.records, static_cast<unsigned long long>(n), run.score);
    text += head;
    text += std::string("        kept = \"") + kept + "\"\n    strings:\n";
    return text + strings + "    condition:\n        " + condition + "\n}\n\n";
}
