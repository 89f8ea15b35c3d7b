// The scanner on VM code lifted from real 32-bit x86 in every dialect of the
// record format, planted in real hosts: Debian's i386 libraries (C, C++ and
// hand-written assembly, bench/fetch_i386_code.sh) and compiler output at
// every optimisation level (bench/compile_i386_code.sh), planted in x86-64
// .so files, i386 libraries, a gcore of a process at work and random bytes
// (bench/real_hosts.sh). A run is found whole when one run reported holds
// it, both bounds within 2 records and none of its records outside; runs
// are planted anywhere in the code, from a function's first record and up
// to the end of a function's exit, with 0, 10, 30 and 70% of their records
// silent operations besides. Then false runs per 100 MB on real files with
// nothing planted, class by class. A missing input skips its rows.
//
//   scan_lifted I386_DIR HOSTS_DIR [COMPILED_DIR [RUNS [THRESHOLD]]]
//
// RUNS is the runs of one length a cell (a code kind, dialect, host and
// silent share) holds, a third at each anchor (default 30). With
// PLANTED_ONLY set, the hosts with nothing planted are left out; SQLite
// databases are looked for in SQLITE_DIR (default /var/lib).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vm_listing/scan.h>
#include "decoders/instruction_decoder.h"
#include "lifted_code.h"
#include "scan_corpus.h"

namespace {

namespace fs = std::filesystem;
using scan_corpus::bytes;

// Measures the scanner in two passes that share one set of options. The first lifts the i386
// functions into records once per dialect, plants runs of three length classes in fresh hosts, and
// scores what the scan finds. The second scans real files with nothing planted, so whatever it
// finds is a false run. The decoder is needed for both the lifting and the native check, so main
// stops early without one. This pointer does not own it.
const instruction_decoder* decoder = nullptr;

bytes read_file(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size < limit) limit = static_cast<std::size_t>(size);
    std::ifstream in(path, std::ios::binary);
    bytes b(limit);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(limit));
    b.resize(static_cast<std::size_t>(in.gcount()));
    return b;
}

bool has_suffix(const std::string& name, const std::string& s) {
    return (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) ||
           name.find(s + ".") != std::string::npos;
}

