# SPDX-License-Identifier: Apache-2.0
# Run by cpack after it has made the packages (see cmake/repack.py).
foreach(file ${CPACK_PACKAGE_FILES})
  if(file MATCHES "\\.(tar\\.gz|zip)$")
    execute_process(COMMAND ${CPACK_FWSEAL_PYTHON} ${CPACK_FWSEAL_SOURCE_DIR}/cmake/repack.py ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
