# SPDX-License-Identifier: Apache-2.0
# fwseal_add_upgrade_file(TARGET <name> INPUT <image, ELF, HEX, SREC or target>
#                         [METHOD sum32|crc32] [ORDER little|big] [BLOCK <bytes>]
#                         [GAP_FILL <byte>] [PAD_TO <address or size>]
#                         [OUTPUT_DIRECTORY <dir>] [COPY_TO <path>]
#                         [DEPENDS <files or targets>...])
#
# Adds the target <name>, built by default, that seals the firmware image
# with fwSealcode. The defaults are fwSealcode's own: sum32, little, and
# BLOCK 0, the image whole.
#
# INPUT is what the firmware build makes:
# - an executable target, or a file ending in .elf, .axf, .hex, .ihex, .srec
#   or .s19: it is turned into the flat image <stem>.bin in <dir> with the
#   toolchain's objcopy (CMAKE_OBJCOPY), and that is sealed;
# - any other file is the flat image itself. A relative name is a file that
#   this folder's build makes (by add_custom_command(OUTPUT), wherever that
#   call stands, or by a POST_BUILD step of a target named in DEPENDS), or
#   else a file of the source folder.
# GAP_FILL and PAD_TO pass through to objcopy (--gap-fill, --pad-to); with
# either of them a flat image goes through objcopy too.
#
# The step runs on every build and seals again only when something changed:
# the image's bytes, fwSealcode, the parameters, or a missing upgrade file.
# fwSealcode runs in <dir>, by default <current build folder>/<name>. The
# final file's name carries its checksum, so it is known only once the file
# is made: the build writes it, one line, to <dir>/<name>.name. The target's
# properties FWSEAL_UPGRADE_DIRECTORY and FWSEAL_UPGRADE_NAME_FILE hold both
# paths. COPY_TO also puts the sealed file at a fixed path, for flash tools
# that look for one name; FWSEAL_UPGRADE_COPY holds it.
#
# Targets may share what they read and where they write: an image that a
# rule makes is made once, by one target that every step waits for; an ELF,
# HEX or SREC is converted once per folder. Targets on one image and method
# in one folder (say crc32 little and big in release/) run one after the
# other, as fwSealcode writes both under one provisional name; the same
# image, method and order there would give the same final name, and stop the
# configure step.
#
# FWSEAL_LAUNCHER, if set where the function is called, is the command that
# runs fwSealcode (a list: the program and its options). It lets a Linux
# host use the Windows package, whose fwSealcode.exe needs Wine:
# -DFWSEAL_LAUNCHER=wine. Without it, a .exe on a host that is not Windows
# stops the configure step.
function(fwseal_add_upgrade_file)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
                        "TARGET;INPUT;METHOD;ORDER;BLOCK;OUTPUT_DIRECTORY;GAP_FILL;PAD_TO;COPY_TO"
                        "DEPENDS")
  set(fn fwseal_add_upgrade_file)
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fn}: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT arg_INPUT)
    message(FATAL_ERROR "${fn}: TARGET and INPUT are required")
  endif()
  # A quoted list would reach if() and the paths as several words.
  foreach(key TARGET INPUT OUTPUT_DIRECTORY COPY_TO)
    if(arg_${key} MATCHES ";")
      message(FATAL_ERROR "${fn}: ${key} must be one name, not the list '${arg_${key}}'")
    endif()
  endforeach()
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
    message(FATAL_ERROR "${fn}: METHOD must be sum32 or crc32, not '${arg_METHOD}'")
  endif()
  if(NOT arg_ORDER MATCHES "^(little|big)$")
    message(FATAL_ERROR "${fn}: ORDER must be little or big, not '${arg_ORDER}'")
  endif()
  if(NOT arg_BLOCK MATCHES "^[0-9]+$" OR arg_BLOCK GREATER 2147483647)
    message(FATAL_ERROR "${fn}: BLOCK must be 0 (whole) or a size in bytes, not '${arg_BLOCK}'")
  endif()
  if(DEFINED arg_GAP_FILL AND NOT arg_GAP_FILL MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
    message(FATAL_ERROR "${fn}: GAP_FILL must be a byte value, not '${arg_GAP_FILL}'")
  endif()
  if(DEFINED arg_PAD_TO AND NOT arg_PAD_TO MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
    message(FATAL_ERROR "${fn}: PAD_TO must be an address or a size, not '${arg_PAD_TO}'")
  endif()
  if(NOT TARGET fwSealcode::fwSealcode)
    message(FATAL_ERROR "${fn}: fwSealcode::fwSealcode is not known here; "
                        "call find_package(fwSealcode) first")
  endif()
  # The Windows package on another host: say so now, not at the first build.
  if(NOT FWSEAL_LAUNCHER AND NOT CMAKE_HOST_WIN32)
    get_target_property(configurations fwSealcode::fwSealcode IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
      get_target_property(location fwSealcode::fwSealcode IMPORTED_LOCATION_${configuration})
      if(location MATCHES "\\.[eE][xX][eE]$")
        message(FATAL_ERROR "${fn}: fwSealcode::fwSealcode is the Windows program ${location}; "
                            "on this host set FWSEAL_LAUNCHER to what runs it (e.g. wine), or "
                            "use the package for this host")
      endif()
    endforeach()
  endif()

  set(directory ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET})
  if(DEFINED arg_OUTPUT_DIRECTORY)
    cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
               NORMALIZE OUTPUT_VARIABLE directory)
  endif()
  set(copy "")
  if(DEFINED arg_COPY_TO)
    cmake_path(ABSOLUTE_PATH arg_COPY_TO BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE
               OUTPUT_VARIABLE copy)
  endif()

  # The target exists at once, for add_dependencies() and the properties; the
  # step that seals is added at the end of this folder's CMakeLists.txt, when
  # every rule that may make the image is known, wherever it stands.
  add_custom_target(${arg_TARGET} ALL)
  set_target_properties(${arg_TARGET} PROPERTIES
    FWSEAL_UPGRADE_DIRECTORY ${directory}
    FWSEAL_UPGRADE_NAME_FILE ${directory}/${arg_TARGET}.name
    FWSEAL_UPGRADE_COPY "${copy}")
  set(arg_LAUNCHER "${FWSEAL_LAUNCHER}")
  foreach(key INPUT METHOD ORDER BLOCK GAP_FILL PAD_TO DEPENDS LAUNCHER)
    set_property(TARGET ${arg_TARGET} PROPERTY _FWSEAL_${key} "${arg_${key}}")
  endforeach()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _fwseal_add_seal_step [[${arg_TARGET}]])")