// The regular files under `dirs` whose names end in one of `suffixes` (any,
// when empty) or that begin with `magic`, in a fixed order, up to `limit` bytes.
bytes files_under(const std::vector<std::string>& dirs, const std::vector<std::string>& suffixes,
                  const std::string& magic, std::size_t limit) {
    bytes out;
    for (const fs::path& path : scan_corpus::regular_files(dirs)) {
        if (out.size() >= limit) break;
        const std::string name = path.filename().string();
        bool wanted = suffixes.empty() && magic.empty();
        for (const std::string& s : suffixes)
            wanted = wanted || has_suffix(name, s);
        if (!magic.empty() && !wanted) {
            const bytes head = read_file(path, magic.size());
            wanted = head.size() == magic.size() &&
                     std::memcmp(head.data(), magic.data(), magic.size()) == 0;
        }
        if (!wanted) continue;
        const bytes b = read_file(path, limit - out.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

struct count {
    std::size_t runs = 0, whole = 0, two_pieces = 0;
    void add(const scan_corpus::holding& h) {
        ++runs;
        whole += h.whole;
        two_pieces += h.pieces >= 1 && h.pieces <= 2;
    }
    count& operator+=(const count& o) {
        runs += o.runs, whole += o.whole, two_pieces += o.two_pieces;
        return *this;
    }
    double share() const { return runs == 0 ? 0 : 100.0 * whole / runs; }
    double pieces_share() const { return runs == 0 ? 0 : 100.0 * two_pieces / runs; }
};

const struct {
    const char* name;
    std::size_t min, max;
} lengths[] = {{"8-15", 8, 15}, {"16-63", 16, 63}, {"64-1000", 64, 1000}};
constexpr int length_count = 3;
const double silent_shares[] = {0, 0.1, 0.3, 0.7};
constexpr int silent_count = 4;
const char* const anchors[] = {"anywhere", "from an entry", "to an exit"};
constexpr int anchor_count = 3;

struct host {
    std::string name;
    bytes data;
};

// Every figure of one code kind, dialect and host, by length, silent share and anchor.
struct cell {
    count by[length_count][silent_count][anchor_count];
    std::size_t false_runs = 0, host_bytes = 0;
};

void print_row(const char* name, const count (&c)[length_count], const double worst[length_count],
               const char* extra = "") {
    std::printf("%-44s", name);
    for (int l = 0; l < length_count; ++l)
        std::printf(" %6.1f%% (%5.1f)", c[l].share(), worst[l]);
    std::printf(" %s\n", extra);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: scan_lifted I386_DIR HOSTS_DIR [COMPILED_DIR [RUNS [THRESHOLD]]]\n");
        return 2;
    }
    const std::string i386 = argv[1], hosts_dir = argv[2];
    const std::string compiled = argc > 3 ? argv[3] : "";
    const std::size_t runs = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 30;
    const decoder_load load = load_x86_decoder(x86_syntax::intel);
    decoder = load.decoder.get();
    if (decoder == nullptr) {
        std::printf("no x86 decoder (Zydis): nothing to lift\n");
        return 0;
    }
    vm_scan_options options;
    options.native_check = vm_listing_x86_check;
    if (argc > 5) options.min_score = std::strtod(argv[5], nullptr);
    std::printf("threshold %.0f bits, runs of %zu records or more\n", options.min_score,
                options.min_records);

    struct code_kind {
        std::string name;
        std::vector<bytes> functions;
    };
    std::vector<code_kind> kinds;
    kinds.push_back({"i386 libraries (C, C++, assembly)",
                     lifted_code::functions_in({i386}, std::size_t{24} << 20)});
    for (const char* level : {"O0", "O1", "O2", "O3", "Os"})
        if (!compiled.empty() && fs::is_directory(compiled + "/" + level))
            kinds.push_back({std::string("gcc/g++ -m32 -") + level,
                             lifted_code::functions_in({compiled + "/" + level}, 24 << 20)});
    std::erase_if(kinds, [](const code_kind& k) {
        if (k.functions.empty()) std::printf("skipped: %s: no functions\n", k.name.c_str());
        return k.functions.empty();
    });
    if (kinds.empty()) return 0;
    for (const code_kind& k : kinds) {
        std::size_t n = 0;
        for (const bytes& f : k.functions)
            n += f.size();
        std::printf("%-44s %6zu functions, %5.1f MB of code\n", k.name.c_str(), k.functions.size(),
                    n / 1e6);
    }

    std::vector<host> hosts;
    for (const char* name : {"so", "i386", "core", "random"}) {
        bytes b = read_file(fs::path(hosts_dir) / name, std::size_t{256} << 20);
        if (b.size() < (std::size_t{16} << 20)) {
            std::printf("skipped host %s: not in %s\n", name, hosts_dir.c_str());
            continue;
        }
        hosts.push_back({name, std::move(b)});
    }
    if (hosts.empty()) return 0;

    const auto& dialects = lifted_code::every_dialect();
    const std::size_t tasks = kinds.size() * dialects.size();
    std::vector<std::vector<cell>> cells(tasks, std::vector<cell>(hosts.size()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t t; (t = next++) < tasks;) {
            const code_kind& kind = kinds[t / dialects.size()];
            const lifted_code::dialect& d = dialects[t % dialects.size()];
            std::mt19937_64 random(23 + t);
            for (int s = 0; s < silent_count; ++s) {
                lifted_code::lifter lift(*decoder, d, 17 + t, silent_shares[s]);
                const bytes code = lift.lift(kind.functions, 300000);
                for (std::size_t h = 0; h < hosts.size(); ++h) {
                    for (int l = 0; l < length_count; ++l) {
                        const std::size_t size = runs * (lengths[l].max + 64) * 32 * 4;
                        const bytes& whole_host = hosts[h].data;
                        const std::size_t room =
                            whole_host.size() > size ? whole_host.size() - size : 0;
                        const std::size_t from = room == 0 ? 0 : random() % room / 32 * 32;
                        bytes host(whole_host.begin() + static_cast<std::ptrdiff_t>(from),
                                   whole_host.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            whole_host.size(), from + size)));
                        std::vector<scan_corpus::planted> truth[anchor_count];
                        const std::size_t third = host.size() / anchor_count;
                        for (int a = 0; a < anchor_count; ++a) {
                            // Each anchor its own third of the host.
                            bytes part(host.begin() + static_cast<std::ptrdiff_t>(a * third),
                                       host.begin() + static_cast<std::ptrdiff_t>((a + 1) * third));
                            const auto where = static_cast<lifted_code::anchor>(a);
                            truth[a] = lifted_code::plant(part, code, random, runs / anchor_count,
                                                          lengths[l].min, lengths[l].max, where,
                                                          where == lifted_code::anchor::at_entry
                                                              ? lift.entries()
                                                              : lift.exits());
                            std::copy(part.begin(), part.end(),
                                      host.begin() + static_cast<std::ptrdiff_t>(a * third));
                            for (auto& p : truth[a])
                                p.offset += a * third;
                        }
                        std::vector<vm_scan_run> found = vm_scan(host.data(), host.size(), options);
                        std::sort(found.begin(), found.end(),
                                  [](const vm_scan_run& x, const vm_scan_run& y) {
                                      return x.offset < y.offset;
                                  });
                        cell& c = cells[t][h];
                        std::vector<scan_corpus::planted> all;
                        for (int a = 0; a < anchor_count; ++a)
                            for (const auto& p : truth[a]) {
                                c.by[l][s][a].add(scan_corpus::held(p, found));
                                all.push_back(p);
                            }
                        if (s == 0) {
                            c.false_runs += scan_corpus::score(all, found).false_runs;
                            c.host_bytes += host.size();
                        }
                    }
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k)
        pool.emplace_back(work);
    for (std::thread& th : pool)
        th.join();

    // Runs with up to 30% silent operations, by what they are planted in and
    // with; the worst cell (code kind, dialect, host) in brackets.
    auto sum_cell = [](const cell& c, int l) {
        count n;
        for (int s = 0; s < 3; ++s)
            for (int a = 0; a < anchor_count; ++a)
                n += c.by[l][s][a];
        return n;
    };
    auto table = [&](const char* title, std::size_t rows, auto row_name, auto in_row) {
        std::printf("\n%-44s %15s %15s %15s\n", title, "8-15", "16-63", "64-1000");
        for (std::size_t r = 0; r < rows; ++r) {
            count total[length_count];
            double worst[length_count] = {100, 100, 100};
            for (std::size_t t = 0; t < tasks; ++t)
                for (std::size_t h = 0; h < hosts.size(); ++h) {
                    if (!in_row(r, t, h)) continue;
                    for (int l = 0; l < length_count; ++l) {
                        const count n = sum_cell(cells[t][h], l);
                        total[l] += n;
                        worst[l] = std::min(worst[l], n.share());
                    }
                }
            print_row(row_name(r).c_str(), total, worst);
        }
    };
    std::printf("\nfound whole, %% of runs with 0-30%% silent operations (worst cell)\n");
    table(
        "code kind", kinds.size(), [&](std::size_t r) { return kinds[r].name; },
        [&](std::size_t r, std::size_t t, std::size_t) { return t / dialects.size() == r; });
    table(
        "dialect", dialects.size(), [&](std::size_t r) { return std::string(dialects[r].name); },
        [&](std::size_t r, std::size_t t, std::size_t) { return t % dialects.size() == r; });
    table(
        "host", hosts.size(), [&](std::size_t r) { return hosts[r].name; },
        [&](std::size_t r, std::size_t, std::size_t h) { return h == r; });
    table(
        "every cell", 1, [](std::size_t) { return std::string("all"); },
        [](std::size_t, std::size_t, std::size_t) { return true; });

    std::printf("\n%-44s %15s %15s %15s\n", "by silent share and anchor", "8-15", "16-63",
                "64-1000");
    for (int s = 0; s < silent_count; ++s)
        for (int a = 0; a < anchor_count; ++a) {
            count total[length_count];
            for (const auto& task : cells)
                for (const cell& c : task)
                    for (int l = 0; l < length_count; ++l)
                        total[l] += c.by[l][s][a];
            char name[64];
            std::snprintf(name, sizeof name, "%2.0f%% silent, %s", silent_shares[s] * 100,
                          anchors[a]);
            std::printf("%-44s", name);
            for (int l = 0; l < length_count; ++l)
                std::printf(" %6.1f%%        ", total[l].share());
            if (s == silent_count - 1) {
                std::printf("  in <= 2 pieces:");
                for (int l = 0; l < length_count; ++l)
                    std::printf(" %5.1f%%", total[l].pieces_share());
            }
            std::printf("\n");
        }

    std::printf("\n%-44s %10s %8s %12s\n", "host, planted (runs near none)", "MB", "false",
                "false/100MB");
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        std::size_t f = 0, b = 0;
        for (const auto& task : cells)
            f += task[h].false_runs, b += task[h].host_bytes;
        std::printf("%-44s %10.1f %8zu %12.2f\n", hosts[h].name.c_str(), b / 1e6, f,
                    f * 1e8 / std::max<double>(1, static_cast<double>(b)));
    }

    if (std::getenv("PLANTED_ONLY") != nullptr) return 0;
    const char* sqlite = std::getenv("SQLITE_DIR");
    const std::string sqlite_dir = sqlite != nullptr ? sqlite : "/var/lib";
    std::printf("\n%-44s %10s %8s %12s %10s\n", "host, nothing planted", "MB", "runs",
                "false/100MB", "best score");
    const struct {
        const char* name;
        std::vector<std::string> dirs, suffixes;
        std::string magic;
    } plain[] = {
        {"x86-64 .so files", {hosts_dir + "/so"}, {}, ""},
        {"i386 libraries", {hosts_dir + "/i386"}, {}, ""},
        {"core dump of a process at work", {hosts_dir + "/core"}, {}, ""},
        {"gettext catalogs (.mo)", {"/usr/share/locale"}, {".mo"}, ""},
        {"Debian archives (.deb)", {i386 + "/debs", "/var/cache/apt/archives"}, {".deb"}, ""},
        {"Python byte code (.pyc)", {"/usr/lib/python3", "/usr/lib/python3.11"}, {".pyc"}, ""},
        {"SQLite databases", {sqlite_dir}, {}, "SQLite format 3"},
        {"/usr/share", {"/usr/share"}, {}, ""},
    };
    for (const auto& h : plain) {
        const bytes data = files_under(h.dirs, h.suffixes, h.magic, std::size_t{400} << 20);
        if (data.empty()) {
            std::printf("%-44s skipped: none here\n", h.name);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto found = vm_scan(data.data(), data.size(), options);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double best = 0;
        for (const vm_scan_run& r : found)
            best = std::max(best, r.score);
        const double mb = static_cast<double>(data.size()) / 1e6;
        std::printf("%-44s %10.1f %8zu %12.2f %10.1f   (%.2f GB/s one thread)\n", h.name, mb,
                    found.size(), static_cast<double>(found.size()) * 100 / mb, best,
                    mb / 1000 / seconds);
    }
    return 0;
}
