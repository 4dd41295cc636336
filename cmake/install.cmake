# Installing: `cmake --install build [--prefix DIR]` lays the program out as any Linux program,
#   bin/                         folivo and the tools
#   lib/<multiarch>/             Glyphor and its engine (with the engine's header in include/)
#   lib/<multiarch>/folivo/      the modules the program loads when first needed (web views, PDF
#                                view, the Magick picture codecs)
#   lib/<multiarch>/folivo/plugins/  the PDF viewer's plug-ins (Quisk)
#   share/folivo/                the files the program only reads (background picture, templates)
#   share/applications/, share/mime/packages/, share/icons/hicolor/  desktop entry, book type, icon
# The installed program finds its data in ../share/folivo, its modules in ../lib/<multiarch>/folivo
# and its plug-ins in ../lib/<multiarch>/folivo/plugins, all relative to its own folder, so any
# prefix works.
# `cpack -G DEB` (run in the build folder) packs the same tree as a Debian package.
# The module and plug-in folders are set in the top CMakeLists.txt, where the program's
# look-ups take them from.

set(programs folivo folivo-book folivo-server folivo-trace)
foreach(p IN LISTS programs)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET quisk)
  install(TARGETS quisk LIBRARY DESTINATION ${FOLIVO_INSTALL_PLUGIN_DIR})
endif()
# The program's modules (app/core/program_modules.h): loaded by path, never linked by a program
# that is installed.
foreach(m folivo_webviews folivo_pdfview folivo_magick)
  if(TARGET ${m})
    install(TARGETS ${m} LIBRARY DESTINATION ${FOLIVO_INSTALL_MODULE_DIR})
  endif()
endforeach()
# Glyphor finds its engine beside itself, folivo-ocr finds Glyphor in the library folder, under
# whatever prefix they were installed.
if(TARGET glyphor)
  set_target_properties(glyphor hwsdk PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
if(TARGET folivo-ocr)
  file(RELATIVE_PATH lib_from_bin /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(folivo-ocr PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
endif()

# Data the program reads: the default background picture and the record templates.
file(GLOB folivo_templates ${FOLIVO_RES_DIR}/*.dat)
install(FILES ${FOLIVO_RES_DIR}/001.jpg ${folivo_templates} DESTINATION ${CMAKE_INSTALL_DATADIR}/folivo)
install(FILES ${FOLIVO_RES_DIR}/folivo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${FOLIVO_RES_DIR}/folivo-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME folivo.xml)
foreach(size 16 32 48 64 128 256)
  install(FILES ${FOLIVO_RES_DIR}/icons/folivo-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME folivo.png)
endforeach()
install(FILES ${FOLIVO_RES_DIR}/icons/folivo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The Debian package. Shared libraries give their packages through dpkg-shlibdeps (the modules'
# too: the Magick libraries); the rest are what the program loads or runs without linking it:
# libcurl (the login), DjVuLibre (the first DjVu page), Qt's plug-ins (image formats, SVG icons),
# the web engine's helper process, the icon theme it falls back on, a CJK font, the OCR data,
# xdg-email, and the tools that take the book type and the icon into the desktop's caches.
set(CPACK_PACKAGE_NAME folivo)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reader and library client for scanned books (.QVB)")
set(CPACK_PACKAGE_CONTACT "Folivo maintainers <folivo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libcurl4, libdjvulibre21, qt6-image-formats-plugins, libqt6svg6, libqt6webenginecore6-bin, breeze-icon-theme, hicolor-icon-theme, fonts-wqy-zenhei | fonts-noto-cjk, tesseract-ocr-eng, tesseract-ocr-chi-sim, xdg-utils, shared-mime-info")
set(CPACK_GENERATOR DEB)
include(CPack)
