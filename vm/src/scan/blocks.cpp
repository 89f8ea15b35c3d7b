// The byte statistics of a block and its pieces, and a block's records
// scanned each with its piece's model.
#include <algorithm>
#include <cstdint>

#include "scan/runs.h"

namespace vm_scan_detail {

/// Builds the models of the `n` bytes at `bytes` (a block) from every 11th
/// byte: a stride prime to every table's, and 6,000 samples a piece.
void models_of(const std::uint8_t* bytes, std::size_t n, block_models& models) {
    constexpr std::size_t stride = 11;
    std::uint32_t counts[pieces_a_block][256] = {};
    std::uint64_t samples[pieces_a_block] = {};
    std::uint64_t total[256] = {};
    std::uint64_t all = 0;
    for (std::size_t k = 0; k * piece_size < n; ++k) {
        const std::size_t end = std::min(n, (k + 1) * piece_size);
        // The samples keep the block's stride across the pieces. Four counts
        // a byte, so that a common byte's increments do not wait on each other.
        std::uint32_t ways[4][256] = {};
        std::size_t i = (k * piece_size + stride - 1) / stride * stride;
        for (; i + 3 * stride < end; i += 4 * stride) {
            ++ways[0][bytes[i]];
            ++ways[1][bytes[i + stride]];
            ++ways[2][bytes[i + 2 * stride]];
            ++ways[3][bytes[i + 3 * stride]];
        }
        for (; i < end; i += stride)
            ++ways[0][bytes[i]];
        for (int b = 0; b < 256; ++b)
            counts[k][b] = ways[0][b] + ways[1][b] + ways[2][b] + ways[3][b];
        for (int b = 0; b < 256; ++b) {
            samples[k] += counts[k][b];
            total[b] += counts[k][b];
        }
        all += samples[k];
    }
    for (std::size_t k = 0; k * piece_size < n; ++k) {
        double p[256];
        for (int b = 0; b < 256; ++b)
            p[b] = 0.5 * (counts[k][b] + 0.5) / (static_cast<double>(samples[k]) + 128.0) +
                   0.5 * (static_cast<double>(total[b]) + 1.0) / (static_cast<double>(all) + 256.0);
        make_model(p, models.piece[k]);
    }
}

/// Scans the records that start in [from, to), all in the block at `block`,
/// each with its piece's model.
void scan_with_models(phase_scanner& phases, const std::uint8_t* at, std::uint64_t base,
                      std::uint64_t lo, std::uint64_t hi, std::uint64_t from, std::uint64_t to,
                      std::uint64_t block, const block_models& models) {
    for (std::size_t k = 0; k < pieces_a_block; ++k) {
        const std::uint64_t piece = block + k * piece_size;
        const std::uint64_t begin = std::max(from, piece), end = std::min(to, piece + piece_size);
        if (begin < end) phases.scan(at, base, lo, hi, begin, end, models.piece[k]);
    }
}

}  // namespace vm_scan_detail
