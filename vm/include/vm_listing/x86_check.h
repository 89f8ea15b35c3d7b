// The x86 check of native code for C++ callers: the C interface's
// vm_listing_x86_check (vm_listing.h), which a scan's native_check may be
// set to, under C++ names.
//
// Public header: C++17 and later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm_listing.h"

/// Whether the `length` code bytes at `code` decode as whole 32-bit x86
/// instructions end to end (false for none). Zydis is loaded on first use;
/// without it every byte string passes (see vm_listing.h).
inline bool vm_x86_check(const std::uint8_t* code, std::size_t length) noexcept {
    return vm_listing_x86_check(code, length, nullptr) != 0;
}

/// Whether the check decodes with Zydis (false: it could not be loaded).
inline bool vm_x86_check_available() noexcept {
    return vm_listing_x86_check_available() != 0;
}

/// The check as a scan's native_check: `options.native_check = vm_x86_native_check;`.
inline constexpr vm_listing_native_check vm_x86_native_check = vm_listing_x86_check;
