# SPDX-License-Identifier: Apache-2.0
# Stands in for a flash tool: finds the upgrade file that the last build
# made, and says what it would send. Replace the message with your tool, for
# example: execute_process(COMMAND openocd ... "program ${file} ...").
file(STRINGS ${NAME_FILE} name LIMIT_COUNT 1)
set(file ${FOLDER}/${name})
if(NOT EXISTS ${file})
  message(FATAL_ERROR "flash: ${file} is missing; build the project first")
endif()
file(SIZE ${file} size)
message(STATUS "flash: would send ${file} (${size} bytes)")
