#include "guarded_main.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "tool_status.h"

int guarded_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
    report_oversized_writes();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        report_error(program, "cannot go on", std::strerror(ENOMEM));
        return exit_io_failure;
    }
}
