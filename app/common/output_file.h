// An output file named on the command line (vm_asm -o, vm_scan --map): a
// regular file is replaced whole, and only on success, through a temporary
// file beside it; anything else (a device, a FIFO, a terminal) is written
// straight into, as cp and dd do, and a name of one of the process's
// descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is that descriptor,
// written at its position as a redirection would be. A new file (vm_scan
// --extract) is written the same way and named only once whole, never over
// what has its name.
#pragma once

#include <sys/types.h>

#include <string>

struct output_file {
    std::string path;       ///< the regular file to replace, symbolic links followed
    std::string temporary;  ///< the temporary file beside it; empty when written straight
    int fd = -1;
    bool regular = false;  ///< replaced through `temporary`
    mode_t mode = 0;       ///< the replacement's mode, set after the last write
    dev_t device = 0;      ///< the regular file written straight into, to refuse it as an input
    ino_t inode = 0;
};

/// Opens the output for `name` (not empty). On failure returns false with
/// `what` (the name or the directory that failed) and errno set.
bool open_output(const std::string& name, output_file& f, std::string& what);

/// Puts the finished output in place: the temporary file renamed over the
/// path. False with errno set when that failed.
bool commit_output(output_file& f);

/// Removes the temporary file, if there is one.
void discard_output(output_file& f);

/// Opens a temporary file beside `path` for a new file (vm_scan --extract)
/// that is given its name only once it is whole (name_new_output); removed
/// like open_output's when a signal ends the program. False with errno set
/// and `what` the name or the directory that failed.
bool open_new_output(const std::string& path, output_file& f, std::string& what);

/// Closes the finished temporary file, with the mode of a new file (0666
/// less the umask), and gives it the name `path` unless something already
/// has that name (a file, a directory, a dangling symbolic link): false
/// with errno EEXIST then, the temporary file kept for another name. False
/// with errno set on any other failure (discard_output removes it).
bool name_new_output(output_file& f, const std::string& path);

/// The longest file name `directory` takes (NAME_MAX at most).
std::size_t longest_name_in(const std::string& directory);

/// Makes the directory `path` and those above it that are missing, as
/// mkdir -p does, with the mode the umask gives. True when `path` is then
/// a directory; false with errno set (ENOTDIR when it names something else).
bool make_directories(const std::string& path);

/// Opens /dev/null on standard descriptors that are closed, the other way
/// round from their use, so that no file gets descriptor 0, 1 or 2 and a use
/// of a closed one still fails (EBADF).
void hold_closed_standard_descriptors();
