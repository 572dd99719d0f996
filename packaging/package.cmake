# SPDX-License-Identifier: MIT
# What a package holds beside the programs and their manual pages, and how CPack makes the
# .deb.  scripts/package makes every release package (the .tar.gz and the .zip from what
# cmake --install puts in place) and their checksums.
if(WIN32)
  # The ZIP for Windows: the two programs, the README and the licence, side by side.
  install(FILES README.md LICENSE DESTINATION .)
else()
  set(doc_dir ${CMAKE_INSTALL_DOCDIR})
  install(FILES README.md LICENSE DESTINATION ${doc_dir})
  install(FILES packaging/copyright DESTINATION ${doc_dir})
  # Debian's name for the change history, compressed as its policy asks.
  set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND sh -c "mkdir -p \"$(dirname \"$2\")\" && gzip -9nc \"$1\" > \"$2\""
            sh ${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog_gz}
    DEPENDS packaging/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${changelog_gz})
  install(FILES ${changelog_gz} DESTINATION ${doc_dir})
endif()

set(CPACK_PACKAGE_NAME zorpf)
set(CPACK_PACKAGE_VENDOR "The zorpf developers")
set(CPACK_PACKAGE_CONTACT "The zorpf developers <maintainers@zorpf.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  return()  # the ZIP is scripts/package's
endif()
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  # dpkg-shlibdeps knows only this machine's libraries.  The same sources and compiler need
  # what they need on amd64, where it is worked out (scripts/test-package compares the two).
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary first and indents the lines that follow it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zorpf and mundavel search the ordinary files of the current directory,
line by line, for keywords given on the command line or listed in the
keyword table SCANTAB, and report each file with a hit: the numbers of the
keywords found, the lines that hold the keyword, or the name alone.

Their report lines and exit statuses (255 after a search, 100 after an
error or a listing) are those of the DOS versions, byte for byte, so that
batch files and scripts written for them keep working. zorpf prints a
banner and searches every file; mundavel prints no banner and searches
only files with the extension TXT.")

include(CPack)
