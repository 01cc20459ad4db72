# SPDX-License-Identifier: Apache-2.0
# What every shipped program gets: on Windows, its version information and
# manifest; on Linux, the C++ runtime linked in, so that the package needs
# nothing beyond the C library.
function(fwseal_program target description)
  if(WIN32)
    set(FWSEAL_RC_NAME ${target})
    set(FWSEAL_RC_DESCRIPTION ${description})
    set(FWSEAL_RC_MANIFEST ${PROJECT_SOURCE_DIR}/src/platform/win32.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/src/platform/win32.rc.in ${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
                 ${FWSEAL_RC_MANIFEST})
  elseif(NOT FWSEALCODE_SANITIZE)
    # The sanitizers replace operator new; a static libstdc++ would hide it.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
