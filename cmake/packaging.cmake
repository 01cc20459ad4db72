# SPDX-License-Identifier: Apache-2.0
# Installation and packages. Linux gets the usual tree (bin, man1, the doc
# and share folders, and a CMake package); Windows gets one folder to unzip,
# with the programs at the top beside their documents, and the same CMake
# package in lib/cmake/fwSealcode, for firmware projects built on Windows.
include(GNUInstallDirs)

if(WIN32)
  set(FWSEAL_INSTALL_BINDIR .)
  set(FWSEAL_INSTALL_DOCDIR .)
  set(FWSEAL_INSTALL_DEVICEDIR device)
  set(FWSEAL_INSTALL_CMAKEDIR lib/cmake/fwSealcode)
else()
  set(FWSEAL_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  # Debian keeps a package's documents under its package name.
  set(FWSEAL_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/fwsealcode)
  set(FWSEAL_INSTALL_DEVICEDIR ${CMAKE_INSTALL_DATADIR}/fwsealcode/device)
  set(FWSEAL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/fwSealcode)
endif()

install(TARGETS fwSealcode fwSealcheck fwSealsend EXPORT fwSealcodeTargets
        RUNTIME DESTINATION ${FWSEAL_INSTALL_BINDIR})
install(FILES README.md docs/format.md LICENSE DESTINATION ${FWSEAL_INSTALL_DOCDIR})
install(FILES device/fwseal_verify.h device/fwseal_verify.c device/fwseal_upgrade.h
        DESTINATION ${FWSEAL_INSTALL_DEVICEDIR})

if(NOT WIN32)
  # The man pages are roff, with the version filled in; they are installed
  # compressed, as Debian wants, and without a time stamp in the gzip header.
  find_program(FWSEAL_GZIP gzip REQUIRED)
  foreach(page fwSealcode.1 fwSealcheck.1 fwSealsend.1)
    configure_file(docs/man/${page} man/${page} @ONLY)
    add_custom_command(OUTPUT man/${page}.gz
      COMMAND ${FWSEAL_GZIP} -n -9 -c man/${page} > man/${page}.gz
      DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
    list(APPEND FWSEAL_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  # The package's changelog, compressed the same way, and its copyright file,
  # where Debian looks for them.
  add_custom_command(OUTPUT changelog.gz
    COMMAND ${FWSEAL_GZIP} -n -9 -c ${PROJECT_SOURCE_DIR}/docs/changelog > changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog VERBATIM)
  add_custom_target(man_pages ALL DEPENDS ${FWSEAL_MAN_PAGES} ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${FWSEAL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz docs/copyright DESTINATION ${FWSEAL_INSTALL_DOCDIR})
endif()

# find_package(fwSealcode): the two programs as imported executables, and
# fwseal_add_upgrade_file(). The imported paths are relative to the package,
# so an unzipped Windows folder works wherever it lies.
include(CMakePackageConfigHelpers)
install(EXPORT fwSealcodeTargets NAMESPACE fwSealcode:: DESTINATION ${FWSEAL_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/fwSealcodeConfig.cmake.in fwSealcodeConfig.cmake
                              INSTALL_DESTINATION ${FWSEAL_INSTALL_CMAKEDIR})
# Host programs: a firmware project for any CPU may use them.
write_basic_package_version_file(fwSealcodeConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/fwSealcodeConfig.cmake
              ${PROJECT_BINARY_DIR}/fwSealcodeConfigVersion.cmake
              cmake/fwSealcodeFunctions.cmake cmake/fwSealcodeSeal.cmake
        DESTINATION ${FWSEAL_INSTALL_CMAKEDIR})

set(CPACK_PACKAGE_NAME fwSealcode)
set(CPACK_PACKAGE_VENDOR "fwSealcode developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "seal firmware images into checked upgrade files")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Archives and packages of one commit are the same bytes on every build: the
# entries get the commit's time (see cmake/cpack_options.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
# cpack puts tar and zip entries in file-system order; they are put in one.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_repack.cmake)
set(CPACK_FWSEAL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_FWSEAL_PYTHON ${Python3_EXECUTABLE})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fwSealcode-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME fwSealcode-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_NAME fwsealcode)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fwSealcode developers <developers@fwsealcode.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "fwSealcode writes a firmware image, whole or in fixed-size blocks each\n"
      "followed by its 4-byte checksum (sum32 or CRC-32, little- or big-endian),\n"
      "then the checksum of the whole image, and names the file after that\n"
      "checksum. fwSealcheck checks such files and finds out how they were made.\n"
      "fwSealsend installs one over a serial port on a board whose bootloader\n"
      "speaks the reference bootloader's upgrade protocol.\n"
      "The package also holds a C99 verifier and the protocol's header for\n"
      "bootloaders, the format's description and a CMake package with a\n"
      "function that seals an image on every build.")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
  # Depends is worked out from the programs (dpkg-shlibdeps): the C library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
