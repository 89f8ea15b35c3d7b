#include "scan_corpus.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <vm_listing/listing.h>
#include <vm_listing/operation_table.h>

namespace scan_corpus {
namespace {

// A file that cannot be opened gives an empty result, since gcount() is then 0. When its size
// cannot be had, the buffer is allocated at the full limit and cut afterwards.
bytes read_file(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size < limit) limit = static_cast<std::size_t>(size);
    bytes data(limit);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

/// The .text section of an ELF64 little-endian file, or nothing.
bytes elf_text(const bytes& f) {
    auto u16 = [&](std::size_t at) { return std::uint32_t{f[at]} | std::uint32_t{f[at + 1]} << 8; };
    auto u32 = [&](std::size_t at) { return vm_load_le32(f.data() + at); };
    auto u64 = [&](std::size_t at) {
        return std::uint64_t{u32(at)} | std::uint64_t{u32(at + 4)} << 32;
    };
    // The literal is split because a hex escape takes all the hex digits that follow, and the E of
    // ELF is one. The bytes 2 and 1 mean 64-bit and little-endian, which the offsets and readers
    // here rely on.
    if (f.size() < 64 || std::memcmp(f.data(),
                                     "\x7f"
                                     "ELF\x02\x01",
                                     6) != 0)
        return {};
    const std::uint64_t shoff = u64(0x28);
    const std::size_t shentsize = u16(0x3a), shnum = u16(0x3c), shstrndx = u16(0x3e);
    // The loop steps by 64 bytes, so another entry size is refused. With no section headers shnum
    // is 0, and the last test refuses the file.
    if (shentsize != 64 || shoff + shnum * 64 > f.size() || shstrndx >= shnum) return {};
    const std::uint64_t names = u64(shoff + shstrndx * 64 + 0x18);
    for (std::size_t i = 0; i < shnum; ++i) {
        const std::size_t h = shoff + i * 64;
        const std::uint64_t name = names + u32(h), off = u64(h + 0x18), size = u64(h + 0x20);
        // Six bytes are compared so that the closing NUL counts: .text.hot does not match.
        if (name + 6 <= f.size() && std::memcmp(f.data() + name, ".text", 6) == 0 &&
            off + size <= f.size())
            return bytes(f.begin() + static_cast<std::ptrdiff_t>(off),
                         f.begin() + static_cast<std::ptrdiff_t>(off + size));
    }
    return {};
}

// Common 32-bit encodings, for a machine without a decoder.
const std::vector<bytes> common_encodings = {
    {0x55},
    {0x89, 0xe5},
    {0x8b, 0xc0},
    {0x90},
    {0xc3},
    {0x83, 0xec, 0x10},
    {0x53},
    {0x5b},
    {0x31, 0xc0},
    {0x8b, 0x45, 0x08},
    {0x89, 0x45, 0xfc},
    {0xe8, 0x10, 0x00, 0x00, 0x00},
    {0x74, 0x05},
    {0x01, 0xd8},
    {0x85, 0xc0},
    {0xb8, 0x01, 0x00, 0x00, 0x00},
    {0x5d},
    {0xc7, 0x45, 0xf8, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0xb6, 0xc0},
    {0x8d, 0x4c, 0x24, 0x04},
};

// Takes two draws in every case. Addresses run from 0x400000 to 0x5ffffc and displacements from 0
// to 252, both in steps of 4.
std::uint32_t field_value(std::mt19937_64& r) {
    switch (r() % 4) {
        case 0:
            return static_cast<std::uint32_t>(r() % 256);  // small numbers
        case 1:
            return 0x00400000u + static_cast<std::uint32_t>(r() % 0x80000) * 4;  // addresses
        case 2:
            return static_cast<std::uint32_t>(r() % 64) * 4;  // displacements
        default:
            return static_cast<std::uint32_t>(r());
    }
}

}  // namespace

// The result has at least one piece, which code_generator::run() needs because it takes a
// remainder by their number. The built-in list steps in when an argument is null, the file has no
// usable .text or nothing was decoded; `want` does not shorten it.
x86_pieces cut_x86_pieces(const char* path, length_fn length, std::size_t want) {
    x86_pieces out;
    if (length != nullptr && path != nullptr) {
        const bytes text = elf_text(read_file(path, std::size_t{64} << 20));
        std::size_t at = 0;
        while (at < text.size() && out.pieces.size() < want) {
            // One to four whole instructions, within 16 bytes.
            bytes piece;
            const std::size_t n = 1 + out.pieces.size() % 4;
            for (std::size_t k = 0; k < n && at < text.size(); ++k) {
                const std::size_t len = length(text.data() + at, text.size() - at);
                // Step over a byte that does not decode, or the outer loop would stay on it.
                // Instructions already in the piece are kept.
                if (len == 0) {
                    ++at;
                    break;
                }
                // `at` stays put, so the instruction that did not fit opens the next piece: with
                // 14 bytes held, one of 3 would make 17. An x86 instruction has at most 15 bytes,
                // so an empty piece has room for its first.
                if (piece.size() + len > 16) break;
                piece.insert(piece.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                             text.begin() + static_cast<std::ptrdiff_t>(at + len));
                at += len;
            }
            if (!piece.empty()) out.pieces.push_back(piece);
        }
        if (!out.pieces.empty()) out.source = path;
    }
    if (out.pieces.empty()) {
        out.pieces = common_encodings;
        out.source = "common encodings";
    }
    return out;
}

// Only a reference to `x86` is kept, so the pieces must outlive the generator.
code_generator::code_generator(std::uint64_t seed, const x86_pieces& x86)
    : random_(seed), x86_(x86) {}

// Fills a record with zeros or random bytes first, then overwrites the fields its kind uses, so
// the others keep the fill. `silent_at` may be null; it receives record indexes, added after what
// it already holds.
bytes code_generator::run(std::size_t records, bool zero_unused, bool silent,
                          std::vector<std::size_t>* silent_at) {
    // VM operations by weight: the stack and moves most, the rest now and then.
    static const std::pair<std::uint8_t, int> weights[] = {
        {0, 1},  {1, 1},  {3, 8},  {4, 8},  {5, 2},  {6, 8},  {7, 1},  {8, 1},  {9, 2},
        {10, 2}, {11, 1}, {12, 1}, {15, 5}, {16, 4}, {17, 3}, {18, 2}, {19, 2}, {20, 3},
        {21, 4}, {22, 3}, {23, 4}, {24, 1}, {25, 1}, {26, 1}, {27, 1}, {28, 3}, {29, 3},
        {30, 2}, {31, 2}, {32, 2}, {33, 2}, {34, 2}, {35, 2}};
    int total = 0;
    for (const auto& w : weights)
        total += w.second;
    auto& r = random_;
    bytes out(records * 32);
    for (std::size_t i = 0; i < records; ++i) {
        std::uint8_t* rec = out.data() + i * 32;
        if (zero_unused)
            std::memset(rec, 0, 32);
        else
            for (int k = 0; k < 32; ++k)
                rec[k] = static_cast<std::uint8_t>(r());
        // The first and last records are exempt, so a run does not begin or end with a silent one.
        // When `silent` is false the draw is not made, which changes the sequence that follows.
        if (silent && r() % 64 == 0 && i > 0 && i + 1 < records) {
            rec[16] = 0;
            rec[17] = (r() % 2) ? 2 : 14;
            if (silent_at != nullptr) silent_at->push_back(i);
            continue;
        }
        if (r() % 4 == 0) {
            const bytes& piece = x86_.pieces[r() % x86_.pieces.size()];
            rec[16] = vm_kind_native;
            std::memcpy(rec, piece.data(), piece.size());
            // The count is a little-endian number in bytes 19 to 22, and a length of up to 16
            // needs only the first. A 5-byte piece leaves bytes 5 to 15 with their fill.
            const auto n = static_cast<std::uint32_t>(piece.size());
            rec[19] = static_cast<std::uint8_t>(n);
            rec[20] = rec[21] = rec[22] = 0;
            continue;
        }
        // Takes off weights until the pick falls inside one. The first three are 1, 1 and 8, so a
        // pick of 5 becomes 4, then 3, which is below 8 and gives operation 3.
        int pick = static_cast<int>(r() % static_cast<std::uint64_t>(total));
        std::uint8_t op = 0;
        for (const auto& w : weights) {
            if (pick < w.second) {
                op = w.first;
                break;
            }
            pick -= w.second;
        }
        rec[16] = 0;
        rec[17] = op;
        // The operation table decides which fields are written. A value is drawn even for a
        // register or an empty operand, so moving that draw would change the later output for a
        // given seed.
        for (vm_operand arg : vm_operation_table[op].args) {
            const std::uint32_t v = field_value(r);
            switch (arg) {
                case vm_operand::reg1:
                    rec[18] = static_cast<std::uint8_t>(r() % 8);
                    break;
                case vm_operand::reg2:
                    rec[23] = static_cast<std::uint8_t>(r() % 8);
                    break;
                case vm_operand::value1:
                    std::memcpy(rec + 19, &v, 4);
                    break;
                case vm_operand::value2:
                    std::memcpy(rec + 24, &v, 4);
                    break;
                case vm_operand::none:
                    break;
            }
        }
    }
    return out;
}

// A path named directly may be a link to a file, while links below a folder are skipped. A folder
// that cannot be opened adds nothing.
std::vector<std::filesystem::path> regular_files(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const std::string& p : paths) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
            files.emplace_back(p);
            continue;
        }
        for (fs::recursive_directory_iterator
                 it(p, fs::directory_options::skip_permission_denied, ec),
             end;
             it != end; it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
    }
    // Directory order is unspecified; without the sort the same tree could give different hosts.
    std::sort(files.begin(), files.end());
    return files;
}

