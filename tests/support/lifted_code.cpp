#include "lifted_code.h"

#include "scan_corpus.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <vm_listing/assembler.h>
#include <vm_listing/operation_table.h>
#include <vm_listing/vm_instruction.h>

namespace lifted_code {
namespace {

// Neither this nor u32 checks bounds; elf32_functions compares sizes with the file before it
// reads.
std::uint32_t u16(const bytes& f, std::size_t at) {
    return std::uint32_t{f[at]} | std::uint32_t{f[at + 1]} << 8;
}
std::uint32_t u32(const bytes& f, std::size_t at) {
    return vm_load_le32(f.data() + at);
}

// The decoder's text of an instruction in the operation table's forms, or
// nothing when it has none: x86's push and pop are the VM stack's, only
// 32-bit memory operands, no segment but the usual one, and a negative
// displacement as the 32-bit value the record holds.
std::optional<std::string> vm_form(const char* text) {
    std::string t = text;
    const std::size_t space = t.find(' ');
    std::string op = t.substr(0, space), args = space == std::string::npos ? "" : t.substr(space);
    // Only a whole mnemonic matches, so "push" becomes "vm_push" and then matches nothing further
    // in the list.
    for (const char* stack : {"push", "pop", "pushad", "popad", "pushfd", "popfd"})
        if (op == stack) op = std::string("vm_") + stack;
    // The plain 32-bit size words go first, so that any "ptr" still left below marks an operand of
    // another size.
    for (std::size_t at; (at = args.find("dword ptr ")) != std::string::npos;)
        args.erase(at, 10);
    for (const char* segment : {"ss:", "ds:", "es:", "cs:"})
        for (std::size_t at; (at = args.find(segment)) != std::string::npos;)
            args.erase(at, 3);
    if (args.find("ptr") != std::string::npos || args.find("fs:") != std::string::npos ||
        args.find("gs:") != std::string::npos)
        return std::nullopt;
    for (std::size_t at; (at = args.find(", ")) != std::string::npos;)
        args.erase(at + 1, 1);
    // "[ebp-0x8]" becomes "[ebp+0xfffffff8]": d is 8 and 0u - d wraps to the 32-bit two's
    // complement. The closing bracket is kept. A negative number with no bracket after it, such as
    // a pushed immediate, has no form.
    if (const std::size_t at = args.find("-0x"); at != std::string::npos) {
        const std::size_t end = args.find(']', at);
        if (end == std::string::npos) return std::nullopt;
        const auto d =
            static_cast<std::uint32_t>(std::stoul(args.substr(at + 3, end - at - 3), nullptr, 16));
        char value[16];
        std::snprintf(value, sizeof value, "+0x%08x", 0u - d);
        args.replace(at, end - at, value);
    }
    return op + args;
}

// Bit k stands for byte k of a record, and each range leaves out its end: {16, 18} sets bits 16
// and 17, which is 0x30000.
std::uint32_t used_bytes(std::initializer_list<std::pair<int, int>> ranges) {
    std::uint32_t used = 0;
    for (const auto& [from, to] : ranges)
        for (int k = from; k < to; ++k)
            used |= std::uint32_t{1} << k;
    return used;
}

// The bytes an operation's row prints, its kind and opcode included.
std::uint32_t used_by(std::uint8_t op) {
    // op indexes the operation table directly, so it must be one of its rows. Bytes 0 to 15 and 28
    // to 31 are never marked here, which leaves them to the dialect's filling in emit.
    std::uint32_t used = used_bytes({{16, 18}});
    for (vm_operand arg : vm_operation_table[op].args)
        switch (arg) {
            case vm_operand::reg1:
                used |= used_bytes({{18, 19}});
                break;
            case vm_operand::value1:
                used |= used_bytes({{19, 23}});
                break;
            case vm_operand::reg2:
                used |= used_bytes({{23, 24}});
                break;
            case vm_operand::value2:
                used |= used_bytes({{24, 28}});
                break;
            case vm_operand::none:
                break;
        }
    return used;
}

}  // namespace

std::vector<bytes> elf32_functions(const bytes& f) {
    std::vector<bytes> out;
    // 52 bytes is the ELF32 header. The magic is followed by class 1 (32-bit) and data encoding 1
    // (little-endian), and machine 3 is i386. Any other file gives an empty list rather than an
    // error.
    if (f.size() < 52 ||
        std::memcmp(f.data(),
                    "\x7f"
                    "ELF\x01\x01",
                    6) != 0 ||
        u16(f, 18) != 3)
        return out;
    // File type 1 is a relocatable object, whose symbol values are counted from the start of their
    // section and not as addresses.
    const bool object = u16(f, 16) == 1;
    const std::size_t shoff = u32(f, 0x20), shentsize = u16(f, 0x2e), shnum = u16(f, 0x30);
    if (shentsize != 40 || shoff + shnum * 40 > f.size()) return out;
    struct section {
        std::uint32_t type, flags, addr, offset, size, link, entsize;
    };
    std::vector<section> s(shnum);
    for (std::size_t i = 0; i < shnum; ++i) {
        const std::size_t h = shoff + i * 40;
        s[i] = {u32(f, h + 4),  u32(f, h + 8),  u32(f, h + 12), u32(f, h + 16),
                u32(f, h + 20), u32(f, h + 24), u32(f, h + 36)};
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // file offset, size
    for (const section& table : s) {
        // Types 2 and 11 are the full and the dynamic symbol tables, both with 16-byte entries. A
        // table that runs past the end of the file is skipped and the others are still read.
        if ((table.type != 2 && table.type != 11) || table.entsize != 16 ||
            std::uint64_t{table.offset} + table.size > f.size())
            continue;
        for (std::uint32_t e = table.offset; e + 16 <= table.offset + table.size; e += 16) {
            const std::uint32_t value = u32(f, e + 4), size = u32(f, e + 8);
            const std::uint32_t index = u16(f, e + 14);
            // Symbol type 2 is a function, and section index 0 means it is defined elsewhere.
            // Reserved indexes name no section header and fall to the comparison with shnum.
            if ((f[e + 12] & 0xf) != 2 || size == 0 || index == 0 || index >= shnum) continue;
            const section& code = s[index];
            if (code.type != 1 || !(code.flags & 4)) continue;  // code of the file's own
            // In a linked file the section's address is taken off: value 0x1040 in a section at
            // 0x1000 is offset 0x40.
            const std::uint64_t at = object ? value : std::uint64_t{value} - code.addr;
            if (at + size > code.size) continue;
            found.emplace_back(code.offset + at, size);
        }
    }
    // A function can be listed in both symbol tables or under several names. Sorting puts equal
    // offset and size pairs side by side for unique to drop; pairs that differ in size both stay.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // The code section's own offset and size were not compared with the file, so each range is
    // checked before it is copied.
    for (const auto& [at, size] : found)
        if (at + size <= f.size())
            out.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at),
                             f.begin() + static_cast<std::ptrdiff_t>(at + size));
    return out;
}

