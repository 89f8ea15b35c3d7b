#include "inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quoted_name.h"

file_identity identity_of(int fd) {
    struct stat st;
    // Pipes and terminals get the empty identity, which matches no input.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {true, st.st_dev, st.st_ino};
    return {};
}

bool is_same_file(const struct stat& st, const file_identity& output) {
    return output.regular && st.st_dev == output.device && st.st_ino == output.inode;
}

input_file::~input_file() {
    if (fd_ >= 0 && !stdin_) ::close(fd_);
}

std::string input_file::open(const std::string& name, const file_identity& output) {
    stdin_ = name == "-";
    fd_ = stdin_ ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::strerror(errno);
    if (::fstat(fd_, &st_) != 0) return std::strerror(errno);
    // The descriptor stays open after this refusal until the destructor closes it.
    if (is_same_file(st_, output)) return "input file is output file";
    return {};
}

std::optional<std::uint64_t> input_size(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_size > 0) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISBLK(st.st_mode)) return std::nullopt;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = here < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, here, SEEK_SET) < 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::string input_header(const std::string& name, bool first) {
    return std::string(first ? "" : "\n") + "==> " + input_name(name) + " <==\n";
}
