#include "scan_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/quoted_name.h"

namespace {

// The page: a strip of `strip_width` pixels for each input, after `left`.
constexpr double left = 70, strip_width = 1000, page_width = left + strip_width + 90;
constexpr double top = 60;  // the title and the legend
// Inside a block the strip starts at 22, the entropy band at 56 and the axis at 100, with its
// numbers at 117, so 140 leaves 23 pixels before the next input. A taller strip or band eats into
// that gap.
constexpr double runs_height = 28, entropy_height = 40, block_height = 140;

// The length of the character XML 1.0 may carry that starts at `at`: 1 for
// ASCII but control characters other than tab and line ends, 2 to 4 for a
// well-formed UTF-8 sequence (neither overlong nor a surrogate nor past
// U+10FFFF) but U+FFFE and U+FFFF; 0 for anything else.
std::size_t xml_char_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || c > 0xf4 || at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xc0) != 0x80) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second >= 0xa0) ||
        (c == 0xf0 && second < 0x90) || (c == 0xf4 && second >= 0x90))
        return 0;
    if (c == 0xef && second == 0xbf && static_cast<unsigned char>(text[at + 2]) >= 0xbe)
        return 0;  // U+FFFE, U+FFFF
    return length;
}

void append_byte_escape(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
}

// Text as XML character data: markup escaped, and what XML 1.0 cannot
// carry (control characters, bytes that are not well-formed UTF-8, U+FFFE,
// U+FFFF) as visible escapes of its bytes, \xNN.
std::string xml_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = xml_char_length(text, i);
        const char c = text[i];
        if (length == 0 || c == '\t' || c == '\n' || c == '\r') {
            append_byte_escape(out, static_cast<unsigned char>(c));
            ++i;
        } else if (c == '&') {
            out += "&amp;", ++i;
        } else if (c == '<') {
            out += "&lt;", ++i;
        } else if (c == '>') {
            out += "&gt;", ++i;
        } else if (c == '"') {
            out += "&quot;", ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// An input as the map names it: as messages do (input_name), unless it
// holds what XML cannot carry; then quoted as a shell reads it back, with
// those bytes as \xNN, so that the name is still exactly the file's:
// $'a\xff.bin'.
std::string map_name(std::string_view input) {
    std::size_t length = 1;
    for (std::size_t i = 0; length != 0 && i < input.size(); i += length)
        length = xml_char_length(input, i);
    if (length != 0) return input_name(input);
    std::string quoted = "$'";
    for (std::size_t i = 0; i < input.size();) {
        const std::size_t length = xml_char_length(input, i);
        const auto b = static_cast<unsigned char>(input[i]);
        if (b == '\n')
            quoted += "\\n";
        else if (b == '\t')
            quoted += "\\t";
        else if (b == '\r')
            quoted += "\\r";
        else if (b == '\\' || b == '\'')
            quoted += '\\', quoted += static_cast<char>(b);
        else if (length == 0 || b == 0x7f)
            append_byte_escape(quoted, b);
        else
            quoted.append(input.substr(i, length)), i += length - 1;
        ++i;
    }
    return quoted + "'";
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 5)
        value /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// A run's colour: light for a score at the threshold, dark for the best,
// on a logarithmic scale (scores span orders of magnitude).
std::string shade(double score, double low, double high) {
    double t = 1;
    // The test high > low keeps log(1) = 0 out of the divisor. With low 56 and high 224, a score
    // of 112 gives t = log 2 / log 4 = 0.5 and the colour #cb6a4f.
    if (high > low && score > low) t = std::log(score / low) / std::log(high / low);
    if (score <= low) t = 0;
    t = std::clamp(t, 0.0, 1.0);
    const auto mix = [t](int a, int b) { return static_cast<int>(a + (b - a) * t + 0.5); };
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", mix(0xfd, 0x99), mix(0xd4, 0x00),
                  mix(0x9e, 0x00));
    return text;
}

// A tick every power of two that gives at most eight steps.
std::uint64_t tick_step(std::uint64_t size) {
    std::uint64_t step = 1;
    // For 1000000 bytes the step stops at 131072, where the whole quotient is 7. The quotient also
    // ends the loop for the largest size, at 2^61, before the bound that keeps the shift from
    // overflowing.
    while (step < (UINT64_C(1) << 62) && size / step > 8)
        step <<= 1;
    return step;
}

