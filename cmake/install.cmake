# Installation and packages.
#   cmake --install <build>               the program, man page, completions, docs, service unit
#   cpack -G DEB   (POSIX build)          qorm2_<version>_<arch>.deb; scripts/package.sh makes it
#   cpack -G ZIP   (Windows build)        qorm2.exe with the docs
include(GNUInstallDirs)

set(QORM2_PACKAGE_MAINTAINER "qorm2 maintainers <maintainers@qorm2.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(QORM2_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
    CACHE STRING "Where the zsh completion goes (a folder on zsh's fpath)")
set(QORM2_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE STRING "Where the systemd unit goes")

# The documents that exist in this checkout, sorted so that the package lists them
# in the same order on every machine.
set(_qorm2_docs)
foreach(doc README.md CHANGELOG.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    list(APPEND _qorm2_docs ${PROJECT_SOURCE_DIR}/${doc})
  endif()
endforeach()
file(GLOB _qorm2_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
list(SORT _qorm2_doc_pages)
list(APPEND _qorm2_docs ${_qorm2_doc_pages})
set(_qorm2_man ${PROJECT_SOURCE_DIR}/docs/qorm2.1)
set(_qorm2_license ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  # The ZIP: qorm2.exe at the top, the licence and documents beside it.
  install(TARGETS qorm2 RUNTIME DESTINATION .)
  if(EXISTS ${_qorm2_license})
    install(FILES ${_qorm2_license} DESTINATION . RENAME LICENSE.txt)
  endif()
  install(FILES ${_qorm2_docs} DESTINATION docs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "qorm2-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS qorm2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Man page and changelog compressed without a name or time stamp (gzip -n).
  find_program(QORM2_GZIP gzip REQUIRED)
  if(EXISTS ${_qorm2_man})
    add_custom_command(OUTPUT qorm2.1.gz
                       COMMAND ${QORM2_GZIP} -9nc ${_qorm2_man} > qorm2.1.gz
                       DEPENDS ${_qorm2_man} VERBATIM)
    add_custom_target(qorm2_man ALL DEPENDS qorm2.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/qorm2.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  install(FILES completions/qorm2.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME qorm2)
  install(FILES completions/_qorm2 DESTINATION ${QORM2_ZSH_COMPLETION_DIR})
  install(FILES completions/qorm2.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

  configure_file(packaging/qorm2-watch@.service.in qorm2-watch@.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qorm2-watch@.service DESTINATION ${QORM2_SYSTEMD_UNIT_DIR})
  install(FILES packaging/watch.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES packaging/sysusers.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d
          RENAME qorm2.conf)

  install(FILES ${_qorm2_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_qorm2_epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    set(_qorm2_epoch 0)
  endif()
  execute_process(COMMAND date -u -R -d @${_qorm2_epoch} OUTPUT_VARIABLE _qorm2_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND date -u +%Y -d @${_qorm2_epoch} OUTPUT_VARIABLE _qorm2_year
                  OUTPUT_STRIP_TRAILING_WHITESPACE)

  # Debian's copyright file (machine-readable) with the licence text, and a Debian
  # changelog dated by the commit (SOURCE_DATE_EPOCH) rather than by the build.
  set(_qorm2_license_name "")
  set(_qorm2_license_text "")
  if(EXISTS ${_qorm2_license})
    file(READ ${_qorm2_license} _qorm2_license_raw)
    if(_qorm2_license_raw MATCHES "Apache License")
      set(_qorm2_license_name "Apache-2.0")
      set(_qorm2_license_text
          " On Debian systems, the full text of the Apache License, Version 2.0 can be\n found in the file '/usr/share/common-licenses/Apache-2.0'.\n")
    elseif(_qorm2_license_raw MATCHES "MIT License|Permission is hereby granted")
      set(_qorm2_license_name "MIT")
    endif()
    if(NOT _qorm2_license_text)
      string(REGEX REPLACE "\n\n" "\n.\n" _qorm2_license_text "${_qorm2_license_raw}")
      string(REGEX REPLACE "\n+$" "" _qorm2_license_text "${_qorm2_license_text}")
      string(REGEX REPLACE "\n" "\n " _qorm2_license_text " ${_qorm2_license_text}\n")
      string(REGEX REPLACE "\n \\.\n" "\n .\n" _qorm2_license_text "${_qorm2_license_text}")
    endif()
  endif()
  if(NOT _qorm2_license_name)
    set(_qorm2_license_name "UNKNOWN")
  endif()
  set(_qorm2_copyright_lines "")
  if(EXISTS ${_qorm2_license})
    file(STRINGS ${_qorm2_license} _qorm2_copyright_lines REGEX "^Copyright" LIMIT_COUNT 1)
  endif()
  string(REGEX REPLACE "^Copyright( \\([cC]\\))? *" "" _qorm2_copyright_holder "${_qorm2_copyright_lines}")
  if(NOT _qorm2_copyright_holder)
    set(_qorm2_copyright_holder "${_qorm2_year} qorm2 developers")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: qorm2

Files: *
Copyright: ${_qorm2_copyright_holder}
License: ${_qorm2_license_name}
${_qorm2_license_text}")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  file(WRITE ${PROJECT_BINARY_DIR}/changelog.Debian
"qorm2 (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${QORM2_PACKAGE_MAINTAINER}  ${_qorm2_date}
")
  add_custom_command(OUTPUT changelog.gz
                     COMMAND ${QORM2_GZIP} -9nc changelog.Debian > changelog.gz
                     DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian VERBATIM)
  add_custom_target(qorm2_changelog ALL DEPENDS changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The default build loads libcrypto itself (dlopen), so dpkg-shlibdeps cannot see it.
  if(QORM2_LIBCRYPTO_DLOPEN)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
  endif()
  # The bash completion is active only where bash-completion loads it; libsecret is
  # opened on -keychain only; systemd runs the watcher as a service.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsecret-1-0, systemd")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QORM2_PACKAGE_MAINTAINER}")
endif()

set(CPACK_PACKAGE_NAME qorm2)
set(CPACK_PACKAGE_VENDOR qorm2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QORM2_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file sealing tool with authenticated encryption")
set(CPACK_PACKAGE_DESCRIPTION
"qorm2 seals files with authenticated encryption and manages the keys for
doing so. It seals a file into a self-describing JSON container
(XChaCha20-Poly1305 or AES-256-GCM under a key derived from a 256-bit master
key or an Argon2id passphrase), seals files of any size into a chunked stream
format, watches an inbox folder and seals what arrives, splits keys into
Shamir shares, seals files for the holder of a hybrid X25519 + ML-KEM-1024
public key and signs with ML-DSA-87.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