// The limit is tested before each function is added and functions are never cut, so the total can
// pass it: with a limit of 100 and functions of 60 bytes, two are returned.
std::vector<bytes> functions_in(const std::vector<std::string>& paths, std::size_t limit) {
    namespace fs = std::filesystem;
    const std::vector<fs::path> files = scan_corpus::regular_files(paths);
    std::vector<bytes> out;
    std::size_t total = 0;
    for (const fs::path& path : files) {
        if (total >= limit) break;
        std::ifstream in(path, std::ios::binary);
        const bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (bytes& fn : elf32_functions(file)) {
            if (total >= limit) break;
            total += fn.size();
            out.push_back(std::move(fn));
        }
    }
    return out;
}

const std::vector<dialect>& every_dialect() {
    using d = dialect;
    // Each row fills the members of dialect in their declared order. kind_value has no effect in
    // the rows with random kinds, because emit draws a new kind for each operation.
    static const std::vector<dialect> all = {
        {"kind 0, zero fields", d::kind_constant, 0, d::unused_zero, d::extra_unused, false},
        {"kind 0, random fields", d::kind_constant, 0, d::unused_random, d::extra_unused, false},
        {"kind 0, stale fields, numbered", d::kind_constant, 0, d::unused_stale, d::extra_sequence,
         false},
        {"kind 0, native by opcode", d::kind_constant, 0, d::unused_zero, d::extra_unused, true},
        {"kind 0x2a, zero fields, hashed", d::kind_constant, 0x2a, d::unused_zero, d::extra_hash,
         false},
        {"kind 1, random fields, native by opcode", d::kind_constant, 1, d::unused_random,
         d::extra_unused, true},
        {"random kinds, zero fields", d::kind_random, 0, d::unused_zero, d::extra_unused, false},
        {"random kinds, stale fields, native by opcode", d::kind_random, 0, d::unused_stale,
         d::extra_sequence, true},
    };
    return all;
}

