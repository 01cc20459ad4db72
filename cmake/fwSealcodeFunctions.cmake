# fwseal_add_upgrade_file(TARGET <name> INPUT <image>
#                         [METHOD sum32|crc32] [ORDER little|big] [BLOCK <bytes>]
#                         [OUTPUT_DIRECTORY <dir>] [DEPENDS <files or targets>...])
#
# Adds the target <name>, built by default, that seals <image> with
# fwSealcode whenever the image (or fwSealcode) changes. The defaults are
# fwSealcode's own: sum32, little, and BLOCK 0, the image whole.
#
# A relative INPUT is taken from the current source folder, unless it is a
# file that this folder's build makes, such as the output of objcopy.
# fwSealcode runs in <dir>, by default <current build folder>/<name>. The
# final file's name carries its checksum, so it is known only once the file
# is made: the build writes it, one line, to <dir>/<name>.name. The target's
# properties FWSEAL_UPGRADE_DIRECTORY and FWSEAL_UPGRADE_NAME_FILE hold both
# paths. Each target has a folder of its own, so several can seal one image
# in the same parallel build.
function(fwseal_add_upgrade_file)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;INPUT;METHOD;ORDER;BLOCK;OUTPUT_DIRECTORY"
                        "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwseal_add_upgrade_file: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT arg_INPUT)
    message(FATAL_ERROR "fwseal_add_upgrade_file: TARGET and INPUT are required")
  endif()
  if(NOT DEFINED arg_METHOD)
    set(arg_METHOD sum32)
  endif()
  if(NOT DEFINED arg_ORDER)
    set(arg_ORDER little)
  endif()
  if(NOT DEFINED arg_BLOCK)
    set(arg_BLOCK 0)
  endif()
  # fwSealcode itself takes any method or order word; a build should not.
  if(NOT arg_METHOD MATCHES "^(sum32|crc32)$")
    message(FATAL_ERROR "fwseal_add_upgrade_file: METHOD must be sum32 or crc32, not '${arg_METHOD}'")
  endif()
  if(NOT arg_ORDER MATCHES "^(little|big)$")
    message(FATAL_ERROR "fwseal_add_upgrade_file: ORDER must be little or big, not '${arg_ORDER}'")
  endif()
  if(NOT arg_BLOCK MATCHES "^[0-9]+$" OR arg_BLOCK GREATER 2147483647)
    message(FATAL_ERROR
            "fwseal_add_upgrade_file: BLOCK must be 0 (whole) or a size in bytes, not '${arg_BLOCK}'")
  endif()
  if(NOT TARGET fwSealcode::fwSealcode)
    message(FATAL_ERROR "fwseal_add_upgrade_file: fwSealcode::fwSealcode is not known here; "
                        "call find_package(fwSealcode) first")
  endif()

  set(input ${arg_INPUT})
  if(NOT IS_ABSOLUTE ${input})
    get_source_file_property(generated ${CMAKE_CURRENT_BINARY_DIR}/${input} GENERATED)
    if(generated)
      set(input ${CMAKE_CURRENT_BINARY_DIR}/${input})
    else()
      set(input ${CMAKE_CURRENT_SOURCE_DIR}/${input})
    endif()
  endif()
  set(directory ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET})
  if(DEFINED arg_OUTPUT_DIRECTORY)
    cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
               OUTPUT_VARIABLE directory)
  endif()
  set(name_file ${directory}/${arg_TARGET}.name)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fwSealcodeSeal.cmake)
  cmake_path(GET input FILENAME image_name)
  set(layout "blocks of ${arg_BLOCK}")
  if(arg_BLOCK EQUAL 0)
    set(layout whole)
  endif()

  add_custom_command(OUTPUT ${name_file}
    COMMAND ${CMAKE_COMMAND} -DFWSEAL_TOOL=$<TARGET_FILE:fwSealcode::fwSealcode>
            -DFWSEAL_IMAGE=${input} -DFWSEAL_METHOD=${arg_METHOD} -DFWSEAL_ORDER=${arg_ORDER}
            -DFWSEAL_BLOCK=${arg_BLOCK} -DFWSEAL_DIRECTORY=${directory}
            -DFWSEAL_NAME_FILE=${name_file} -P ${script}
    DEPENDS ${input} $<TARGET_FILE:fwSealcode::fwSealcode> ${script} ${arg_DEPENDS}
    COMMENT "Sealing ${image_name}: ${arg_METHOD} ${arg_ORDER}, ${layout}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ALL DEPENDS ${name_file})
  set_target_properties(${arg_TARGET} PROPERTIES FWSEAL_UPGRADE_DIRECTORY ${directory}
                                                 FWSEAL_UPGRADE_NAME_FILE ${name_file})
endfunction()
