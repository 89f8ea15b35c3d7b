/* A process that holds the bytes of FILE in its memory for vm_scan --pid:
 * copied into an anonymous mapping between pages that cannot be read (a
 * mapping of its own, which no neighbour joins) and the file mapped too.
 * Prints both addresses on a line, then waits to be killed. Built without
 * sanitizers: their shadow mappings are terabytes that --pid would read. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return 1;
    const size_t size = (size_t)st.st_size;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char* area = mmap(NULL, size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 1;
    char* anon = area + page;
    if (mprotect(anon, size, PROT_READ | PROT_WRITE) != 0) return 1;
    for (size_t done = 0; done < size;) {
        const ssize_t n = pread(fd, anon + done, size - done, (off_t)done);
        if (n <= 0) return 1;
        done += (size_t)n;
    }
    const char* mapped = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return 1;
    printf("%p %p\n", (void*)anon, (const void*)mapped);
    fflush(stdout);
    for (;;)
        pause();
}