endfunction()

# What INPUT names, decided once the folder is read: the file to seal or to
# convert, how objcopy reads it, and what the step must wait for.
function(_fwseal_add_seal_step target)
  set(fn fwseal_add_upgrade_file)
  foreach(key INPUT METHOD ORDER BLOCK GAP_FILL PAD_TO DEPENDS LAUNCHER)
    get_target_property(${key} ${target} _FWSEAL_${key})
  endforeach()
  get_target_property(directory ${target} FWSEAL_UPGRADE_DIRECTORY)
  get_target_property(name_file ${target} FWSEAL_UPGRADE_NAME_FILE)
  get_target_property(copy ${target} FWSEAL_UPGRADE_COPY)

  set(file_depends "")
  set(target_depends "")
  foreach(dependency IN LISTS DEPENDS)
    if(TARGET ${dependency})
      list(APPEND target_depends ${dependency})
    else()
      list(APPEND file_depends ${dependency})
    endif()
  endforeach()

  set(format binary)
  set(made_by_rule FALSE)
  set(input_type "")
  if(TARGET ${INPUT})
    get_target_property(input_type ${INPUT} TYPE)
  endif()
  if(input_type STREQUAL "EXECUTABLE")
    # An executable target: its ELF, whatever file of that name also exists.
    set(source $<TARGET_FILE:${INPUT}>)
    set(stem ${INPUT})
    set(format elf)
    list(APPEND target_depends ${INPUT})
  else()
    set(source ${INPUT})
    if(NOT IS_ABSOLUTE ${source})
      get_source_file_property(generated ${CMAKE_CURRENT_BINARY_DIR}/${source} GENERATED)
      if(generated OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        set(source ${CMAKE_CURRENT_BINARY_DIR}/${source})
      else()
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      endif()
    endif()
    get_source_file_property(made_by_rule ${source} GENERATED)
    cmake_path(GET source STEM LAST_ONLY stem)
    cmake_path(GET source EXTENSION LAST_ONLY extension)
    string(TOLOWER "${extension}" extension)
    if(extension MATCHES "^\\.(elf|axf)$")
      set(format elf)
    elseif(extension MATCHES "^\\.(hex|ihex)$")
      set(format ihex)
    elseif(extension MATCHES "^\\.(srec|s19)$")
      set(format srec)
    endif()
    # A file that no rule makes and that is not there: only a target's
    # POST_BUILD step can make it, and that target must be named.
    if(NOT made_by_rule AND NOT EXISTS ${source} AND NOT target_depends)
      message(FATAL_ERROR
              "${fn}(${target}): INPUT ${INPUT} is not a file, and no rule of this folder makes "
              "it. If a POST_BUILD step of a target makes it, name that target in DEPENDS; if "
              "add_custom_command(OUTPUT) makes it, call that in this folder.")
    endif()
  endif()

  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fwSealcodeSeal.cmake)

  # A file that a rule makes: one target runs the rule and every step waits
  # for it. Listed by each step, the rule would run once per step (Makefiles
  # give every target its own copy), and one run would rewrite the image
  # while another step reads it.
  if(made_by_rule)
    _fwseal_key(key "${source}")
    get_property(image_target GLOBAL PROPERTY _FWSEAL_RULE_${key})
    if(NOT image_target)
      string(SUBSTRING ${key} 0 12 short)
      set(image_target _fwseal_input_${short})
      add_custom_target(${image_target} DEPENDS ${source})
      set_property(GLOBAL PROPERTY _FWSEAL_RULE_${key} ${image_target})
    endif()
    list(APPEND target_depends ${image_target})
  endif()

  set(image ${source})
  if(NOT format STREQUAL "binary" OR NOT GAP_FILL STREQUAL "" OR NOT PAD_TO STREQUAL "")
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "${fn}(${target}): INPUT ${INPUT} needs objcopy, and CMAKE_OBJCOPY is "
                          "not set; give a flat image, or a toolchain that has objcopy")
    endif()
    set(image ${directory}/${stem}.bin)
    # One conversion per flat image, which the steps of that folder share; a
    # second one into the same file must make the same bytes.
    set(conversion "${source}|${format}|${GAP_FILL}|${PAD_TO}")
    _fwseal_key(key "${image}")
    get_property(converter GLOBAL PROPERTY _FWSEAL_CONVERTER_${key})
    get_property(made_for GLOBAL PROPERTY _FWSEAL_CONVERSION_${key})
    if(converter AND NOT made_for STREQUAL conversion)
      get_property(writer GLOBAL PROPERTY _FWSEAL_CONVERTED_BY_${key})
      message(FATAL_ERROR "${fn}: ${writer} and ${target} would both make ${image}, from "
                          "different inputs or options; give one of them an OUTPUT_DIRECTORY "
                          "of its own")
    endif()
    if(NOT converter)
      set(converter ${target}_image)
      add_custom_target(${converter}
        COMMAND ${CMAKE_COMMAND} -DFWSEAL_STEP=convert -DFWSEAL_SOURCE=${source}
                -DFWSEAL_IMAGE=${image} -DFWSEAL_FORMAT=${format} -DFWSEAL_OBJCOPY=${CMAKE_OBJCOPY}
                -DFWSEAL_GAP_FILL=${GAP_FILL} -DFWSEAL_PAD_TO=${PAD_TO} -P ${script}
        BYPRODUCTS ${image}
        DEPENDS ${script}
        VERBATIM)
      set_property(GLOBAL PROPERTY _FWSEAL_CONVERTER_${key} ${converter})
      set_property(GLOBAL PROPERTY _FWSEAL_CONVERSION_${key} "${conversion}")
      set_property(GLOBAL PROPERTY _FWSEAL_CONVERTED_BY_${key} ${target})
    endif()
    # What makes the input, for whichever step asks.
    if(target_depends)
      add_dependencies(${converter} ${target_depends})
    endif()
    set(target_depends ${converter})
  endif()

  # fwSealcode writes <image>.<method> in the folder, then renames it to the
  # final name, and stops a second run on that provisional file: the steps of
  # one image and method in one folder run in turn. The final name adds only
  # the tag, which the order changes and BLOCK does not.
  cmake_path(GET image FILENAME image_name)
  _fwseal_key(key "${directory}/${image_name}.${METHOD}")
  get_property(sealers GLOBAL PROPERTY _FWSEAL_SEALERS_${key})
  foreach(sealer IN LISTS sealers)
    get_target_property(order ${sealer} _FWSEAL_ORDER)
    if(order STREQUAL ORDER)
      message(FATAL_ERROR "${fn}: ${sealer} and ${target} both seal ${image_name} with "
                          "${METHOD} ${ORDER} in ${directory}, under the same final name; give "
                          "one of them an OUTPUT_DIRECTORY of its own")
    endif()
  endforeach()
  set(before "")
  if(sealers)
    list(GET sealers -1 before)
  endif()
  set_property(GLOBAL APPEND PROPERTY _FWSEAL_SEALERS_${key} ${target})
  if(copy)
    _fwseal_key(key "${copy}")
    get_property(writer GLOBAL PROPERTY _FWSEAL_COPY_${key})
    if(writer)
      message(FATAL_ERROR "${fn}: ${writer} and ${target} would both write ${copy}; give one "
                          "of them a COPY_TO of its own")
    endif()
    set_property(GLOBAL PROPERTY _FWSEAL_COPY_${key} ${target})
  endif()

  set(layout "blocks of ${BLOCK}")
  if(BLOCK EQUAL 0)
    set(layout whole)
  endif()
  set(byproducts ${name_file} ${directory}/${target}.stamp)
  if(copy)
    list(APPEND byproducts ${copy})
  endif()
  add_custom_target(${target}_seal
    COMMAND ${CMAKE_COMMAND} -DFWSEAL_STEP=seal -DFWSEAL_TOOL=$<TARGET_FILE:fwSealcode::fwSealcode>
            "-DFWSEAL_LAUNCHER=${LAUNCHER}" -DFWSEAL_IMAGE=${image}
            -DFWSEAL_METHOD=${METHOD} -DFWSEAL_ORDER=${ORDER} -DFWSEAL_BLOCK=${BLOCK}
            -DFWSEAL_DIRECTORY=${directory} -DFWSEAL_NAME_FILE=${name_file}
            -DFWSEAL_STAMP=${directory}/${target}.stamp -DFWSEAL_COPY_TO=${copy}
            "-DFWSEAL_WHAT=${image_name}: ${METHOD} ${ORDER}, ${layout}" -P ${script}
    BYPRODUCTS ${byproducts}
    DEPENDS ${file_depends} ${script}
    VERBATIM)
  if(target_depends)
    add_dependencies(${target}_seal ${target_depends})
  endif()
  if(before)
    add_dependencies(${target}_seal ${before}_seal)
  endif()
  add_dependencies(${target} ${target}_seal)
endfunction()

# One key per file for the global properties; Windows' names ignore case.
function(_fwseal_key out path)
  if(CMAKE_HOST_WIN32)
    string(TOLOWER "${path}" path)
  endif()
  string(MD5 key "${path}")
  set(${out} ${key} PARENT_SCOPE)
endfunction()
