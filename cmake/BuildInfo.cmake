# cmake -DSOURCE_DIR=... -DOUTPUT=FILE -DVERSION=X.Y.Z -P BuildInfo.cmake
# Writes the C++ source that tells qpk its version and the commit it was built
# from: HEAD of the git checkout SOURCE_DIR is the top of, with a note when
# tracked files differ from it; else the commit that `git archive` wrote into
# cmake/commit.txt; else none. The file is rewritten only when this changes, so
# a build at the same commit relinks nothing.
set(commit "")
set(date "")
set(dirty false)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  # A tarball unpacked inside some other checkout is not that checkout's commit.
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%H%x20%cs
                      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed AND head MATCHES "^([0-9a-f]+) ([0-9-]+)$")
        set(commit "${CMAKE_MATCH_1}")
        set(date "${CMAKE_MATCH_2}")
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed AND NOT changes STREQUAL "")
          set(dirty true)
        endif()
      endif()
    endif()
  endif()
endif()
if(commit STREQUAL "")
  file(STRINGS "${SOURCE_DIR}/cmake/commit.txt" archived LIMIT_COUNT 1)
  if(archived MATCHES "^([0-9a-f]+) ([0-9-]+)$")
    set(commit "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
  endif()
endif()
file(WRITE "${OUTPUT}.new" "// Written by cmake/BuildInfo.cmake at build time.
#include \"BuildInfo.h\"

namespace qpk {

const BuildInfo& Build() {
    static const BuildInfo info{\"${VERSION}\", \"${commit}\", ${dirty}, \"${date}\"};
    return info;
}

}  // namespace qpk
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
