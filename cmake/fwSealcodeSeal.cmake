# The build step of fwseal_add_upgrade_file(): seals the image in the
# target's folder, removes the previous build's file (its name holds the old
# checksum), and writes the new final name to the name file.
foreach(variable TOOL IMAGE METHOD ORDER BLOCK DIRECTORY NAME_FILE)
  if(NOT DEFINED FWSEAL_${variable})
    message(FATAL_ERROR "fwSealcodeSeal.cmake: FWSEAL_${variable} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${FWSEAL_DIRECTORY})
if(EXISTS ${FWSEAL_NAME_FILE})
  file(STRINGS ${FWSEAL_NAME_FILE} previous LIMIT_COUNT 1)
  # Only a plain name in this folder, as this script wrote it.
  if(previous MATCHES "^[^/\\\\]+\\[[0-9a-f]+\\]$")
    file(REMOVE ${FWSEAL_DIRECTORY}/${previous})
  endif()
  file(REMOVE ${FWSEAL_NAME_FILE})
endif()

execute_process(
  COMMAND ${FWSEAL_TOOL} -n ${FWSEAL_IMAGE} -t ${FWSEAL_METHOD} -e ${FWSEAL_ORDER} -s ${FWSEAL_BLOCK}
  WORKING_DIRECTORY ${FWSEAL_DIRECTORY}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE} failed (${status}):\n${report}${errors}")
endif()

# The report line ends in the tag; the final name is the provisional one and
# the tag.
if(NOT report MATCHES " ([0-9a-f]+)\n$")
  message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE}: no tag in its report:\n${report}")
endif()
cmake_path(GET FWSEAL_IMAGE FILENAME image_name)
set(final "${image_name}.${FWSEAL_METHOD}[${CMAKE_MATCH_1}]")
if(NOT EXISTS "${FWSEAL_DIRECTORY}/${final}")
  message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE}: ${final} was not made:\n${report}${errors}")
endif()
file(WRITE ${FWSEAL_NAME_FILE} "${final}\n")
message(STATUS "${FWSEAL_DIRECTORY}/${final}")
