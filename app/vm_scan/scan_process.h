// vm_scan --pid: the memory of a running process, each readable mapping in
// /proc/PID/maps read with process_vm_readv (or /proc/PID/mem where that
// call is missing) and scanned, each run reported at its address with its
// mapping's name.
#pragma once

#include <sys/types.h>

#include <vm_listing/scan.h>
#include "scan_options.h"
#include "scan_report.h"

/// Scans process `pid`; returns the exit status (messages said).
int scan_process(pid_t pid, const vm_scan_options& scan, const scan_options& options,
                 scan_reporter& out);
