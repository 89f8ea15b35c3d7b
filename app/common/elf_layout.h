// Where an ELF file's bytes are in the program: each byte offset's virtual
// address (by the PT_LOAD segment that maps it) and the section holding it,
// for executables, shared objects, relocatable objects and core dumps.
// Read with every field checked against the file: a damaged or hostile
// header is a message, never a read outside what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Reads up to `want` bytes at `offset` into `to`; returns how many it read.
using elf_reader = std::function<std::size_t(std::uint64_t offset, void* to, std::size_t want)>;

/// Where one byte offset is.
struct elf_place {
    bool mapped = false;                   ///< a PT_LOAD segment maps it
    std::uint64_t address = 0;             ///< its virtual address, when mapped
    long segment = -1;                     ///< the index of that program header, or -1
    const std::string* section = nullptr;  ///< the section holding it, or null
};

/// A section's bytes in the file.
struct elf_section {
    std::uint64_t begin, end;  ///< file offsets, end past the last byte
    std::string name;
};

/// A PT_LOAD segment's bytes in the file and where they are mapped.
struct elf_segment {
    std::uint64_t begin, end;  ///< file offsets, end past the last byte in the file
    std::uint64_t address;     ///< the virtual address of `begin`
    long index;                ///< its program header's
};

class elf_layout {
  public:
    /// Reads the layout of the `size` bytes that `read` reads. Returns why
    /// they are not a valid ELF file (empty when they are, or when they do
    /// not start as one: is_elf() tells).
    std::string read(const elf_reader& read, std::uint64_t size);

    bool is_elf() const { return elf_; }
    /// Addresses are 64-bit (ELFCLASS64) rather than 32-bit.
    bool wide() const { return wide_; }
    /// Where byte `offset` is; a few comparisons whatever the file.
    elf_place place(std::uint64_t offset) const;
    /// The PT_LOAD segments with bytes in the file, in order of offset.
    const std::vector<elf_segment>& segments() const { return segments_; }
    /// The sections with bytes in the file, in order of offset.
    const std::vector<elf_section>& sections() const { return sections_; }

  private:
    bool elf_ = false, wide_ = false;
    std::vector<elf_segment> segments_;         // PT_LOAD with file bytes, by begin
    std::vector<std::uint64_t> segment_reach_;  // the furthest end up to each
    std::vector<elf_section> sections_;
    std::vector<std::uint64_t> section_reach_;
};
