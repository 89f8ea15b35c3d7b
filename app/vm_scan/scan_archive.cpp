#include "scan_archive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "unpack_libraries.h"

namespace {

// The libraries' functions are called through the table loaded for the
// first input unpacked, by their own names.
const unpack_libraries* api = nullptr;
#define VM_SCAN_UNPACK_CALL(name)                                \
    const auto name = [](auto&&... args) {                       \
        return api->name(std::forward<decltype(args)>(args)...); \
    };
VM_SCAN_UNPACK_FUNCTIONS(VM_SCAN_UNPACK_CALL)
#undef VM_SCAN_UNPACK_CALL

constexpr std::size_t block_size = 1 << 16;

// What every level of one input's walk shares.
struct walk {
    int fd;
    bool sized;
    const unpack_limits& limits;
    const std::function<bool(const std::string&, unpacked_stream&)>& member;
    const std::function<void(const std::string&, const std::string&)>& member_failed;
    // The bytes read of the input, each counted once however often a seek
    // reads it again (a zip's members may share their bytes), and the
    // bytes unpacked at every level.
    std::uint64_t in = 0, out = 0, at = 0;
    bool bomb = false, failed = false, stopped = false;

    // Counts `n` bytes unpacked; false once they pass the limit.
    bool unpacked(std::uint64_t n) {
        out += n;
        if (out > limits.allowance && (out - limits.allowance) / limits.ratio > in) bomb = true;
        return !bomb;
    }
    std::string bomb_why() const {
        char why[200];
        std::snprintf(why, sizeof why,
                      "refused: unpacks to more than %llu times the bytes read of the input, "
                      "past %llu MiB (a decompression bomb?)",
                      static_cast<unsigned long long>(limits.ratio),
                      static_cast<unsigned long long>(limits.allowance >> 20));
        return why;
    }
};

// Where an archive's bytes come from: the input (parent null) or the
// member being read of the archive `parent`. An xz stream is unpacked here,
// on threads, where libarchive's own decoder would take one (xz -T0's
// speed, five times its on this machine's files).
struct source {
    walk& w;
    struct archive* parent;
    bool parent_failed = false;  // a read of the parent failed, and made it fail
    std::vector<char> buffer = std::vector<char>(block_size);
    bool sniffed = false, xz = false, xz_end = false, raw_end = false;
    la_ssize_t sniffed_bytes = -1;  // sniffed before libarchive read, and not handed yet
    lzma_stream lzma = LZMA_STREAM_INIT;
    std::vector<char> packed = std::vector<char>(block_size);
    source(walk& w_, struct archive* parent_) : w(w_), parent(parent_) {}
    source(const source&) = delete;
    ~source() { lzma_end(&lzma); }
};

// Up to `want` bytes of the source as they lie: -1 when that failed (told to `a`).
la_ssize_t read_raw(struct archive* a, source& s, char* to, std::size_t want) {
    if (s.parent == nullptr) {
        for (;;) {
            const ssize_t n = ::read(s.w.fd, to, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                archive_set_error(a, errno, "%s", std::strerror(errno));
                return -1;
            }
            s.w.at += static_cast<std::uint64_t>(n);
            s.w.in = std::max(s.w.in, s.w.at);
            return n;
        }
    }
    const la_ssize_t n = archive_read_data(s.parent, to, want);
    if (n < 0) {
        s.parent_failed = true;
        const char* why = archive_error_string(s.parent);
        archive_set_error(a, EIO, "%s", why != nullptr ? why : "cannot read");
        return -1;
    }
    if (!s.w.unpacked(static_cast<std::uint64_t>(n))) {
        s.parent_failed = true;
        archive_set_error(a, EFBIG, "%s", s.w.bomb_why().c_str());
        return -1;
    }
    return n;
}

constexpr unsigned char xz_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};

