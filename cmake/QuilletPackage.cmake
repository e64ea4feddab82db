# The Debian package, built by CPack from the install rules (cmake/QuilletInstall.cmake):
#
#   cpack -G DEB --config build/<preset>/CPackConfig.cmake     gives quillet_<version>_<arch>.deb
#
# Its dependencies come from dpkg-shlibdeps on every installed binary, so the Qt libraries of the
# window program arrive with it. Binaries are stripped into the package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmora Quillet team <quillet@velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "document scanning for Velmora scanners")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillet is the desktop scanning program for Velmora's document scanners.
Pages arrive by buffered memory transfer from a TWAIN data source and become
numbered BMP, JPEG, GIF, TIFF or PDF files, or multi-page TIFF and PDF
documents, converted beside the transfer.
.
The package holds the window program quillet, the batch tool quillet-scan,
the TWAIN data source manager libtwaindsm.so, the virtual Velmora scanner and
a TWAIN data source for every scanner SANE drives, attached or on the network.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin (xcb) and the SVG icon and image plugins at run time, which
# dpkg-shlibdeps does not see: the packages that ship plugins are named here. So are the data
# files of searchable and archival PDF: tesseract's English model and glyphless font, the sRGB
# profile. tesseract itself is loaded when recognition starts, so it is named here too (as its
# shlibs file would name it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, libqt6svg6, libtesseract5 (>= 5.3.0), tesseract-ocr-eng, tesseract-ocr-osd, icc-profiles-free")
# The SANE driver reaches network scanners through SANE's airscan backend (eSCL and WSD), and
# scanners on USB that speak IPP over USB through ipp-usb; libsane1 itself comes from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sane-airscan, ipp-usb")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The manager in the library folder is a link into the program folder: ldconfig must see it.
# The package's trigger runs it; CPack's own postinst and postrm, which would call it a second
# time, are taken out of the built package (packaging/debian/drop-ldconfig-scripts.cmake).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/drop-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documents Debian asks of every package: the copyright and the changelog, compressed.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${CMAKE_BINARY_DIR}/share/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/share/doc/changelog.gz
    COMMAND ${QUILLET_GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/share/doc/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/share/doc/changelog
    COMMENT "Compressing the package changelog")
add_custom_target(quillet_package_documents ALL DEPENDS ${CMAKE_BINARY_DIR}/share/doc/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    ${CMAKE_BINARY_DIR}/share/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})

include(CPack)
