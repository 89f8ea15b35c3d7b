#include "elf_layout.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace {

// Tables bigger than this are refused rather than read: far more than any
// linker or core dump writes (PN_XNUM's 65535 segments, a few thousand
// sections), and a bound on what a header can make us allocate.
constexpr std::uint64_t max_entries = std::uint64_t{1} << 22;

// A field of an entry in the file's byte order.
class fields {
  public:
    fields(const unsigned char* bytes, std::size_t size, bool big)
        : bytes_(bytes), size_(size), big_(big) {}
    std::uint64_t get(std::size_t at, std::size_t width) const {
        if (at + width > size_) return 0;  // not reached: entries are read whole
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t k = big_ ? i : width - 1 - i;
            v = v << 8 | bytes_[at + k];
        }
        return v;
    }

  private:
    const unsigned char* bytes_;
    std::size_t size_;
    bool big_;
};

// Reads `count` entries of `entry_size` bytes at `offset`, each within the
// file; false, with `why`, when they are not.
bool read_table(const elf_reader& read, std::uint64_t size, std::uint64_t offset,
                std::uint64_t count, std::uint64_t entry_size, std::vector<unsigned char>& out,
                const char* what, std::string& why) {
    if (count > max_entries) {
        why = std::string(what) + " has too many entries";
        return false;
    }
    const std::uint64_t length = count * entry_size;  // both bounded: no overflow
    if (offset > size || length > size - offset) {
        why = std::string(what) + " lies past the end of the file";
        return false;
    }
    out.resize(static_cast<std::size_t>(length));
    if (length != 0 && read(offset, out.data(), out.size()) != out.size()) {
        why = std::string("cannot read the ") + what;
        return false;
    }
    return true;
}

template <typename Region>
void sort_with_reach(std::vector<Region>& regions, std::vector<std::uint64_t>& reach) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.begin < b.begin; });
    reach.resize(regions.size());
    std::uint64_t furthest = 0;
    for (std::size_t i = 0; i < regions.size(); ++i)
        reach[i] = furthest = std::max(furthest, regions[i].end);
}

// The region holding `offset` that begins last (the innermost where they
// nest), or null: back from the last that begins at or before it, while
// any before could still reach it.
template <typename Region>
const Region* holding(const std::vector<Region>& regions, const std::vector<std::uint64_t>& reach,
                      std::uint64_t offset) {
    auto i = std::upper_bound(regions.begin(), regions.end(), offset,
                              [](std::uint64_t o, const Region& r) { return o < r.begin; }) -
             regions.begin();
    while (i > 0 && reach[static_cast<std::size_t>(i - 1)] > offset) {
        const Region& r = regions[static_cast<std::size_t>(--i)];
        if (offset < r.end) return &r;
    }
    return nullptr;
}

}  // namespace

