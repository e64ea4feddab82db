# Run by CPack after it built the Debian package (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with shared objects under /usr/lib a postinst and a postrm that only
# call ldconfig, and offers no way to leave them out. This package has its ldconfig trigger
# instead (packaging/debian/triggers), as Debian wants, so the two scripts are taken out: the
# package is unpacked and packed again by dpkg-deb, its files, their modes and times and the
# other control files unchanged, owned by root as before.
find_program(QUILLET_DPKG_DEB dpkg-deb REQUIRED)
foreach(package ${CPACK_PACKAGE_FILES})
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${QUILLET_DPKG_DEB} --raw-extract ${package} ${tree}
        COMMAND_ERROR_IS_FATAL ANY)
    foreach(script postinst postrm)
        if(NOT EXISTS ${tree}/DEBIAN/${script})
            continue()
        endif()
        # Only the scripts CPack wrote go, with nothing but its ldconfig call in them.
        file(STRINGS ${tree}/DEBIAN/${script} lines)
        list(FILTER lines EXCLUDE REGEX
            "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|\tldconfig|fi|)$")
        if(NOT lines)
            file(REMOVE ${tree}/DEBIAN/${script})
        endif()
    endforeach()
    execute_process(COMMAND ${QUILLET_DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${package}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