// The first bytes of the source, at least the xz magic's length when it
// has them; an xz stream's decoder started when they are its magic.
la_ssize_t sniff(struct archive* a, source& s) {
    std::size_t have = 0;
    while (have < sizeof xz_magic) {
        const la_ssize_t n = read_raw(a, s, s.packed.data() + have, s.packed.size() - have);
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    s.sniffed = true;
    if (have < sizeof xz_magic || std::memcmp(s.packed.data(), xz_magic, sizeof xz_magic) != 0) {
        std::memcpy(s.buffer.data(), s.packed.data(), have);
        return static_cast<la_ssize_t>(have);
    }
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::min<std::uint32_t>(std::max<std::uint32_t>(lzma_cputhreads(), 1), 16);
    // Threads only within 1 GiB (or a quarter of the memory); past it one,
    // as xz does.
    mt.memlimit_threading = std::clamp<std::uint64_t>(lzma_physmem() / 4, std::uint64_t{64} << 20,
                                                      std::uint64_t{1} << 30);
    mt.memlimit_stop = UINT64_MAX;
    if (lzma_stream_decoder_mt(&s.lzma, &mt) != LZMA_OK) {
        archive_set_error(a, ENOMEM, "%s", std::strerror(ENOMEM));
        return -1;
    }
    s.xz = true;
    s.lzma.next_in = reinterpret_cast<const std::uint8_t*>(s.packed.data());
    s.lzma.avail_in = have;
    return 0;  // nothing unpacked yet
}

la_ssize_t read_block(struct archive* a, void* client, const void** block) {
    auto& s = *static_cast<source*>(client);
    *block = s.buffer.data();
    if (!s.sniffed) {
        const la_ssize_t n = sniff(a, s);
        if (!s.xz) return n;
    }
    if (s.sniffed_bytes >= 0) {
        // Sniffed before libarchive read: its bytes are in the buffer.
        const la_ssize_t n = s.sniffed_bytes;
        s.sniffed_bytes = -1;
        if (!s.xz) return n;
    }
    if (!s.xz) return read_raw(a, s, s.buffer.data(), s.buffer.size());
    s.lzma.next_out = reinterpret_cast<std::uint8_t*>(s.buffer.data());
    s.lzma.avail_out = s.buffer.size();
    while (s.lzma.avail_out == s.buffer.size() && !s.xz_end) {
        if (s.lzma.avail_in == 0 && !s.raw_end) {
            const la_ssize_t n = read_raw(a, s, s.packed.data(), s.packed.size());
            if (n < 0) return -1;
            s.raw_end = n == 0;
            s.lzma.next_in = reinterpret_cast<const std::uint8_t*>(s.packed.data());
            s.lzma.avail_in = static_cast<std::size_t>(n);
        }
        const lzma_ret r = lzma_code(&s.lzma, s.raw_end ? LZMA_FINISH : LZMA_RUN);
        if (r == LZMA_STREAM_END) {
            s.xz_end = true;
        } else if (r != LZMA_OK) {
            archive_set_error(a, EIO, "xz: %s",
                              r == LZMA_MEM_ERROR    ? std::strerror(ENOMEM)
                              : r == LZMA_BUF_ERROR  ? "truncated input"
                              : r == LZMA_DATA_ERROR ? "corrupt data"
                                                     : "cannot unpack");
            return -1;
        }
    }
    const std::size_t n = s.buffer.size() - s.lzma.avail_out;
    if (!s.w.unpacked(n)) {
        archive_set_error(a, EFBIG, "%s", s.w.bomb_why().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

la_int64_t seek_input(struct archive*, void* client, la_int64_t offset, int whence) {
    auto& s = *static_cast<source*>(client);
    const off_t at = ::lseek(s.w.fd, static_cast<off_t>(offset), whence);
    if (at >= 0) s.w.at = static_cast<std::uint64_t>(at);
    return at;
}

// The data of the entry just read of `a`, as a plain stream.
class entry_stream final : public unpacked_stream {
  public:
    entry_stream(walk& w, struct archive* a) : w_(w), a_(a) {}
    ssize_t read_some(void* to, std::size_t want) override {
        const la_ssize_t n = archive_read_data(a_, to, want);
        if (n < 0) {
            status_ = static_cast<int>(n);
            const char* why = archive_error_string(a_);
            why_ = why != nullptr ? why : "cannot read";
            errno = EIO;
            return -1;
        }
        if (!w_.unpacked(static_cast<std::uint64_t>(n))) {
            status_ = ARCHIVE_FATAL;
            why_ = w_.bomb_why();
            errno = EFBIG;
            return -1;
        }
        return n;
    }
    std::string why() const override { return why_; }
    int status() const { return status_; }

  private:
    walk& w_;
    struct archive* a_;
    int status_ = ARCHIVE_OK;
    std::string why_;
};

struct archive_closer {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::unique_ptr<struct archive, archive_closer> new_reader() {
    std::unique_ptr<struct archive, archive_closer> a(archive_read_new());
    if (!a) throw std::bad_alloc();
    // The compressions asked for, built in (never an outside program), each
    // known by its magic number: not lzma's old format, which has none and
    // which libarchive takes ar's symbol tables for.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_format_cpio(a.get());
    archive_read_support_format_ar(a.get());
    archive_read_support_format_empty(a.get());
    // Last: what no other format takes, a compressed stream's bytes or plain bytes.
    archive_read_support_format_raw(a.get());
    return a;
}

// A member's name in its path: as the archive has it, less "./" and "/" before.
std::string member_name(struct archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    std::string_view n = name != nullptr ? name : "?";
    for (;;) {
        if (n.starts_with("./"))
            n.remove_prefix(2);
        else if (n.starts_with("/"))
            n.remove_prefix(1);
        else
            break;
    }
    // ar's symbol table is "/": named so.
    return std::string(n.empty() ? std::string_view(name != nullptr && *name ? name : "?") : n);
}

enum class level_end {
    done,           // read to its end, or as far as it could be (told)
    stop,           // the walk ends: member said so, or a bomb
    parent_failed,  // a read of the parent failed, told here
};

// Walks one archive level reading `s` (the input, or a member of an
// archive), its path `path`, at `depth` (1 for the input).
level_end walk_level(walk& w, source& s, const std::string& path, unsigned depth, bool& container) {
    auto a = new_reader();
    if (s.parent == nullptr && w.sized) {
        // Sniffed first: libarchive may seek in a file (to a zip's end), which
        // in the bytes unpacked of an xz stream it cannot.
        s.sniffed_bytes = sniff(a.get(), s);
        if (s.sniffed_bytes < 0) {
            const char* why = archive_error_string(a.get());
            w.failed = true;
            w.member_failed(path, why != nullptr ? why : "cannot read");
            return level_end::done;
        }
        if (!s.xz) archive_read_set_seek_callback(a.get(), seek_input);
    }
    auto failed = [&](const std::string& subject) {
        w.failed = true;
        const char* why = archive_error_string(a.get());
        w.member_failed(subject, w.bomb ? w.bomb_why() : why != nullptr ? why : "cannot read");
        if (w.bomb) return level_end::stop;
        return s.parent_failed ? level_end::parent_failed : level_end::done;
    };
    if (archive_read_open2(a.get(), &s, nullptr, read_block, nullptr, nullptr) != ARCHIVE_OK)
        return failed(path);
    for (bool first = true;; first = false) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return level_end::done;
        if (r == ARCHIVE_FATAL) return failed(path);
        if (r == ARCHIVE_FAILED || r == ARCHIVE_RETRY) {
            // This member is lost; the archive goes on.
            failed(path + '!' + member_name(entry));
            continue;
        }
        const bool raw = archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
        if (first)
            container = s.xz || !raw || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE;
        if (first && !container && s.parent == nullptr && w.sized) return level_end::done;
        // A directory, a link: no bytes of its own. binutils' ar writes no
        // file type at all.
        const auto type = archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != 0) || archive_entry_hardlink(entry) != nullptr) continue;
        const std::string name = raw ? path : path + '!' + member_name(entry);
        level_end end = level_end::done;
        if (!raw && depth < w.limits.depth) {
            source member{w, a.get()};
            bool inner = false;
            end = walk_level(w, member, name, depth + 1, inner);
            if (end == level_end::parent_failed)
                return s.parent_failed ? level_end::parent_failed : level_end::done;
        } else {
            entry_stream stream(w, a.get());
            stream.plain = !container && s.parent == nullptr;
            if (!w.member(name, stream)) {
                w.stopped = !w.bomb;
                return level_end::stop;
            }
            if (stream.status() != ARCHIVE_OK) {
                w.failed = true;
                if (w.bomb) return level_end::stop;
                if (s.parent_failed) return level_end::parent_failed;
                if (stream.status() == ARCHIVE_FATAL) return level_end::done;
            }
        }
        if (end == level_end::stop || w.bomb) return level_end::stop;
    }
}

}  // namespace

unpack_end unpack_input(
    int fd, bool sized, const std::string& name, const unpack_limits& limits,
    const std::function<bool(const std::string& path, unpacked_stream& stream)>& member,
    const std::function<void(const std::string& subject, const std::string& why)>& member_failed) {
    unpack_end end;
    std::string why;
    api = load_unpack_libraries(why);
    if (api == nullptr) {  // told, and not scanned: it may be what -z was asked for
        member_failed(name, "cannot unpack: " + why);
        end.container = end.failed = true;
        return end;
    }
    walk w{fd, sized, limits, member, member_failed};
    source s{w, nullptr};
    walk_level(w, s, name, 1, end.container);
    end.failed = w.failed;
    end.stopped = w.stopped;
    return end;
}
