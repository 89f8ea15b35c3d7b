// vm_scan --map: a picture of where the runs are, as SVG. Each input is a
// strip along its offsets with the runs placed on it, shaded by score, and
// beside it a band of the bytes' entropy (by 64 KiB block), as binwalk's
// entropy plot shows a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Bytes an entropy value stands for.
inline constexpr std::size_t map_block = 64 * 1024;

struct map_run {
    std::uint64_t offset, records;
    double score;
};

/// A section of an ELF input, by file offset.
struct map_section {
    std::uint64_t begin, end;
    std::string name;
};

/// What the map shows of one input.
struct map_input {
    std::string name;  ///< as given ("-" for standard input)
    std::uint64_t size = 0;
    std::vector<map_run> runs;
    /// (offset of a block, its entropy in bits per byte): samples along the
    /// input, in order of offset.
    std::vector<std::pair<std::uint64_t, float>> entropy;
    std::string problem;                ///< why it was not scanned whole; empty when it was
    std::vector<map_section> sections;  ///< an ELF input's, drawn beside its runs
};

/// The entropy of `length` bytes, in bits per byte (0 to 8).
float byte_entropy(const unsigned char* bytes, std::size_t length);

/// Follows a stream's bytes, keeping the entropy of each whole 64 KiB block
/// (and of the last part); memory grows by 12 bytes per 64 KiB.
class stream_entropy {
  public:
    void add(const unsigned char* bytes, std::size_t length);
    /// The samples, the last partial block included.
    std::vector<std::pair<std::uint64_t, float>> finish();

  private:
    void close_block();
    std::uint64_t counts_[256] = {};
    std::size_t held_ = 0;
    std::uint64_t at_ = 0;
    std::vector<std::pair<std::uint64_t, float>> samples_;
};

/// The SVG document of the inputs, `threshold` the score a run needed.
std::string map_svg(const std::vector<map_input>& inputs, double threshold);
