# Writes the Debian symbols file of the shared library: every name it
# exports, with the version that brought it, which its version node tells
# (VM_LISTING_1: 2.0.0; VM_LISTING_1.N: 2.N.0).
# cmake -DLIBRARY=... -DOUTPUT=... -DPACKAGE=... -DVERSION=... -P make_symbols.cmake
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
    COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
        string(REPLACE "@@" "@" name "${CMAKE_MATCH_1}")
        if(NOT name MATCHES "@")
            set(name "${name}@${name}")  # the version node itself
        endif()
        if(name MATCHES "@VM_LISTING_1$")
            set(since 2.0.0)
        elseif(name MATCHES "@VM_LISTING_1\\.([0-9]+)$")
            set(since 2.${CMAKE_MATCH_1}.0)
        else()
            message(FATAL_ERROR "make_symbols: ${name} is in no version node of ours")
        endif()
        list(APPEND symbols " ${name} ${since}")
    endif()
endforeach()
list(SORT symbols)
string(REPLACE ";" "\n" body "${symbols}")
file(WRITE ${OUTPUT} "libvm_listing.so.1 ${PACKAGE} #MINVER#\n* Build-Depends-Package: libvm-listing-dev\n${body}\n")
