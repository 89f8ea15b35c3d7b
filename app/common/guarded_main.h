// The tools' main: memory that cannot be had is a failure like any other,
// reported and exit status 1, never an abort; a write past the file size
// limit fails and is reported, never ends the process. In a file of its own:
// vm_listing uses the rest of tool_status and must not link the C++ runtime.
#pragma once

/// Runs `run` and returns its status, or reports running out of memory.
int guarded_main(const char* program, int (*run)(int, char**), int argc, char** argv);
