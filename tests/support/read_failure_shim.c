/* Makes reads of one file fail part way, as a disk with a bad block does: a
 * read that reaches byte VM_TEST_FAIL_AT of the file VM_TEST_FAIL_PATH comes
 * back short, and one that starts there or past it fails with EIO; or, with
 * VM_TEST_FAIL_HOW=end, finds the end of the file there, as if the file had
 * been cut while it was read. Loaded into a program under test with
 * LD_PRELOAD. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static dev_t failing_device;
static ino_t failing_inode;
static off_t fail_at = -1;
static int fail_errno = EIO; /* 0: the file ends there */

__attribute__((constructor)) static void find_failing_file(void) {
    const char* path = getenv("VM_TEST_FAIL_PATH");
    const char* at = getenv("VM_TEST_FAIL_AT");
    struct stat st;
    if (path == NULL || at == NULL || stat(path, &st) != 0) return;
    failing_device = st.st_dev;
    failing_inode = st.st_ino;
    fail_at = (off_t)strtoll(at, NULL, 0);
    const char* how = getenv("VM_TEST_FAIL_HOW");
    if (how != NULL && strcmp(how, "end") == 0) fail_errno = 0;
}

/* The count that a read of `count` bytes at `offset` of `fd` may have, or -1
 * when it must fail (with `fail_errno`; 0: it reads nothing). */
static long long allowed(int fd, off_t offset, size_t count) {
    struct stat st;
    if (fail_at < 0 || fstat(fd, &st) != 0 || st.st_dev != failing_device ||
        st.st_ino != failing_inode)
        return (long long)count;
    if (offset >= fail_at) return -1;
    if ((off_t)count > fail_at - offset) return (long long)(fail_at - offset);
    return (long long)count;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here >= 0) {
        const long long n = allowed(fd, here, count);
        if (n < 0 && fail_errno == 0) return 0;
        if (n < 0) {
            errno = fail_errno;
            return -1;
        }
        count = (size_t)n;
    }
    return real(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    (void)size;
    return read(fd, buffer, count);
}

static ssize_t read_at(const char* name, int fd, void* buffer, size_t count, off_t offset) {
    ssize_t (*real)(int, void*, size_t, off_t) =
        (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, name);
    const long long n = allowed(fd, offset, count);
    if (n < 0 && fail_errno == 0) return 0;
    if (n < 0) {
        errno = fail_errno;
        return -1;
    }
    return real(fd, buffer, (size_t)n, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return read_at("pread", fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return read_at("pread64", fd, buffer, count, offset);
}