// An ELF input's sections behind its runs, in turns of two shades, each
// named where it is wide enough for its name and, in its title, always.
template <typename X>
void draw_sections(std::string& svg, const map_input& input, const X& x_of, double strip_y) {
    bool odd = false;
    for (const map_section& section : input.sections) {
        const double x = x_of(section.begin);
        const double width = std::max(1.0, x_of(section.end) - x);
        const std::string name = xml_text(section.name);
        svg += "<rect class=\"section" + std::string(odd ? " odd" : "") + "\" x=\"" + number(x) +
               "\" y=\"" + number(strip_y) + "\" width=\"" + number(width) + "\" height=\"" +
               number(runs_height) + "\"><title>" + name + ": " + hex(section.begin) + " to " +
               hex(section.end) + "</title></rect>\n";
        if (width >= 7.0 * static_cast<double>(section.name.size()) + 4)
            svg += "<text class=\"section-name\" x=\"" + number(x + 2) + "\" y=\"" +
                   number(strip_y + runs_height - 3) + "\">" + name + "</text>\n";
        odd = !odd;
    }
}

void draw_input(std::string& svg, const map_input& input, double y, double low, double high) {
    const double size = input.size > 0 ? static_cast<double>(input.size) : 1;
    const auto x_of = [&](std::uint64_t offset) {
        return left + strip_width * static_cast<double>(offset) / size;
    };
    std::string title = xml_text(map_name(input.name)) + " \xe2\x80\x94 " + size_text(input.size) +
                        ", " + std::to_string(input.runs.size()) +
                        (input.runs.size() == 1 ? " run" : " runs");
    if (!input.problem.empty()) title += " (" + xml_text(input.problem) + ")";
    svg += "<g class=\"input\">\n<text class=\"name\" x=\"" + number(left) + "\" y=\"" +
           number(y + 14) + "\">" + title + "</text>\n";
    const double strip_y = y + 22;
    svg += "<text class=\"label\" x=\"" + number(left - 6) + "\" y=\"" +
           number(strip_y + runs_height / 2 + 4) + "\" text-anchor=\"end\">runs</text>\n";
    svg += "<rect class=\"strip\" x=\"" + number(left) + "\" y=\"" + number(strip_y) +
           "\" width=\"" + number(strip_width) + "\" height=\"" + number(runs_height) + "\"/>\n";
    draw_sections(svg, input, x_of, strip_y);
    for (const map_run& run : input.runs) {
        const double x = x_of(run.offset);
        const double width =
            std::max(1.0, x_of(run.offset + run.records * 32) - x);  // a pixel at least
        svg += "<rect class=\"run\" x=\"" + number(x) + "\" y=\"" + number(strip_y) +
               "\" width=\"" + number(width) + "\" height=\"" + number(runs_height) + "\" fill=\"" +
               shade(run.score, low, high) + "\"><title>" + hex(run.offset) + ": " +
               std::to_string(run.records) + " records, score " + number(run.score) +
               "</title></rect>\n";
    }
    // The entropy band: 0 at its foot, 8 bits per byte at its head.
    const double band_y = strip_y + runs_height + 6;
    svg += "<text class=\"label\" x=\"" + number(left - 6) + "\" y=\"" +
           number(band_y + entropy_height / 2 + 4) + "\" text-anchor=\"end\">entropy</text>\n";
    svg += "<rect class=\"band\" x=\"" + number(left) + "\" y=\"" + number(band_y) + "\" width=\"" +
           number(strip_width) + "\" height=\"" + number(entropy_height) + "\"/>\n";
    if (!input.entropy.empty()) {
        // At most a point a pixel: the samples of a column averaged.
        std::string points;
        const auto foot = band_y + entropy_height;
        std::size_t i = 0;
        while (i < input.entropy.size()) {
            const int column = static_cast<int>(x_of(input.entropy[i].first));
            double sum = 0;
            std::size_t n = 0;
            const std::uint64_t from = input.entropy[i].first;
            while (i < input.entropy.size() &&
                   static_cast<int>(x_of(input.entropy[i].first)) == column) {
                sum += input.entropy[i].second;
                ++n, ++i;
            }
            const std::uint64_t to = i < input.entropy.size()
                                         ? input.entropy[i].first
                                         : std::max<std::uint64_t>(input.size, from + 1);
            const double h = sum / static_cast<double>(n) / 8 * entropy_height;
            points += number(x_of(from)) + "," + number(foot - h) + " " + number(x_of(to)) + "," +
                      number(foot - h) + " ";
        }
        svg += "<polyline class=\"entropy\" points=\"" + points + "\"/>\n";
    }
    svg += "<text class=\"tick\" x=\"" + number(left + strip_width + 4) + "\" y=\"" +
           number(band_y + 9) + "\">8</text>\n<text class=\"tick\" x=\"" +
           number(left + strip_width + 4) + "\" y=\"" + number(band_y + entropy_height) +
           "\">0 bits/byte</text>\n";
    // The scale: offsets in hex, as vm_scan reports them.
    const double axis_y = band_y + entropy_height + 4;
    const std::uint64_t step = tick_step(input.size);
    for (std::uint64_t at = 0;; at += step) {
        const double x = x_of(at);
        svg += "<line class=\"axis\" x1=\"" + number(x) + "\" y1=\"" + number(axis_y) + "\" x2=\"" +
               number(x) + "\" y2=\"" + number(axis_y + 5) + "\"/>\n";
        svg += "<text class=\"tick\" x=\"" + number(x) + "\" y=\"" + number(axis_y + 17) +
               "\" text-anchor=\"middle\">" + hex(at) + "</text>\n";
        if (input.size - at <= step || at > input.size) break;
    }
    svg += "</g>\n";
}

}  // namespace

