# What `cmake --install` lays out under the prefix:
#
#   lib/quillet/        the program folder: quillet, quillet-scan, ZOZadiRavuvoz.so, Ze2ZED.so,
#                       the English VmQuillet_lng.ini, the manager libtwaindsm.so* and its helper
#                       twaindsm-identity, which the manager finds beside its own real file
#   lib/twain/          the data sources, where the manager of the program folder looks
#   bin/                quillet and quillet-scan, links into the program folder
#   <library folder>/   libtwaindsm.so(.2), links to the manager, for other TWAIN programs, with
#                       the data sources as real files in twain/ beside them (other managers
#                       pass over links to .ds files); our manager, loaded through the link,
#                       searches beside its real file instead
#   share/              desktop entry, icons, AppStream metainfo, man pages, copyright
#
# The programs find the manager through their run path $ORIGIN, the program folder; nothing
# installed keeps a run path into the build tree.
include(GNUInstallDirs)

set(QUILLET_INSTALL_PROGRAM_FOLDER lib/quillet)
set(QUILLET_INSTALL_SOURCE_FOLDER lib/twain)
# The loader's own folder: the multiarch one on Debian (searched under /usr and /usr/local).
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(QUILLET_INSTALL_LIBRARY_FOLDER lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
    set(QUILLET_INSTALL_LIBRARY_FOLDER ${CMAKE_INSTALL_LIBDIR})
endif()

set(QUILLET_INSTALL_LINKS ${CMAKE_BINARY_DIR}/install-links)
# A symbolic link in the build tree, installed as a link (file(INSTALL) keeps links as they are):
# `name` in `folder` pointing at `target`, both below the prefix.
function(quillet_install_link folder name target)
    file(RELATIVE_PATH relative /prefix/${folder} /prefix/${target})
    file(MAKE_DIRECTORY ${QUILLET_INSTALL_LINKS}/${folder})
    file(CREATE_LINK ${relative} ${QUILLET_INSTALL_LINKS}/${folder}/${name} SYMBOLIC)
    install(FILES ${QUILLET_INSTALL_LINKS}/${folder}/${name} DESTINATION ${folder})
endfunction()

# The program folder (the window program only where it is built).
set(QUILLET_INSTALLED_PROGRAMS quillet-scan)
if(TARGET quillet)
    list(PREPEND QUILLET_INSTALLED_PROGRAMS quillet)
endif()
# The program folder is the run path in the build tree as well: both programs sit in it there
# too. Linking them with it at once also keeps CMake from padding the build's run path for the
# rewrite at install, with an empty entry, which the loader takes for the current directory.
set_target_properties(${QUILLET_INSTALLED_PROGRAMS} PROPERTIES
    INSTALL_RPATH "$ORIGIN"
    BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS ${QUILLET_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${QUILLET_INSTALL_PROGRAM_FOLDER})
install(TARGETS ZOZadiRavuvoz Ze2ZED twaindsm LIBRARY DESTINATION ${QUILLET_INSTALL_PROGRAM_FOLDER})
install(TARGETS twaindsm-identity RUNTIME DESTINATION ${QUILLET_INSTALL_PROGRAM_FOLDER})
install(FILES ${QUILLET_LANGUAGE_FILE} DESTINATION ${QUILLET_INSTALL_PROGRAM_FOLDER})
foreach(program ${QUILLET_INSTALLED_PROGRAMS})
    quillet_install_link(${CMAKE_INSTALL_BINDIR} ${program}
        ${QUILLET_INSTALL_PROGRAM_FOLDER}/${program})
endforeach()

# The data sources: the virtual scanner, and the SANE driver with its Setup module (where the
# window program is built) and its configuration as shipped, which takes the first device SANE
# finds, local ones first.
set(QUILLET_INSTALLED_SOURCES velmora_virtual_ds velmora_sane_ds)
if(TARGET velmora_sane_setup)
    list(APPEND QUILLET_INSTALLED_SOURCES velmora_sane_setup)
endif()
set(QUILLET_INSTALLED_SOURCE_FILES ${PROJECT_SOURCE_DIR}/twain/sources/sane/velmora-sane.ini)
install(TARGETS ${QUILLET_INSTALLED_SOURCES} LIBRARY DESTINATION ${QUILLET_INSTALL_SOURCE_FOLDER})
install(FILES ${QUILLET_INSTALLED_SOURCE_FILES} DESTINATION ${QUILLET_INSTALL_SOURCE_FOLDER})

# The manager where other TWAIN programs load it, and the sources beside it as real files.
get_target_property(QUILLET_MANAGER_SOVERSION twaindsm SOVERSION)
get_target_property(QUILLET_MANAGER_VERSION twaindsm VERSION)
foreach(name libtwaindsm.so libtwaindsm.so.${QUILLET_MANAGER_SOVERSION})
    quillet_install_link(${QUILLET_INSTALL_LIBRARY_FOLDER} ${name}
        ${QUILLET_INSTALL_PROGRAM_FOLDER}/libtwaindsm.so.${QUILLET_MANAGER_VERSION})
endforeach()
install(TARGETS ${QUILLET_INSTALLED_SOURCES}
    LIBRARY DESTINATION ${QUILLET_INSTALL_LIBRARY_FOLDER}/twain)
install(FILES ${QUILLET_INSTALLED_SOURCE_FILES}
    DESTINATION ${QUILLET_INSTALL_LIBRARY_FOLDER}/twain)

# The desktop: entry, icons, AppStream metainfo.
set(QUILLET_APPSTREAM_ID com.velmora.quillet)
# Where the screenshot of the window (resources/screenshots/quillet-main.png) is published;
# AppStream wants a web address for it.
set(QUILLET_SCREENSHOT_URL
    "https://velmora.example/quillet/screenshots/quillet-main.png"
    CACHE STRING "Web address of the window's screenshot named in the AppStream metainfo")
configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/quillet.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/share/${QUILLET_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/quillet.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/share/${QUILLET_APPSTREAM_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/quillet.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The hicolor PNGs, rendered from the SVG by the build.
find_program(QUILLET_RSVG_CONVERT rsvg-convert REQUIRED)
set(QUILLET_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(QUILLET_ICON_PNGS)
foreach(size ${QUILLET_ICON_SIZES})
    set(png ${CMAKE_BINARY_DIR}/share/icons/${size}x${size}/quillet.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/icons/${size}x${size}
        COMMAND ${QUILLET_RSVG_CONVERT} -w ${size} -h ${size}
                ${PROJECT_SOURCE_DIR}/resources/icons/quillet.svg -o ${png}
        DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/quillet.svg
        COMMENT "Rendering the ${size}x${size} program icon")
    list(APPEND QUILLET_ICON_PNGS ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Man pages, compressed as Debian wants them (gzip -n: no name or time stamp inside).
find_program(QUILLET_GZIP gzip REQUIRED)
set(QUILLET_MAN_PAGES)
foreach(page quillet.1 quillet-scan.1)
    set(gz ${CMAKE_BINARY_DIR}/share/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man
        COMMAND ${QUILLET_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/man/${page} > ${gz}
        DEPENDS ${PROJECT_SOURCE_DIR}/resources/man/${page}
        COMMENT "Compressing the man page ${page}")
    list(APPEND QUILLET_MAN_PAGES ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(quillet_desktop_files ALL DEPENDS ${QUILLET_ICON_PNGS} ${QUILLET_MAN_PAGES})

# A stripped install (cmake --install --strip, and so the package) also loses the sections that
# strip leaves and nothing reads at run time: the compilers' names (.comment) and the old-style
# notes (.note), as Debian's own dh_strip removes them.
set(QUILLET_INSTALLED_BINARIES)
foreach(target ${QUILLET_INSTALLED_PROGRAMS} ZOZadiRavuvoz Ze2ZED twaindsm twaindsm-identity)
    list(APPEND QUILLET_INSTALLED_BINARIES
        "${QUILLET_INSTALL_PROGRAM_FOLDER}/$<TARGET_FILE_NAME:${target}>")
endforeach()
foreach(target ${QUILLET_INSTALLED_SOURCES})
    foreach(folder ${QUILLET_INSTALL_SOURCE_FOLDER} ${QUILLET_INSTALL_LIBRARY_FOLDER}/twain)
        list(APPEND QUILLET_INSTALLED_BINARIES "${folder}/$<TARGET_FILE_NAME:${target}>")
    endforeach()
endforeach()
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(file ${QUILLET_INSTALLED_BINARIES})
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\"
                COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()")
