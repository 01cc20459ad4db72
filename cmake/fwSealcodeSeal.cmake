# SPDX-License-Identifier: Apache-2.0
# The build steps of fwseal_add_upgrade_file(), run on every build.
# FWSEAL_STEP convert turns the input into the flat image, which the seal
# steps of its folder share. FWSEAL_STEP seal seals the image again only when
# its bytes, fwSealcode or the parameters changed, or the upgrade file is
# gone; the previous build's file (its name holds the old checksum) is
# removed, and the new final name goes to the name file.
if(FWSEAL_STEP STREQUAL "convert")
  set(required SOURCE IMAGE FORMAT OBJCOPY)
elseif(FWSEAL_STEP STREQUAL "seal")
  set(required TOOL IMAGE METHOD ORDER BLOCK DIRECTORY NAME_FILE STAMP WHAT)
else()
  message(FATAL_ERROR "fwSealcodeSeal.cmake: FWSEAL_STEP must be convert or seal")
endif()
foreach(variable IN LISTS required)
  if(NOT DEFINED FWSEAL_${variable})
    message(FATAL_ERROR "fwSealcodeSeal.cmake: FWSEAL_${variable} is not set")
  endif()
endforeach()

if(FWSEAL_STEP STREQUAL "convert")
  set(made ${FWSEAL_SOURCE})
else()
  set(made ${FWSEAL_IMAGE})
endif()
if(NOT EXISTS "${made}")
  message(FATAL_ERROR "fwSealcode: ${made} was not made. If a POST_BUILD step makes it, "
                      "name that step's target in DEPENDS of fwseal_add_upgrade_file().")
endif()

if(FWSEAL_STEP STREQUAL "convert")
  # Made again on every build and kept only if it differs, so that an
  # unchanged ELF seals nothing.
  cmake_path(GET FWSEAL_IMAGE PARENT_PATH folder)
  file(MAKE_DIRECTORY ${folder})
  set(options -O binary)
  if(NOT FWSEAL_FORMAT STREQUAL "elf")
    list(PREPEND options -I ${FWSEAL_FORMAT})
  endif()
  if(NOT FWSEAL_GAP_FILL STREQUAL "")
    list(APPEND options --gap-fill ${FWSEAL_GAP_FILL})
  endif()
  if(NOT FWSEAL_PAD_TO STREQUAL "")
    list(APPEND options --pad-to ${FWSEAL_PAD_TO})
  endif()
  execute_process(COMMAND ${FWSEAL_OBJCOPY} ${options} ${FWSEAL_SOURCE} ${FWSEAL_IMAGE}.new
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(REMOVE ${FWSEAL_IMAGE}.new)
    message(FATAL_ERROR "fwSealcode: ${FWSEAL_OBJCOPY} ${options} ${FWSEAL_SOURCE} failed:\n${errors}")
  endif()
  file(COPY_FILE ${FWSEAL_IMAGE}.new ${FWSEAL_IMAGE} ONLY_IF_DIFFERENT)
  file(REMOVE ${FWSEAL_IMAGE}.new)
  return()
endif()
file(MAKE_DIRECTORY ${FWSEAL_DIRECTORY})

# What the sealed file is made of; the same state and the same file: no work.
file(SHA256 ${FWSEAL_IMAGE} image_hash)
file(SHA256 ${FWSEAL_TOOL} tool_hash)
set(state "${image_hash} ${tool_hash} ${FWSEAL_METHOD} ${FWSEAL_ORDER} ${FWSEAL_BLOCK}")
cmake_path(GET FWSEAL_IMAGE FILENAME image_name)
set(provisional "${image_name}.${FWSEAL_METHOD}")
set(previous "")
if(EXISTS ${FWSEAL_NAME_FILE})
  file(STRINGS ${FWSEAL_NAME_FILE} previous LIMIT_COUNT 1)
  # Only a name as this script writes it: this image and method and a tag.
  # Anything else (another image's file in a shared folder, or a path with a
  # drive or a backslash, which Windows would follow) is neither kept nor
  # removed.
  string(LENGTH "${provisional}" length)
  string(LENGTH "${previous}" previous_length)
  set(head "")
  set(tail "")
  if(previous_length GREATER length)
    string(SUBSTRING "${previous}" 0 ${length} head)
    string(SUBSTRING "${previous}" ${length} -1 tail)
  endif()
  if(NOT head STREQUAL provisional OR NOT tail MATCHES "^\\[[0-9a-f]+\\]$")
    set(previous "")
  endif()
endif()
set(stamp "")
if(EXISTS ${FWSEAL_STAMP})
  file(READ ${FWSEAL_STAMP} stamp)
endif()
if(NOT previous STREQUAL "" AND EXISTS "${FWSEAL_DIRECTORY}/${previous}" AND stamp STREQUAL state)
  set(final ${previous})
else()
  message(STATUS "Sealing ${FWSEAL_WHAT}")
  if(NOT previous STREQUAL "")
    file(REMOVE ${FWSEAL_DIRECTORY}/${previous})
  endif()
  file(REMOVE ${FWSEAL_NAME_FILE} ${FWSEAL_STAMP})
  execute_process(
    COMMAND ${FWSEAL_LAUNCHER} ${FWSEAL_TOOL} -n ${FWSEAL_IMAGE} -t ${FWSEAL_METHOD}
            -e ${FWSEAL_ORDER} -s ${FWSEAL_BLOCK}
    WORKING_DIRECTORY ${FWSEAL_DIRECTORY}
    RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE} failed (${status}):\n${report}${errors}")
  endif()
  # The report line ends in the tag; the final name is the provisional one
  # and the tag.
  if(NOT report MATCHES " ([0-9a-f]+)\n$")
    message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE}: no tag in its report:\n${report}")
  endif()
  set(final "${provisional}[${CMAKE_MATCH_1}]")
  if(NOT EXISTS "${FWSEAL_DIRECTORY}/${final}")
    message(FATAL_ERROR "fwSealcode -n ${FWSEAL_IMAGE}: ${final} was not made:\n${report}${errors}")
  endif()
  file(WRITE ${FWSEAL_NAME_FILE} "${final}\n")
  file(WRITE ${FWSEAL_STAMP} "${state}")
  message(STATUS "${FWSEAL_DIRECTORY}/${final}")
endif()

if(NOT FWSEAL_COPY_TO STREQUAL "")
  cmake_path(GET FWSEAL_COPY_TO PARENT_PATH copy_folder)
  file(MAKE_DIRECTORY ${copy_folder})
  file(COPY_FILE ${FWSEAL_DIRECTORY}/${final} ${FWSEAL_COPY_TO} ONLY_IF_DIFFERENT)
endif()
