# Writes OUTPUT, the header that holds the version --version prints: VERSION and, when SOURCE_DIR
# is the top of a git checkout and GIT names the git program, the commit it was built from,
# marked "-dirty" when tracked files differ from it. Run at every build; the header is rewritten
# only when its content changes, so that nothing is recompiled otherwise.
set(commit "")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE failed)
  # A source tree unpacked inside some other checkout is no checkout of its own.
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty --exclude=*
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE failed)
    if(failed)
      set(commit "")
    endif()
  endif()
endif()

set(content "// Made at build time by cmake/build_version.cmake.
#ifndef FRIENDLINK_BUILD_VERSION_H_
#define FRIENDLINK_BUILD_VERSION_H_

// The project's version, and the git commit of the build (empty when not built from a checkout).
inline constexpr char kBuildVersion[] = \"${VERSION}\";
inline constexpr char kBuildCommit[] = \"${commit}\";

#endif  // FRIENDLINK_BUILD_VERSION_H_
")
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
