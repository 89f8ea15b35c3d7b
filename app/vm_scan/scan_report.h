// What vm_scan writes of the runs it finds: each run's line (or JSON object)
// on standard output, with --list its listing, with --extract its records
// in a file of their own, and with --map its place on the map. One reporter
// for the whole command line, which holds what outlives an input: the first
// write error, the standard output's file, how long an extract's name may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <vm_listing/scan.h>
#include "common/elf_layout.h"
#include "common/inputs.h"
#include "scan_map.h"
#include "scan_options.h"

/// The bytes of `n` records of the input from `offset`, valid until the next
/// call; null when they could not be read (the input's failure, told by the
/// scan).
using run_records = std::function<const std::uint8_t*(std::uint64_t offset, std::uint64_t n)>;

class scan_reporter {
  public:
    /// Takes standard output's file: an input that is that file is refused.
    explicit scan_reporter(const scan_options& options);

    /// Extracts' names are cut to `longest` bytes (the directory's NAME_MAX).
    void set_extract_name_max(std::size_t longest) { extract_name_max_ = longest; }

    /// Starts an input: `name` as given, `json_name` for the "file" key
    /// (empty: none), `map` what the map shows of it (null without --map).
    void begin_input(const std::string& name, bool is_stdin, std::string json_name, map_input* map);

    /// The input's ELF layout, for its runs' addresses; null for none.
    void set_layout(const elf_layout* layout) { layout_ = layout; }

    /// The mapping of a process that the runs are in (--pid), named after
    /// each; null for none.
    void set_mapping(const std::string* name) { mapping_ = name; }

    /// Writes `text` to standard output; false once a write has failed.
    bool put(const std::string& text);

    /// A run found: counted for the progress line, placed on the map,
    /// reported and with --extract its records written. False to stop.
    bool take_run(const vm_scan_run& run, const run_records& records_at);

    /// What the map shows of the input; null without --map.
    map_input* map() const { return map_; }
    /// Standard output's file, when it is a regular one.
    const file_identity& output() const { return stdout_file_; }
    /// Whether a write to standard output failed in this input.
    bool write_failed() const { return write_failed_; }
    /// errno of the first failed write to stdout, before stdio's own state is gone.
    int write_error() const { return write_error_; }
    /// What could not be extracted of this input, and why; empty when all was.
    const std::string& extract_failed() const { return extract_failed_; }
    const std::string& extract_why() const { return extract_why_; }

  private:
    bool begin_run(const vm_scan_run& run, bool listed);
    bool list_piece(const std::uint8_t* bytes, std::uint64_t count, std::uint64_t offset,
                    bool first);
    bool end_run();
    bool report(const vm_scan_run& run, bool listed, const run_records& records_at);
    std::string extract_path(const vm_scan_run& run, unsigned k) const;
    bool extract(const vm_scan_run& run, const run_records& records_at);
    bool extract_failure(const std::string& subject, int error);

    const scan_options& options_;
    file_identity stdout_file_;
    std::size_t extract_name_max_;
    int write_error_ = 0;
    // This input's.
    std::string file_;          // for JSON with several inputs; empty otherwise
    std::string extract_base_;  // its name in extracts' names ("stdin" for standard input)
    map_input* map_ = nullptr;
    const elf_layout* layout_ = nullptr;
    const std::string* mapping_ = nullptr;
    bool write_failed_ = false;
    std::string extract_failed_, extract_why_;
    std::string line_;  // what goes out next
};
