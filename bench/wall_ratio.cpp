// Times two commands side by side: runs them in turn, A then B, many times,
// with stdout on /dev/null, and prints the median wall time of each and the
// ratio A / B. Taking turns keeps a slow spell of the machine from falling on
// one command only; the medians keep single outliers out.
// Usage: wall_ratio RUNS COMMAND_A... -- COMMAND_B...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Wall time of one run in microseconds, or a negative value when it failed.
double run_once(char* const* argv, const posix_spawn_file_actions_t& actions) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int separator = [&] {
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "--") == 0) return i;
        return -1;
    }();
    const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (runs <= 0 || separator < 3 || separator + 1 >= argc) {
        std::fputs("usage: wall_ratio RUNS COMMAND_A... -- COMMAND_B...\n", stderr);
        return 2;
    }
    std::vector<char*> a(argv + 2, argv + separator), b(argv + separator + 1, argv + argc);
    a.push_back(nullptr);
    b.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<double> times_a, times_b;
    for (long i = 0; i < runs + 5; ++i) {  // the first five only warm the caches
        const double ta = run_once(a.data(), actions);
        const double tb = run_once(b.data(), actions);
        if (ta < 0 || tb < 0) {
            std::fprintf(stderr, "wall_ratio: %s: did not run or exit with status 0\n",
                         ta < 0 ? a[0] : b[0]);
            return 1;
        }
        if (i >= 5) times_a.push_back(ta), times_b.push_back(tb);
    }
    const double ma = median(times_a), mb = median(times_b);
    std::printf("median_us_a %.1f\nmedian_us_b %.1f\nratio %.2f\n", ma, mb, ma / mb);
    return 0;
}
