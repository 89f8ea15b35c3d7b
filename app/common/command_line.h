// What the programs' command lines share. Each option is defined once, in
// a table of its program's: the parser, --help and the shell completion are
// all made from it, so they cannot disagree.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class option_argument { none, required, optional };

/// One option of a program.
struct option_definition {
    int id;            ///< its letter when it has a short form, else a code from 256
    const char* name;  ///< its long name, without "--"
    option_argument argument = option_argument::none;
    const char* value = nullptr;  ///< the argument's name in the help: "N", "FILE"
    /// The help, one paragraph (wrapped to fit); nullptr for a second
    /// spelling that the help does not show ("colour").
    const char* help = nullptr;
    /// What completes the argument in a shell: "<file>", "<dir>", or words
    /// between blanks; nullptr for none (a number, a text).
    const char* completes = nullptr;
};

/// Whether to show progress: by default (auto), always, or never.
enum class progress_mode { auto_, always, never };

/// Options that programs share, each defined once; command_line takes them
/// itself (help(), version(), progress()).
inline constexpr int progress_option_id = 0x1000, no_progress_option_id = 0x1001;
inline constexpr option_definition help_option{'h', "help", option_argument::none, nullptr,
                                               "show this help and exit"};
inline constexpr option_definition version_option{'V', "version", option_argument::none, nullptr,
                                                  "show the version and exit"};
inline constexpr option_definition progress_option{
    progress_option_id, "progress", option_argument::none, nullptr,
    "show progress on standard error after a second (by default only when it is a terminal and "
    "standard output is not)"};
inline constexpr option_definition no_progress_option{
    no_progress_option_id, "no-progress", option_argument::none, nullptr, "never show progress"};

/// -j N: the threads a program works on, 1 to 1024; each program says in
/// `help` what it works on and its default. command_line takes it itself
/// (jobs()).
inline constexpr int jobs_option_id = 'j';
constexpr option_definition jobs_option(const char* help) {
    return {jobs_option_id, "jobs", option_argument::required, "N", help};
}

/// A program's command line as a whole.
struct tool_definition {
    const char* program;
    const char* synopsis;  ///< after "Usage: PROGRAM "
    const char* summary;   ///< the lines between the usage line and the options
    std::span<const option_definition> options;
    const char* details;  ///< the paragraphs after the options
};

/// --help's text: usage, summary, the options in columns, the details.
std::string help_text(const tool_definition& tool);

/// A bash completion script for the program (bash-completion's helpers).
std::string bash_completion(const tool_definition& tool);

/// Reads a command line GNU-style: options and operands in any order,
/// abbreviated long options, "--" ending the options.
///
///     command_line line(tool, argc, argv);
///     while (line.next())
///         switch (line.id()) { case 'n': if (!...) line.refuse("why"); }
///     if (line.refused()) return report_misuse(tool.program, line.subject(), line.why());
class command_line {
  public:
    command_line(const tool_definition& tool, int argc, char** argv);

    /// Takes the next option of the program's own; false at the options' end
    /// or after misuse. The shared options are taken on the way.
    bool next();
    bool help() const { return help_; }
    bool version() const { return version_; }
    progress_mode progress() const { return progress_; }
    /// -j's count; 0 when it was not given.
    unsigned jobs() const { return jobs_; }
    int id() const { return id_; }
    /// The option's argument; nullptr when an optional one was not given.
    const char* value() const { return value_; }
    /// The option as the user named it: "-n" or "--min-records".
    const std::string& name() const { return name_; }

    /// Refuses the option just taken, for `why`; ends the options.
    void refuse(std::string why) { refuse(name_, std::move(why)); }
    void refuse(std::string subject, std::string why);
    bool refused() const { return !why_.empty(); }
    const std::string& subject() const { return subject_; }
    const std::string& why() const { return why_; }

    /// The operands, once next() has returned false.
    std::vector<std::string> operands() const;

  private:
    void describe_misuse(int c);
    /// The option as the user named it, from getopt_long's answer.
    std::string named(int c, int index) const;

    int argc_;
    char** argv_;
    std::string short_options_;
    std::vector<option> long_options_;
    int id_ = 0;
    const char* value_ = nullptr;
    bool help_ = false, version_ = false;
    progress_mode progress_ = progress_mode::auto_;
    unsigned jobs_ = 0;
    std::string name_, subject_, why_;
};

/// Reports misuse as "PROGRAM: SUBJECT: WHY" and the hint to --help;
/// returns exit_misuse.
int report_misuse(const char* program, const std::string& subject, const std::string& why);

/// Prints --help's text on stdout; returns the exit status.
int show_help(const tool_definition& tool);

/// Prints "PROGRAM (vm_listing) VERSION" on stdout; returns the exit status.
int show_version(const char* program);

/// Reads a number as every program reads one, so that none is read in a
/// base that was not meant: "0x" or "0X" then hex digits is hex, else
/// decimal digits; nothing around them, at most 2^64 - 1. A leading 0
/// before more digits ("010", "00049400", "000493e0") is refused: C reads
/// 010 as octal, and vm_disasm -o prints hex as 000493e0. Returns empty when read,
/// else why not, for `what` ("a byte count"): "not a byte count: 12k", with
/// how to write it when it is hex digits without the 0x.
std::string parse_number(const char* text, const char* what, std::uint64_t& value);

/// Reads -j's thread count, 1 to 1024, into `jobs`; else returns why not
/// ("not a thread count from 1 to 1024: X"), empty when it was read.
std::string parse_jobs(const char* text, unsigned& jobs);