lifter::lifter(const instruction_decoder& decoder, const dialect& d, std::uint64_t seed,
               double silent_share)
    : decoder_(decoder), d_(d), random_(seed), silent_share_(silent_share) {
    kind_ = d.kind_value;
    sequence_ = static_cast<std::uint32_t>(random_());
}

void lifter::emit(record r) {
    std::uint8_t* image = r.image;
    // This must be settled before the kind byte is rewritten below. Bit 19 is the first byte of
    // the length in a native record.
    const bool native = r.used & (std::uint32_t{1} << 19) &&
                        (image[16] == vm_kind_native || image[17] == vm_opcode_native);
    // The kind of an operation (and of native code by opcode).
    if (image[16] != vm_kind_native) {
        // Draw again until the kind is not the native one, or an operation would turn into a
        // native record.
        if (d_.kind == dialect::kind_random) {
            do
                image[16] = static_cast<std::uint8_t>(random_());
            while (image[16] == vm_kind_native);
        } else {
            image[16] = kind_;
        }
    }
    // Native code marked by its kind does not need the opcode, so that byte becomes filler. Marked
    // by opcode, it has to keep it.
    if (native && image[16] == vm_kind_native) r.used &= ~(std::uint32_t{1} << 17);
    // This points into out_, so it may be used only until the insert at the end, which can
    // reallocate. The first record has none before it and gets zeros for stale bytes.
    const std::uint8_t* before = out_.size() >= 32 ? out_.data() + out_.size() - 32 : nullptr;
    for (int k = 0; k < 32; ++k) {
        if (r.used & (std::uint32_t{1} << k)) continue;
        // Bytes 28 to 31 are left alone here when the dialect has a use for them; they are written
        // after the loop.
        if (k >= 28 && d_.extra != dialect::extra_unused) continue;
        switch (d_.unused) {
            case dialect::unused_zero:
                image[k] = 0;
                break;
            case dialect::unused_random:
                image[k] = static_cast<std::uint8_t>(random_());
                break;
            case dialect::unused_stale:
                image[k] = before != nullptr ? before[k] : 0;
                break;
        }
    }
    std::uint32_t extra = 0;
    if (d_.extra == dialect::extra_sequence) extra = sequence_++;
    if (d_.extra == dialect::extra_hash) extra = static_cast<std::uint32_t>(random_());
    if (d_.extra != dialect::extra_unused) std::memcpy(image + 28, &extra, 4);
    out_.insert(out_.end(), image, image + 32);
}

// A negative argument means the operand is not given. The values are 64 bits wide so that
// 0xffffffff can still be told from -1.
void lifter::emit_operation(std::uint8_t op, int reg1, std::int64_t value1, int reg2,
                            std::int64_t value2) {
    record r{};
    r.image[17] = op;
    if (reg1 >= 0) r.image[18] = static_cast<std::uint8_t>(reg1);
    if (value1 >= 0) {
        const auto v = static_cast<std::uint32_t>(value1);
        std::memcpy(r.image + 19, &v, 4);
    }
    if (reg2 >= 0) r.image[23] = static_cast<std::uint8_t>(reg2);
    if (value2 >= 0) {
        const auto v = static_cast<std::uint32_t>(value2);
        std::memcpy(r.image + 24, &v, 4);
    }
    // The mask comes from the table and not from the arguments, so an operand that the row prints
    // but the caller left out stays 0 instead of being filled.
    r.used = used_by(op);
    emit(r);
}

