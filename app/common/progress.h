// Progress of long work on stderr, as a line redrawn in place: how far the
// input is read, how fast, what was found and how long is left. Shown after
// a second of work, and by default only when stderr is a terminal and
// standard output is not (on a terminal the output itself shows progress).
#pragma once

#include <cstdint>
#include <string>

#include "command_line.h"

/// Whether `mode` shows progress here: always, never, or for auto a stderr
/// that is a terminal while standard output is not.
bool progress_wanted(progress_mode mode);

/// Draws progress from a thread of its own while it lives; the tools' threads
/// tell it where they are through the calls below, which cost an atomic
/// operation each. At most one meter at a time.
class progress_meter {
  public:
    /// `found` names what is counted ("runs", "records"); nullptr counts nothing.
    progress_meter(const char* program, const char* found);
    ~progress_meter();
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

  private:
    friend void progress_input(const std::string& name, std::uint64_t size);
    struct state;
    state* state_;
};

/// The input now read, as messages name it, and its size (0 when it is not
/// known: a pipe); nothing without a meter.
void progress_input(const std::string& name, std::uint64_t size);

/// The input is read up to `position` (the furthest of all threads counts).
void progress_reached(std::uint64_t position);

/// `n` more found.
void progress_found(std::uint64_t n = 1);

/// Clears the progress line, if one is shown.
void progress_clear();

/// Writes a message `line` on stderr in place of the progress line, if one
/// is shown (no redraw comes between the two).
void progress_message(const char* line);