// The last file is cut to fit, and the result is shorter than `size` when the files run out.
bytes machine_binaries(std::size_t size, const std::vector<std::string>& dirs) {
    namespace fs = std::filesystem;
    const std::vector<fs::path> files = regular_files(dirs);
    bytes out;
    out.reserve(size);
    for (const fs::path& f : files) {
        if (out.size() >= size) break;
        const bytes b = read_file(f, size - out.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

bytes make_host(host_kind kind, std::size_t size, std::uint64_t seed,
                const std::vector<std::string>& dirs) {
    bytes host;
    switch (kind) {
        case host_kind::random: {
            std::mt19937_64 r(seed);
            host.resize(size);
            for (auto& b : host)
                b = static_cast<std::uint8_t>(r());
            break;
        }
        case host_kind::zeros:
            host.assign(size, 0);
            break;
        case host_kind::files:
            host = machine_binaries(size, dirs);
            break;
    }
    return host;
}

// Splits the host into `count` equal slots with at most one run in each, so runs cannot overlap
// and the truth comes out in offset order. `min_records` must not exceed `max_records`.
std::vector<planted> plant(bytes& host, code_generator& generator, std::size_t count,
                           std::size_t min_records, std::size_t max_records) {
    std::vector<planted> truth;
    if (count == 0 || host.empty()) return truth;
    auto& r = generator.random();
    const std::size_t slot = host.size() / count;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t records = min_records + r() % (max_records - min_records + 1);
        const std::size_t length = records * 32;
        // Leaves room for 32 bytes on both sides and keeps the modulus below at 1 or more. The
        // first run that does not fit ends the planting, so the truth may hold fewer than `count`.
        if (length + 64 > slot) break;
        // With a slot of 1024 and 10 records (320 bytes) the remainder is 0 to 640, so the run
        // starts 32 to 672 bytes into the slot and ends by 992.
        const std::size_t at = k * slot + 32 + r() % (slot - length - 63);
        const bytes code = generator.run(records, r() % 2 == 0, true);
        std::memcpy(host.data() + at, code.data(), code.size());
        truth.push_back({at, records});  // silent operations and all
    }
    return truth;
}

holding held(const planted& p, const std::vector<vm_scan_run>& runs, std::size_t slack) {
    holding h;
    const std::uint64_t room = slack * 32, end = p.offset + p.records * 32;
    auto first = std::lower_bound(
        runs.begin(), runs.end(), p.offset > 1000 * 32 * 32 ? p.offset - 1000 * 32 * 32 : 0,
        [](const vm_scan_run& r, std::uint64_t o) { return r.offset < o; });
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (auto it = first; it != runs.end() && it->offset < end; ++it) {
        const std::uint64_t r_end = it->offset + it->records * 32;
        if (r_end <= p.offset || it->offset % 32 != p.offset % 32) continue;
        ++h.pieces;
        lo = std::min<std::uint64_t>(lo, it->offset);
        hi = std::max<std::uint64_t>(hi, r_end);
        h.whole = h.whole || (it->offset <= p.offset && p.offset - it->offset <= room &&
                              r_end >= end && r_end - end <= room);
    }
    h.covered =
        h.pieces > 0 && lo <= p.offset && p.offset - lo <= room && hi >= end && hi - end <= room;
    return h;
}

tally score(const std::vector<planted>& truth, const std::vector<vm_scan_run>& found,
            std::size_t slack) {
    tally t;
    const std::uint64_t room = slack * 32;
    // The offsets are unsigned, so the smaller is taken from the larger to avoid wrapping.
    auto near = [&](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= room; };
    // Both in offset order, so that each looks only at its neighbours.
    std::vector<vm_scan_run> runs = found;
    std::sort(runs.begin(), runs.end(),
              [](const vm_scan_run& a, const vm_scan_run& b) { return a.offset < b.offset; });
    std::vector<planted> sorted = truth;
    std::sort(sorted.begin(), sorted.end(),
              [](const planted& a, const planted& b) { return a.offset < b.offset; });
    auto first_from = [&](std::uint64_t offset) {
        return std::lower_bound(runs.begin(), runs.end(), offset,
                                [](const vm_scan_run& r, std::uint64_t o) { return r.offset < o; });
    };
    for (const planted& p : sorted) {
        // Shorter runs count as neither found nor missed, but they stay in `sorted`, so a report
        // over one is not false.
        if (p.records < 8) continue;
        bool hit = false;
        // With a slack of 2, take 10 records planted at 100, ending at 420. A report of 9 records
        // at 132 ends there too and shares the phase 4, so it is a hit; one at 130 has phase 2 and
        // is not.
        for (auto it = first_from(p.offset > room ? p.offset - room : 0);
             it != runs.end() && it->offset <= p.offset + room && !hit; ++it)
            hit = it->offset % 32 == p.offset % 32 &&
                  near(it->offset + it->records * 32, p.offset + p.records * 32);
        if (p.records >= 16) {
            ++t.long_runs;
            t.long_found += hit;
        } else {
            ++t.short_runs;
            t.short_found += hit;
        }
    }
    // A run is false when it comes within a record of no planted run.
    std::size_t next = 0;
    for (const vm_scan_run& f : runs) {
        const std::uint64_t end = f.offset + f.records * 32;
        // Reports come by rising offset, so a planted run that lies behind this one lies behind
        // the later ones too, and `next` need not go back.
        while (next < sorted.size() &&
               sorted[next].offset + sorted[next].records * 32 + 32 <= f.offset)
            ++next;
        bool overlaps = false;
        // A run planted from 100 to 420 covers reports that start before 452 and end after 68.
        for (std::size_t k = next; k < sorted.size() && sorted[k].offset < end + 32 && !overlaps;
             ++k)
            overlaps = f.offset < sorted[k].offset + sorted[k].records * 32 + 32;
        t.false_runs += !overlaps;
    }
    return t;
}

bytes planted_random(std::size_t size, std::uint64_t seed, std::size_t count,
                     std::size_t min_records, std::size_t max_records,
                     std::vector<planted>* truth) {
    static const x86_pieces pieces = cut_x86_pieces(nullptr, nullptr, 0);
    bytes host = make_host(host_kind::random, size, seed);
    code_generator generator(seed + 1, pieces);
    std::vector<planted> runs = plant(host, generator, count, min_records, max_records);
    if (truth != nullptr) *truth = std::move(runs);
    return host;
}

}  // namespace scan_corpus