void lifter::lift_instruction(const std::uint8_t* code, std::size_t length, const char* text) {
    if (silent_share_ > 0) {
        // Geometric: each record silent with that chance, alone or in a row.
        std::uniform_real_distribution<double> u(0, 1);
        while (u(random_) < silent_share_)
            emit_operation(random_() % 2 ? 2 : 14);
    }
    record r{};
    main_at_ = out_.size() / 32;
    const std::optional<std::string> form = vm_form(text);
    if (form && assemble_vm_line(form->data(), form->size(), r.image).column == 0) {
        const std::uint8_t op = r.image[17];
        const std::uint32_t v1 = vm_load_le32(r.image + 19);
        // Loads and stores through the VM stack, now and then.
        if (op == 16 && random_() % 3 == 0) {
            emit_operation(3, -1, v1);
            emit_operation(5);
            emit_operation(6, r.image[18]);
            return;
        }
        if ((op == 17 || op == 19) && random_() % 3 == 0) {
            emit_operation(4, r.image[23]);
            emit_operation(3, -1, v1);
            emit_operation(9);
            return;
        }
        r.used = used_by(op);
        emit(r);
    } else {
        std::memcpy(r.image, code, length);
        const auto n = static_cast<std::uint32_t>(length);
        std::memcpy(r.image + 19, &n, 4);
        r.image[16] = d_.native_by_opcode ? 0 : vm_kind_native;
        r.image[17] = vm_opcode_native;
        r.used = used_bytes({{0, static_cast<int>(length)}, {16, 18}, {19, 23}});
        emit(r);
    }
    // Junk pairs, and silent operations, as a compiler that hides code puts them.
    switch (random_() % 40) {
        case 0: {
            const int reg = static_cast<int>(random_() % 8);
            emit_operation(4, reg);
            emit_operation(6, reg);
            break;
        }
        case 1: {
            const int reg = static_cast<int>(random_() % 8);
            const std::int64_t k = static_cast<std::int64_t>(random_() % 0x1000);
            emit_operation(28, reg, k);
            emit_operation(34, reg, k);
            break;
        }
        case 2:
            emit_operation(3, -1, static_cast<std::int64_t>(random_() % 0x10000));
            emit_operation(10);
            break;
        case 3:
            emit_operation(random_() % 2 ? 2 : 14);
            break;
        default:
            break;
    }
}

bytes lifter::lift(const std::vector<bytes>& functions, std::size_t limit) {
    out_.clear();
    entries_.clear();
    exits_.clear();
    char text[max_instruction_text];
    for (const bytes& fn : functions) {
        if (out_.size() >= limit * 32) break;
        entries_.push_back(out_.size() / 32);
        const bool saves_context = random_() % 2 == 0;
        if (saves_context) {
            emit_operation(8);
            emit_operation(11);
        }
        for (std::size_t at = 0; at < fn.size();) {
            const std::size_t n =
                decoder_.decode(fn.data() + at, fn.size() - at, text, sizeof text);
            if (n == 0 || n > vm_x86_code_capacity) break;  // data in the code: the function ends
            if (saves_context && (fn[at] == 0xc3 || fn[at] == 0xc2)) {
                emit_operation(12);
                emit_operation(7);
            }
            const bool returns = fn[at] == 0xc3 || fn[at] == 0xc2;
            lift_instruction(fn.data() + at, n, text);
            if (returns) exits_.push_back(main_at_ + 1);
            at += n;
        }
    }
    if (out_.size() > limit * 32) out_.resize(limit * 32);
    return out_;
}

std::vector<scan_corpus::planted> plant(bytes& host, const bytes& code, std::mt19937_64& r,
                                        std::size_t count, std::size_t min_records,
                                        std::size_t max_records) {
    return plant(host, code, r, count, min_records, max_records, anchor::anywhere, {});
}

std::vector<scan_corpus::planted> plant(bytes& host, const bytes& code, std::mt19937_64& r,
                                        std::size_t count, std::size_t min_records,
                                        std::size_t max_records, anchor where,
                                        const std::vector<std::size_t>& marks) {
    std::vector<scan_corpus::planted> truth;
    const std::size_t records_in_code = code.size() / 32;
    if (count == 0 || host.empty() || records_in_code < max_records) return truth;
    const std::size_t slot = host.size() / count;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t records = min_records + r() % (max_records - min_records + 1);
        const std::size_t length = records * 32;
        if (length + 64 > slot) break;
        const std::size_t at = k * slot + 32 + r() % (slot - length - 63);
        std::size_t from = r() % (records_in_code - records + 1);
        if (where != anchor::anywhere && !marks.empty()) {
            const std::size_t mark = marks[r() % marks.size()];
            const std::size_t start = where == anchor::at_entry ? mark
                                      : mark >= records         ? mark - records
                                                                : 0;
            from = std::min(start, records_in_code - records);
        }
        std::memcpy(host.data() + at, code.data() + from * 32, length);
        truth.push_back({at, records});
    }
    return truth;
}

}  // namespace lifted_code
