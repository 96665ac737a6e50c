# cmake -DVERSION=X -DIN=changelog -DOUT=FILE -P Changelog.cmake: writes IN to
# OUT, with an entry for VERSION on top when IN's newest entry is another
# version. That entry is dated a second after the newest one, so the same
# sources give the same bytes.
file(READ ${IN} text)
string(REGEX MATCH "^qpk \\(([^)]*)\\)" top "${text}")
if(NOT top)
  message(FATAL_ERROR "${IN} does not start with an entry \"qpk (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  string(REGEX MATCH "\n -- ([^\n]*>)  ([^\n]*)\n" trailer "${text}")
  set(maintainer "${CMAKE_MATCH_1}")
  execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} + 1 second" OUTPUT_VARIABLE date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(text "qpk (${VERSION}) unstable; urgency=medium\n\n  * qpk ${VERSION}.\n\n -- ${maintainer}  ${date}\n\n${text}")
endif()
file(WRITE ${OUT} "${text}")
