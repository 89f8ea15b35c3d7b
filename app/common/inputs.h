// The tools' inputs, one rule for all: "-" is standard input, a file is
// opened and looked at once, an input that is the output file is refused
// (reading it would read what is being written), and several inputs get
// head's "==> NAME <==" headers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

/// The regular file that a descriptor writes to, if it is one.
struct file_identity {
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
};

/// What `fd` writes to: a regular file's identity, else none.
file_identity identity_of(int fd);

/// Whether `st` is the file `output` names.
bool is_same_file(const struct stat& st, const file_identity& output);

/// An opened input; closed when it goes (standard input is left open).
class input_file {
  public:
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    /// Opens `name` ("-": standard input) and looks at it; refuses the
    /// output file. Returns why it cannot be read (strerror's text, or
    /// "input file is output file"), empty when it is open.
    std::string open(const std::string& name, const file_identity& output);

    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }
    bool is_stdin() const { return stdin_; }

  private:
    int fd_ = -1;
    bool stdin_ = false;
    struct stat st_ {};
};

/// The bytes of input `fd` (`st` its status) where it has a size to read
/// up to: a regular file's, a block device's (found by seeking to its end;
/// the offset is put back). None for what is read to its end instead: a
/// pipe, a terminal, a character device, and a regular file that reports no
/// size (/proc's and /sys's hold bytes all the same).
std::optional<std::uint64_t> input_size(int fd, const struct stat& st);

/// The header before an input's output when there are several: a blank line
/// first unless it is the first, as head prints it.
std::string input_header(const std::string& name, bool first);
