#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The temporary file's name for the signal handler, which may not allocate.
char pending_name[PATH_MAX + 32];
volatile sig_atomic_t pending = 0;

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

extern "C" void remove_pending_and_die(int sig) {
    if (pending) ::unlink(pending_name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_cleanup() {
    for (const int sig : cleanup_signals) {
        struct sigaction old;
        // A signal ignored from the start (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_and_die;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

// Holds the cleanup signals off while the temporary file comes and goes, so
// that the handler never sees a name half set or a file already renamed.
struct signals_held {
    sigset_t old;
    signals_held() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : cleanup_signals)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~signals_held() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The descriptor of this process that `path` names (/dev/fd/N,
// /proc/self/fd/N, /proc/PID/fd/N with this process's PID), or -1.
int named_descriptor(const std::string& path) {
    std::string rest;
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
        if (path.rfind(prefix, 0) == 0) rest = path.substr(std::strlen(prefix));
    if (path.rfind(own, 0) == 0) rest = path.substr(own.size());
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != rest.npos)
        return -1;
    return std::atoi(rest.c_str());
}

// The file that `name` finally names, its symbolic links followed, also when
// the last one dangles (the file is then made where it points). Stops at a
// name of one of this process's descriptors, which is returned in
// `descriptor` (else -1): /dev/stdout links to one, and what that links to
// may be a deleted file, a pipe or a file opened for appending.
bool follow_links(const std::string& name, std::string& path, int& descriptor) {
    path = name;
    for (int hops = 0; hops < 40; ++hops) {
        descriptor = named_descriptor(path);
        if (descriptor >= 0) return true;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string to(target.data(), static_cast<std::size_t>(n));
        path = to.front() == '/' ? to : directory_of(path) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

// Written into as it is, at its own position: what a redirection gives.
bool open_straight(int fd, const std::string& path, output_file& f) {
    f.fd = fd;
    if (f.fd < 0) return false;
    f.path = path;
    struct stat opened;
    // A regular file written straight into may be an input too.
    if (::fstat(f.fd, &opened) == 0 && S_ISREG(opened.st_mode))
        f.device = opened.st_dev, f.inode = opened.st_ino;
    return true;
}

// A temporary name beside `path` that fits in a directory entry: a long
// name is cut short (mkstemp makes it unique whatever it is).
std::string temporary_pattern(const std::string& path) {
    constexpr std::size_t suffix = 7;  // ".XXXXXX"
    const std::size_t longest = longest_name_in(directory_of(path));
    const auto slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string pattern = path;
    if (path.size() - base + suffix > longest) pattern.resize(base + longest - suffix);
    return pattern + ".XXXXXX";
}

// Makes the temporary file for `path` (pending for the signal handler);
// `what` is the directory when it could not be made there.
bool make_temporary(const std::string& path, output_file& f, std::string& what) {
    install_cleanup();
    signals_held held;
    std::string pattern = temporary_pattern(path);
    if (pattern.size() >= sizeof pending_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(pending_name, pattern.c_str(), pattern.size() + 1);
    f.fd = ::mkostemp(pending_name, O_CLOEXEC);
    if (f.fd < 0) {
        what = directory_of(path);
        return false;
    }
    pending = 1;
    f.temporary = pending_name;
    return true;
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The name `to` for the file `from`, unless `to` names something already
// (EEXIST): renamed where the file system can refuse to replace, else
// linked, else over a placeholder made for it alone.
bool rename_without_replacing(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (::link(from, to) == 0) {
        if (::unlink(from) == 0) return true;
        const int error = errno;
        ::unlink(to);
        errno = error;
        return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    const int placeholder = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (placeholder < 0) return false;
    ::close(placeholder);
    if (::rename(from, to) == 0) return true;
    const int error = errno;
    ::unlink(to);
    errno = error;
    return false;
}

}  // namespace

bool open_output(const std::string& name, output_file& f, std::string& what) {
    what = name;
    int descriptor = -1;
    if (!follow_links(name, f.path, descriptor)) return false;
    if (descriptor >= 0) {
        // Into this process's own descriptor, sharing its position and flags.
        if (::fcntl(descriptor, F_GETFL) < 0) return false;
        return open_straight(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3), name, f);
    }
    struct stat st;
    const bool exists = ::stat(f.path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Not a file to replace: written into as it is.
        return open_straight(::open(f.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY), name, f);
    }
    if (!exists && errno != ENOENT) return false;
    if (!make_temporary(f.path, f, what)) return false;
    f.regular = true;
    if (exists) {
        // The replacement keeps the file's owner, group and mode where this
        // process may set them; each set-id bit only with the owner or group
        // it was for, each tried on its own: an owner may keep its file's
        // owner while not being in its group. The mode is set after the last
        // write (commit_output), since a write or a change of group by
        // anyone but root clears the set-id bits.
        f.mode = st.st_mode & 07777;
        if (::fchown(f.fd, st.st_uid, static_cast<gid_t>(-1)) != 0)
            f.mode &= ~static_cast<mode_t>(S_ISUID);
        if (::fchown(f.fd, static_cast<uid_t>(-1), st.st_gid) != 0)
            f.mode &= ~static_cast<mode_t>(S_ISGID);
    } else {
        // mkstemp makes the file private; a new output file gets the usual mode.
        f.mode = new_file_mode();
    }
    return true;
}

bool commit_output(output_file& f) {
    if (!f.regular) return ::close(f.fd) == 0;
    if (::fchmod(f.fd, f.mode) != 0 || ::fsync(f.fd) != 0 || ::close(f.fd) != 0) return false;
    signals_held held;
    if (::rename(f.temporary.c_str(), f.path.c_str()) != 0) return false;
    pending = 0;
    f.temporary.clear();
    return true;
}

void discard_output(output_file& f) {
    if (f.temporary.empty()) return;
    signals_held held;
    ::unlink(f.temporary.c_str());
    pending = 0;
    f.temporary.clear();
}

bool open_new_output(const std::string& path, output_file& f, std::string& what) {
    what = path;
    f.path = path;
    f.regular = true;
    f.mode = new_file_mode();
    return make_temporary(path, f, what);
}

bool name_new_output(output_file& f, const std::string& path) {
    if (f.fd >= 0) {
        const bool moded = ::fchmod(f.fd, f.mode) == 0;
        const int error = errno;
        const bool closed = ::close(f.fd) == 0;
        f.fd = -1;
        if (!moded) errno = error;
        if (!moded || !closed) return false;
    }
    signals_held held;
    if (!rename_without_replacing(f.temporary.c_str(), path.c_str())) return false;
    f.path = path;
    pending = 0;
    f.temporary.clear();
    return true;
}

std::size_t longest_name_in(const std::string& directory) {
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return longest > 0 && longest < NAME_MAX ? static_cast<std::size_t>(longest) : NAME_MAX;
}

bool make_directories(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // Each missing directory from the top, as mkdir -p makes them.
    for (std::size_t end = path.find_first_not_of('/');
         end != std::string::npos && end < path.size();) {
        end = path.find('/', end);
        const std::string upto = path.substr(0, end);
        if (::mkdir(upto.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (end != std::string::npos) end = path.find_first_not_of('/', end);
    }
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Opened the other way round: reading 0 or writing 1 and 2 fails.
            const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd) ::close(held);
        }
}
