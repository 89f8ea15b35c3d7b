/*
 * Opens both libraries at run time and looks up their functions once, so that callers share one
 * table or one reason for failure.
 */
#include "unpack_libraries.h"

#include <dlfcn.h>

#include <mutex>

namespace {

struct loaded {
    unpack_libraries functions;
    std::string why;  // empty when loaded
};

loaded load() {
    loaded l;
    // RTLD_NOW makes unresolved symbols fail here, not in a later call; the handles stay open
    // because the table points into the libraries.
    void* archive = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    void* lzma = dlopen("liblzma.so.5", RTLD_NOW | RTLD_LOCAL);
    if (archive == nullptr || lzma == nullptr) {
        const char* why = dlerror();
        l.why = why != nullptr ? why : "libarchive.so.13 or liblzma.so.5 not found";
        return l;
    }
// The first five characters choose the handle: lzma_code goes to liblzma, archive_format ("archi")
// to libarchive.
#define VM_SCAN_UNPACK_LOAD(name)                                                        \
    l.functions.name = reinterpret_cast<decltype(&::name)>(                              \
        dlsym(std::string_view(#name).substr(0, 5) == "lzma_" ? lzma : archive, #name)); \
    if (l.functions.name == nullptr) {                                                   \
        l.why = std::string("no ") + #name + " in its library";                          \
        return l;                                                                        \
    }
    VM_SCAN_UNPACK_FUNCTIONS(VM_SCAN_UNPACK_LOAD)
#undef VM_SCAN_UNPACK_LOAD
    return l;
}

}  // namespace

const unpack_libraries* load_unpack_libraries(std::string& why) {
    static std::once_flag once;
    static loaded libraries;
    // Concurrent first callers wait for one load; a failure it reports is kept too, not retried.
    std::call_once(once, [] { libraries = load(); });
    why = libraries.why;
    return why.empty() ? &libraries.functions : nullptr;
}
