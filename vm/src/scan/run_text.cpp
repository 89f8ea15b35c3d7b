// A run as vm_scan reports it, for every program and language that shows
// runs: the one place where its numbers are rounded.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <vm_listing/vm_listing.h>

#include "text/json_string.h"

namespace {

// Bytes into a sized buffer by snprintf's rules, counting all of them.
struct sized_out {
    char* out;
    std::size_t size;
    std::size_t length = 0;

    void put(const char* text, std::size_t n) {
        if (length + 1 < size) {
            const std::size_t room = size - 1 - length;
            std::memcpy(out + length, text, n < room ? n : room);
        }
        length += n;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    std::size_t end() {
        if (size > 0) out[length < size ? length : size - 1] = '\0';
        return length;
    }
};

}  // namespace

extern "C" size_t vm_listing_format_run(const vm_listing_scan_run* run, const char* file,
                                        size_t file_length, int form, char* out, size_t size) {
    sized_out to{out, size};
    char numbers[192];
    // A run of no records comes from no scan; its shares are 0, not a fault.
    const unsigned long long records = run->records;
    if (form == VM_LISTING_RUN_JSON) {
        to.put("{");
        if (file != nullptr) {
            to.put("\"file\":\"");
            vm_json::each_json_piece(file, file_length,
                                     [&](const char* piece, std::size_t n) { to.put(piece, n); });
            to.put("\",");
        }
        std::snprintf(
            numbers, sizeof numbers,
            "\"offset\":%llu,\"records\":%llu,\"native_records\":%llu,"
            "\"score\":%.1f,\"native_share\":%.2f}",
            run->offset, records, run->native_records, run->score,
            records == 0 ? 0.0
                         : static_cast<double>(run->native_records) / static_cast<double>(records));
    } else {
        const unsigned long long share =
            records == 0 ? 0 : (run->native_records * 100 + records / 2) / records;
        std::snprintf(numbers, sizeof numbers, "0x%08llx  %llu records  score %.1f  %llu%% native",
                      run->offset, records, run->score, share);
    }
    to.put(numbers);
    return to.end();
}
