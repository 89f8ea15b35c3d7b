// What a misused option is called and why it is misuse, as getopt_long left
// it: for the programs' "name: --foo: unknown option" messages.
#pragma once

#include <getopt.h>

#include <string>

struct option_misuse {
    std::string subject;  ///< the option as the user wrote it ("--foo", "-x")
    std::string why;      ///< "missing argument", "unknown option", ...
};

/// For getopt_long's ':' or '?' (`c`), `word` being the argument it stopped
/// at and `options` the long options it was given.
option_misuse describe_misuse(int c, const std::string& word, const option* options);
