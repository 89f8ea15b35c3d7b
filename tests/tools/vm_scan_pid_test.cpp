// vm_scan --pid on a process of the test's own: hold_code holding planted
// VM code in an anonymous mapping and in a file's, each run reported at its
// address with its mapping's name, as the same bytes in a file give it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "process.h"
#include "scan_corpus.h"
#include "scratch_dir.h"

namespace {

process_result vm_scan(const std::vector<std::string>& args) {
    return run_process(VM_SCAN_PATH, args, {});
}

// A process that waits to be killed: hold_code with FILE, its addresses
// read from its first line; without FILE, a child of this one.
class child_process {
  public:
    explicit child_process(const std::string& file = std::string()) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (file.empty())
                for (;;)
                    ::pause();
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(HOLD_CODE, HOLD_CODE, file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        if (!file.empty()) {
            std::string line;
            char c;
            while (::read(out[0], &c, 1) == 1 && c != '\n')
                line += c;
            std::istringstream(line) >> std::hex >> anon >> mapped;
        }
        ::close(out[0]);
    }
    ~child_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::uint64_t anon = 0, mapped = 0;  // where hold_code holds the bytes

  private:
    pid_t pid_ = -1;
};

class VmScanPid : public scratch_dir_test {
  protected:
    void SetUp() override {
        scratch_dir_test::SetUp();
        const scan_corpus::bytes host = scan_corpus::planted_random(size, 21, 8, 16, 40);
        bytes.assign(host.begin(), host.end());
        path = file("held.bin", bytes);
    }

    // The file's run lines at `base`, each followed by `name`.
    std::vector<std::string> expected_at(std::uint64_t base, const std::string& name) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(vm_scan({path}).out)) {
            const std::size_t end = line.find(' ');
            const std::uint64_t offset = std::stoull(line.substr(2, end - 2), nullptr, 16);
            char address[24];
            std::snprintf(address, sizeof address, "0x%08llx",
                          static_cast<unsigned long long>(base + offset));
            lines.push_back(address + line.substr(end) + "  " + name);
        }
        return lines;
    }

    static constexpr std::size_t size = 1 << 20;
    std::string bytes, path;
};

TEST_F(VmScanPid, EachRunAtItsAddressWithItsMapping) {
    child_process child(path);
    ASSERT_GT(child.pid(), 0);
    ASSERT_NE(child.anon, 0u);
    const auto r = vm_scan({"--pid", std::to_string(child.pid())});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto lines = lines_of(r.out);
    const auto in_anon = expected_at(child.anon, "anon");
    const auto in_file = expected_at(child.mapped, path);
    ASSERT_GE(in_anon.size(), 4u);
    for (const auto& expected : {in_anon, in_file})
        for (const std::string& line : expected)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\nin:\n"
                                                                                << r.out;
    // What cannot be read ([vvar], the guard pages are not readable at all)
    // is at most one note.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // JSON: the address as the offset, as /proc/PID/mem's offsets are, and the mapping.
    const auto json = vm_scan({"--json", "--list", "--pid", std::to_string(child.pid())});
    ASSERT_EQ(json.exit_status, 0) << json.err;
    const std::string key =
        "{\"offset\":" + std::to_string(std::stoull(in_anon[0].substr(2), nullptr, 16)) + ",";
    EXPECT_NE(json.out.find(key), std::string::npos) << json.out.substr(0, 400);
    EXPECT_NE(json.out.find(",\"mapping\":\"anon\",\"lines\":[\""), std::string::npos);
}

TEST_F(VmScanPid, WithoutADebuggersPermissionAClearMessage) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run vm_scan as another user";
    child_process child;
    const auto r = run_process("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", VM_SCAN_PATH,
                                "--pid", std::to_string(child.pid())},
                               {});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vm_scan: pid " + std::to_string(child.pid()) +
                         ": Permission denied: reading another process's memory needs a "
                         "debugger's permission"),
              std::string::npos)
        << r.err;
}

TEST(VmScanPidManners, AProcessThatIsNotThereAndMisuse) {
    child_process child;
    const std::string gone = std::to_string(child.pid());
    ::kill(child.pid(), SIGKILL);
    ::waitpid(child.pid(), nullptr, 0);
    auto r = vm_scan({"--pid", gone});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "vm_scan: pid " + gone + ": no such process\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--pid", "0"}, "vm_scan: --pid: not a process id: 0\n"},
        {{"--pid", "4294967296"}, "vm_scan: --pid: not a process id: 4294967296\n"},
        {{"--pid", "1", "file"}, "vm_scan: file: a FILE cannot be given with --pid\n"},
        {{"--pid", "1", "--map=x.svg"}, "vm_scan: --map: draws files, not a process (--pid)\n"},
    };
    for (const auto& c : cases) {
        r = vm_scan(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

}  // namespace
