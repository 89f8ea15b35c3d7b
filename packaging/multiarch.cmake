# After CPack, what it cannot say itself: "Multi-Arch: same" in the control
# files of the library's packages (the shared library and its development
# files), which any architecture's copy may be installed beside; and no
# maintainer scripts that only call ldconfig, which its trigger runs
# (CPack writes them for any library in /usr/lib). The rest of each
# package as CPack made it.
foreach(deb ${CPACK_PACKAGE_FILES})
    get_filename_component(name ${deb} NAME)
    if(NOT name MATCHES "^libvm-listing")
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "\nMulti-Arch:")
        string(REPLACE "\nSection:" "\nMulti-Arch: same\nSection:" control "${control}")
        file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
    foreach(script postinst postrm)
        if(EXISTS ${tree}/DEBIAN/${script})
            file(READ ${tree}/DEBIAN/${script} text)
            string(REGEX REPLACE "[ \t\n]" "" squeezed "${text}")
            if(squeezed MATCHES [[^#!/bin/shset-eif\["\$1"="[a-z]+"\];thenldconfigfi$]])
                file(REMOVE ${tree}/DEBIAN/${script})
            endif()
        endif()
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
