// libarchive and liblzma for -z, loaded the first time an input is
// unpacked: linked, they and theirs (libxml2, ICU, libstdc++, nettle) would
// be most of vm_scan's start-up, for every input, -z or not.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <string>

#define VM_SCAN_UNPACK_FUNCTIONS(F)      \
    F(archive_entry_filetype)            \
    F(archive_entry_hardlink)            \
    F(archive_entry_pathname)            \
    F(archive_error_string)              \
    F(archive_filter_code)               \
    F(archive_format)                    \
    F(archive_read_data)                 \
    F(archive_read_free)                 \
    F(archive_read_new)                  \
    F(archive_read_next_header)          \
    F(archive_read_open2)                \
    F(archive_read_set_seek_callback)    \
    F(archive_read_support_filter_bzip2) \
    F(archive_read_support_filter_gzip)  \
    F(archive_read_support_filter_xz)    \
    F(archive_read_support_filter_zstd)  \
    F(archive_read_support_format_ar)    \
    F(archive_read_support_format_cpio)  \
    F(archive_read_support_format_empty) \
    F(archive_read_support_format_raw)   \
    F(archive_read_support_format_tar)   \
    F(archive_read_support_format_zip)   \
    F(archive_set_error)                 \
    F(lzma_code)                         \
    F(lzma_cputhreads)                   \
    F(lzma_end)                          \
    F(lzma_physmem)                      \
    F(lzma_stream_decoder_mt)

/// The functions -z calls, by the names the libraries give them.
struct unpack_libraries {
#define VM_SCAN_UNPACK_POINTER(name) decltype(&::name) name = nullptr;
    VM_SCAN_UNPACK_FUNCTIONS(VM_SCAN_UNPACK_POINTER)
#undef VM_SCAN_UNPACK_POINTER
};

/// The libraries, loaded once (by their sonames, libarchive.so.13 and
/// liblzma.so.5); null, with why, when they cannot be.
const unpack_libraries* load_unpack_libraries(std::string& why);
