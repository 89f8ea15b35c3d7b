# Debian packages, split as Debian splits a library, by CPack's components:
#   vm-listing          the tools and their man pages (component tools)
#   libvm-listing1      the shared library (library)
#   libvm-listing-dev   headers, static library, CMake and pkg-config files,
#                       the unversioned .so link, the C interface's man page (dev)
#   python3-vm-listing  the Python module (python)
#   vm-corpus           vm_corpus, its man page and completion (corpus): the
#                       one part that needs Dask, so the only one asking for it
# Build them from a tree configured for /usr: `cmake --preset package`, then
# `cpack` in build/package.
set(VM_LISTING_DEB_NAMES tools vm-listing library libvm-listing1 dev libvm-listing-dev
    python python3-vm-listing corpus vm-corpus)

# Each package's copyright (machine-readable) and changelog, compressed.
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/copyright COPYONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${VM_LISTING_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
        > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
set(names ${VM_LISTING_DEB_NAMES})
while(names)
    list(POP_FRONT names component package)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_PACKAGE_NAME vm-listing)
# Each package's synopsis is the first line of its own description; the
# project's summary is not put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VENDOR "vm_listing developers")
set(CPACK_PACKAGE_CONTACT "vm_listing developers <maintainers@vm-listing.invalid>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools library dev python corpus)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Control files of mode 0644 whatever the tree's umask (git archive's 0664).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(same_version "libvm-listing1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "list, assemble and find VM instruction records
vm_disasm lists files of 32-byte VM instruction records as assembly-like
text, with offsets, raw bytes, JSON Lines and the x86 decoding of native
code; vm_asm turns that text back into records; vm_scan finds runs of
records inside any file; vm_listing lists a sample record.")
# vm_scan -z loads libarchive and liblzma when it first unpacks (its other
# work starts without them): recommended, as Zydis is for the x86 check.
set(tools_recommends "libarchive13, liblzma5 (>= 5.4.0)")
if(VM_LISTING_ZYDIS_SONAME)
    # vm_disasm --decode and vm_scan's check of native code load Zydis:
    # recommended, not required.
    string(APPEND tools_recommends ", libzydis4.0")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "${tools_recommends}")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# ldconfig runs from a trigger, as Debian wants it, and from no maintainer
# script (CPack's own shlibs would add them); the shlibs and symbols files
# are ours: the symbols file kept in the tree, which the built library is
# held to (vm/CMakeLists.txt).
configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${PROJECT_BINARY_DIR}/deb/shlibs @ONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${PROJECT_BINARY_DIR}/deb/shlibs ${PROJECT_BINARY_DIR}/deb/symbols)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "VM instruction listing library
libvm_listing turns 32-byte VM instruction records into assembly-like text
and back, from C and C++, with sized buffers under snprintf's rules.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${same_version}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "VM instruction listing library: development files
Headers for C and C++, the static library, the CMake package
(find_package(vm_listing)) and the pkg-config file of libvm_listing, which
turns 32-byte VM instruction records into assembly-like text and back.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module's C extension is built for this python3 (its minor version, as
# dh_python3 says it) and linked with the static library: libc's and libm's
# dependencies come from dpkg-shlibdeps, no libvm-listing1.
if(VM_LISTING_PYTHON_MODULE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)$")
    math(EXPR python_next_minor "${CMAKE_MATCH_2} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${VM_LISTING_PYTHON_MODULE_VERSION}), python3 (<< ${CMAKE_MATCH_1}.${python_next_minor})")
else()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
endif()
# scan()'s check of native code, as vm_scan's, loads Zydis.
if(VM_LISTING_ZYDIS_SONAME)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "libzydis4.0")
endif()
# vm_listing.corpus scans on Dask (vm-corpus depends on it), as_array gives
# records to NumPy: nothing else in the module needs them.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed, python3-numpy")
# Byte-compiled on install and cleaned on removal, as dh_python3 does.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/python/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "VM instruction listing for Python 3
The vm_listing module lists 32-byte VM instruction records as assembly-like
text and turns the text back into records, through its C extension, which
is linked with libvm_listing.")
set(CPACK_DEBIAN_CORPUS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CORPUS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CORPUS_PACKAGE_DEPENDS "python3, python3-vm-listing (= ${PROJECT_VERSION})")
# Dask only for a cluster of several machines: this machine's scan is its own.
set(CPACK_DEBIAN_CORPUS_PACKAGE_RECOMMENDS "python3-distributed")
set(CPACK_DEBIAN_CORPUS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_CORPUS_DESCRIPTION "find VM instruction records in collections of files
vm_corpus scans a whole collection of files for runs of 32-byte VM
instruction records, on this machine's processors or a Dask cluster, into
an SQLite database of where the code is, and scans again only what changed.")
if(VM_LISTING_TOOLS_SHARED)
    # The tools need the shared library: dpkg-shlibdeps finds it in the build
    # tree, and its package by our shlibs file.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/vm)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvm-listing1 (>= ${PROJECT_VERSION})")
endif()
# Multi-Arch: same on the library's packages, which CPack cannot say.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/multiarch.cmake)
include(CPack)