// Shannon entropy of the byte counts: two values equally often give 1 bit, all 256 equally often
// give 8. Counts of zero are skipped because 0 * log2(0) is not a number in floating point.
float byte_entropy(const unsigned char* bytes, std::size_t length) {
    if (length == 0) return 0;
    std::uint64_t counts[256] = {};
    for (std::size_t i = 0; i < length; ++i)
        ++counts[bytes[i]];
    double bits = 0;
    for (const std::uint64_t c : counts)
        if (c != 0) {
            const double p = static_cast<double>(c) / static_cast<double>(length);
            bits -= p * std::log2(p);
        }
    return static_cast<float>(bits);
}

// Cuts the stream at multiples of map_block whatever the sizes of the pieces: 100000 bytes at once
// close one block of 65536 and leave 34464 in counts_. held_ is below map_block on entry, so each
// pass takes at least one byte.
void stream_entropy::add(const unsigned char* bytes, std::size_t length) {
    while (length > 0) {
        const std::size_t n = std::min(length, map_block - held_);
        for (std::size_t i = 0; i < n; ++i)
            ++counts_[bytes[i]];
        held_ += n, bytes += n, length -= n;
        if (held_ == map_block) close_block();
    }
}

// Needs held_ above zero, as it divides by it. Dividing by held_ rather than map_block makes a
// short last block count right. The sample takes at_ before it moves on, so it carries the block's
// first offset.
void stream_entropy::close_block() {
    double bits = 0;
    for (std::uint64_t& c : counts_) {
        if (c != 0) {
            const double p = static_cast<double>(c) / static_cast<double>(held_);
            bits -= p * std::log2(p);
        }
        c = 0;
    }
    samples_.emplace_back(at_, static_cast<float>(bits));
    at_ += held_;
    held_ = 0;
}

// Ends the stream: samples_ is moved out, so call it once, after the last add. A stream of exact
// whole blocks adds no empty sample.
std::vector<std::pair<std::uint64_t, float>> stream_entropy::finish() {
    if (held_ > 0) close_block();
    return std::move(samples_);
}

std::string map_svg(const std::vector<map_input>& inputs, double threshold) {
    const double low = std::max(threshold, 1.0);
    double high = low;
    for (const map_input& input : inputs)
        for (const map_run& run : input.runs)
            high = std::max(high, run.score);
    const double height = top + block_height * static_cast<double>(inputs.size()) + 10;
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        number(page_width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " +
        number(page_width) + " " + number(height) + "\">\n";
    svg +=
        "<title>vm_scan map</title>\n"
        "<style>\n"
        "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
        ".name { font-size: 13px; font-weight: bold; }\n"
        ".label, .tick { font-size: 11px; fill: #555; }\n"
        ".strip { fill: #f2f2f2; stroke: #888; stroke-width: 0.5; }\n"
        ".band { fill: #f8f8ff; stroke: #888; stroke-width: 0.5; }\n"
        ".entropy { fill: none; stroke: #3060c0; stroke-width: 1; }\n"
        ".axis { stroke: #888; stroke-width: 0.5; }\n"
        ".section { fill: #e4ecf4; stroke: #b0c0d0; stroke-width: 0.5; }\n"
        ".section.odd { fill: #eef4e4; }\n"
        ".section-name { font-size: 9px; fill: #607080; }\n"
        "</style>\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text class=\"name\" x=\"" + number(left) + "\" y=\"20\">VM code found by vm_scan (" +
           std::to_string(inputs.size()) + (inputs.size() == 1 ? " input" : " inputs") +
           ")</text>\n";
    // The legend: the shades from the threshold to the best score.
    svg += "<text class=\"label\" x=\"" + number(left) + "\" y=\"42\">score in bits:</text>\n";
    for (int i = 0; i < 5; ++i) {
        const double score = low * std::pow(high / low, i / 4.0);
        const double x = left + 90 + i * 80;
        svg += "<rect x=\"" + number(x) + "\" y=\"31\" width=\"14\" height=\"14\" fill=\"" +
               shade(score, low, high) + "\"/>\n<text class=\"label\" x=\"" + number(x + 18) +
               "\" y=\"42\">" + number(score) + "</text>\n";
    }
    for (std::size_t i = 0; i < inputs.size(); ++i)
        draw_input(svg, inputs[i], top + block_height * static_cast<double>(i), low, high);
    svg += "</svg>\n";
    return svg;
}
