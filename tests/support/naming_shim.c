/* A file system that cannot be told not to replace a name: renameat2 with
 * RENAME_NOREPLACE fails with EINVAL, as on file systems without it; with
 * VM_TEST_NO_LINKS set, link fails with EPERM too, as where there are no
 * hard links. Loaded into a program under test with LD_PRELOAD, to take
 * the ways it names a new file where the first cannot be had. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (flags & RENAME_NOREPLACE) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    if (getenv("VM_TEST_NO_LINKS") != NULL) {
        errno = EPERM;
        return -1;
    }
    return (int)syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
}
