// vm_scan --yara: a YARA rule for each run found, matching the same VM code
// wherever it lies, its operand values and native bytes wildcarded unless
// asked to be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vm_listing/scan.h>

/// What a rule keeps of the records besides each operation's kind, opcode
/// and registers (and a native record's kind): the rest are wildcards.
struct yara_fixed {
    bool values = false;  ///< an operation's value1 and value2
    bool native = false;  ///< a native record's count and code bytes
};

/// The records a rule covers at most, from the run's first: the rest of a
/// longer run is not needed to find it, and YARA refuses strings past a
/// size.
inline constexpr std::uint64_t yara_records_max = 256;

/// Reads --yara's argument ("values", "native", "values,native"); returns
/// why not, empty when read.
std::string parse_yara_fixed(const char* text, yara_fixed& fixed);

/// The rule for `run` of the input named `name` (for its meta), its first
/// min(run.records, yara_records_max) records at `records`; `rule_number`
/// makes its name unique in the output.
std::string yara_rule(const std::string& name, const vm_scan_run& run, const std::uint8_t* records,
                      unsigned long long rule_number, const yara_fixed& fixed);
