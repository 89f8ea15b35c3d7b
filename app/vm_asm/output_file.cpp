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

// The file that `name` finally names, its symbolic links followed, also when
// the last one dangles (the file is then made where it points).
bool follow_links(const std::string& name, std::string& path) {
    path = name;
    for (int hops = 0; hops < 40; ++hops) {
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

}  // namespace

bool open_output(const std::string& name, output_file& f, std::string& what) {
    what = name;
    struct stat st;
    const bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Not a file to replace: written into as it is.
        f.fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (f.fd < 0) return false;
        struct stat opened;
        if (::fstat(f.fd, &opened) == 0) f.device = opened.st_dev, f.inode = opened.st_ino;
        f.path = name;
        return true;
    }
    if (!exists && errno != ENOENT) return false;
    if (!follow_links(name, f.path)) return false;
    const std::string directory = directory_of(f.path);
    install_cleanup();
    {
        signals_held held;
        std::string pattern = f.path + ".XXXXXX";
        if (pattern.size() >= sizeof pending_name) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(pending_name, pattern.c_str(), pattern.size() + 1);
        f.fd = ::mkostemp(pending_name, O_CLOEXEC);
        if (f.fd < 0) {
            what = directory;
            return false;
        }
        pending = 1;
        f.temporary = pending_name;
    }
    f.regular = true;
    if (exists) {
        // The replacement keeps the file's owner, group and mode where this
        // process may set them; set-id bits only with the owner they were for.
        mode_t mode = st.st_mode & 07777;
        if (::fchown(f.fd, st.st_uid, st.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (::fchown(f.fd, static_cast<uid_t>(-1), st.st_gid) != 0)
                mode &= ~static_cast<mode_t>(S_ISGID);
        }
        ::fchmod(f.fd, mode);
    } else {
        // mkstemp makes the file private; a new output file gets the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(f.fd, 0666 & ~mask);
    }
    return true;
}

bool commit_output(output_file& f) {
    if (!f.regular) return ::close(f.fd) == 0;
    if (::fsync(f.fd) != 0 || ::close(f.fd) != 0) return false;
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

void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Opened the other way round: reading 0 or writing 1 and 2 fails.
            const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd) ::close(held);
        }
}