std::string elf_layout::read(const elf_reader& read, std::uint64_t size) {
    *this = elf_layout();
    unsigned char ident[EI_NIDENT];
    if (size < EI_NIDENT || read(0, ident, EI_NIDENT) != EI_NIDENT ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return {};
    elf_ = true;
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
        return "unknown ELF class " + std::to_string(ident[EI_CLASS]);
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
        return "unknown ELF byte order " + std::to_string(ident[EI_DATA]);
    wide_ = ident[EI_CLASS] == ELFCLASS64;
    const bool big = ident[EI_DATA] == ELFDATA2MSB;
    const std::size_t word = wide_ ? 8 : 4;
    const std::size_t header_size = wide_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    unsigned char header[sizeof(Elf64_Ehdr)];
    if (size < header_size || read(0, header, header_size) != header_size)
        return "the ELF header is cut short";
    const fields h(header, header_size, big);
    // e_ident, e_type, e_machine, e_version, e_entry, then the tables.
    const std::size_t after_entry = EI_NIDENT + 8 + word;
    const std::uint64_t phoff = h.get(after_entry, word);
    const std::uint64_t shoff = h.get(after_entry + word, word);
    const std::size_t rest = after_entry + 2 * word + 4;  // past e_flags
    const std::uint64_t phentsize = h.get(rest + 2, 2);
    std::uint64_t phnum = h.get(rest + 4, 2);
    const std::uint64_t shentsize = h.get(rest + 6, 2);
    std::uint64_t shnum = h.get(rest + 8, 2);
    std::uint64_t shstrndx = h.get(rest + 10, 2);

    const std::size_t ph_size = wide_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const std::size_t sh_size = wide_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Section header fields: name, type, flags, addr, offset, size, link, info.
    const std::size_t sh_type = 4, sh_offset = 8 + 2 * word, sh_sizef = 8 + 3 * word,
                      sh_link = 8 + 4 * word, sh_info = sh_link + 4;
    std::vector<unsigned char> table;
    std::string why;
    if (shoff != 0) {
        if (shentsize < sh_size)
            return "section headers of " + std::to_string(shentsize) + " bytes";
        // The first section header holds the counts too large for the ELF header.
        if (!read_table(read, size, shoff, 1, shentsize, table, "section header table", why))
            return why;
        const fields first(table.data(), table.size(), big);
        if (shnum == 0) shnum = first.get(sh_sizef, word);
        if (shstrndx == SHN_XINDEX) shstrndx = first.get(sh_link, 4);
        if (phnum == PN_XNUM) phnum = first.get(sh_info, 4);
    } else if (phnum == PN_XNUM) {
        return "a segment count in a section header, but no section headers";
    }

    if (phnum != 0) {
        if (phentsize < ph_size)
            return "program headers of " + std::to_string(phentsize) + " bytes";
        if (!read_table(read, size, phoff, phnum, phentsize, table, "program header table", why))
            return why;
        // Program header fields: type, then (64-bit) flags, offset, vaddr,
        // paddr, filesz or (32-bit) offset, vaddr, paddr, filesz.
        const std::size_t p_offset = wide_ ? 8 : 4, p_vaddr = p_offset + word,
                          p_filesz = p_offset + 3 * word;
        for (std::uint64_t i = 0; i < phnum; ++i) {
            const fields p(table.data() + i * phentsize, ph_size, big);
            if (p.get(0, 4) != PT_LOAD) continue;
            const std::uint64_t begin = p.get(p_offset, word), length = p.get(p_filesz, word);
            // Bytes past the file's end (a cut core) are not there to find.
            if (length == 0 || begin >= size) continue;
            const std::uint64_t end = begin + std::min(length, size - begin);
            segments_.push_back({begin, end, p.get(p_vaddr, word), static_cast<long>(i)});
        }
    }

    if (shoff != 0 && shnum > 1) {
        if (!read_table(read, size, shoff, shnum, shentsize, table, "section header table", why))
            return why;
        if (shstrndx >= shnum) return "the section names' index is past the section headers";
        // Index 0: no section names; the sections are there all the same.
        const fields names_header(table.data() + shstrndx * shentsize, sh_size, big);
        const std::uint64_t names_at = names_header.get(sh_offset, word),
                            names_size = names_header.get(sh_sizef, word);
        std::vector<unsigned char> names;
        if (shstrndx == SHN_UNDEF) {
            names.assign(1, 0);
        } else {
            if (names_size > (std::uint64_t{1} << 26)) return "the section names are too large";
            if (!read_table(read, size, names_at, names_size, 1, names, "section names", why))
                return why;
        }
        for (std::uint64_t i = 1; i < shnum; ++i) {
            const fields s(table.data() + i * shentsize, sh_size, big);
            const std::uint64_t type = s.get(sh_type, 4);
            const std::uint64_t begin = s.get(sh_offset, word), length = s.get(sh_sizef, word);
            if (type == SHT_NULL || type == SHT_NOBITS || length == 0 || begin >= size) continue;
            const std::uint64_t name = s.get(0, 4);
            const void* nul = name < names.size()
                                  ? std::memchr(names.data() + name, 0, names.size() - name)
                                  : nullptr;
            if (nul == nullptr)
                return "the name of section " + std::to_string(i) + " is outside the section names";
            const char* text = reinterpret_cast<const char*>(names.data() + name);
            sections_.push_back({begin, begin + std::min(length, size - begin),
                                 std::string(text, static_cast<const char*>(nul) - text)});
        }
    }
    sort_with_reach(segments_, segment_reach_);
    sort_with_reach(sections_, section_reach_);
    return {};
}

elf_place elf_layout::place(std::uint64_t offset) const {
    elf_place at;
    if (const elf_segment* s = holding(segments_, segment_reach_, offset)) {
        at.mapped = true;
        at.address = s->address + (offset - s->begin);
        if (!wide_) at.address &= 0xffffffffu;
        at.segment = s->index;
    }
    if (const elf_section* s = holding(sections_, section_reach_, offset)) at.section = &s->name;
    return at;
}
