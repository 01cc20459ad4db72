# SPDX-License-Identifier: Apache-2.0
# Read by cpack. Every entry of an archive or package gets one time, so that
# packages of one commit are the same bytes: SOURCE_DATE_EPOCH when it is
# set, otherwise the commit's time, otherwise (an exported tree, with no
# .git) the date of the newest entry of docs/changelog, which the tree keeps.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${CPACK_FWSEAL_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CPACK_FWSEAL_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND ${CPACK_FWSEAL_PYTHON} -c
      "import email.utils, re, sys; t = open(sys.argv[1]).read(); d = re.search(r'^ -- .*>  (.*)$', t, re.M).group(1); print(int(email.utils.parsedate_to_datetime(d).timestamp()))"
      ${CPACK_FWSEAL_SOURCE_DIR}/docs/changelog
    OUTPUT_VARIABLE changelog_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT changelog_time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH, no commit, and no date in docs/changelog")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${changelog_time})
endif()
