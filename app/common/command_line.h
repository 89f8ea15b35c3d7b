// What the programs' command lines share: an option's name as the user
// wrote it, what a misused option is called and why it is misuse (for the
// "name: --foo: unknown option" messages), and counts.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <string>

/// The option getopt_long just gave (`c`, `index` its long option's or -1),
/// named as the user chose it: "-n" or "--min-records".
std::string option_name(int c, int index, const option* options);

/// A byte, record or thread count: decimal, or hex after "0x"; nothing else.
bool parse_count(const char* text, std::uint64_t& value);

struct option_misuse {
    std::string subject;  ///< the option as the user wrote it ("--foo", "-x")
    std::string why;      ///< "missing argument", "unknown option", ...
};

/// For getopt_long's ':' or '?' (`c`), `word` being the argument it stopped
/// at and `options` the long options it was given.
option_misuse describe_misuse(int c, const std::string& word, const option* options);

/// Reads -j's thread count, 1 to 1024, into `jobs`; else returns why not
/// ("not a thread count from 1 to 1024: X"), empty when it was read.
std::string parse_jobs(const char* text, unsigned& jobs);
