# The build identifier: 8 lower-case hexadecimal digits fixed when the build
# is configured. It is the start of the checked-out git commit; outside a git
# checkout it is the start of a SHA-256 over the sources of the tree, so the
# same sources always give the same identifier. Written to
# ${PROJECT_BINARY_DIR}/generated/tarnisol_build_id.h as TARNISOL_BUILD_ID.
# A new commit re-runs the configuration, and only the files including that
# header are compiled again.

set(TARNISOL_BUILD_ID "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${commit}" 0 8 TARNISOL_BUILD_ID)
  endif()
  # Configure again when HEAD moves (a commit or a checkout).
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --git-dir
    OUTPUT_VARIABLE git_dir
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0)
    get_filename_component(git_dir "${git_dir}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    set(watch ${git_dir}/HEAD)
    file(READ ${git_dir}/HEAD head_text)
    if(head_text MATCHES "^ref: ([^\n]+)")
      list(APPEND watch ${git_dir}/${CMAKE_MATCH_1})
    endif()
    if(EXISTS ${git_dir}/packed-refs)
      list(APPEND watch ${git_dir}/packed-refs)
    endif()
    foreach(f IN LISTS watch)
      if(EXISTS ${f})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      endif()
    endforeach()
  endif()
endif()
if(TARNISOL_BUILD_ID STREQUAL "")
  file(GLOB_RECURSE tree_files RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/*.hpp ${PROJECT_SOURCE_DIR}/*.go
    ${PROJECT_SOURCE_DIR}/*CMakeLists.txt ${PROJECT_SOURCE_DIR}/*.cmake)
  list(FILTER tree_files EXCLUDE REGEX "^build/")
  list(SORT tree_files)
  set(digests "")
  foreach(f IN LISTS tree_files)
    file(SHA256 ${PROJECT_SOURCE_DIR}/${f} d)
    string(APPEND digests "${f} ${d}\n")
  endforeach()
  string(SHA256 tree_digest "${digests}")
  string(SUBSTRING "${tree_digest}" 0 8 TARNISOL_BUILD_ID)
endif()

set(TARNISOL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE
  OUTPUT ${TARNISOL_GENERATED_DIR}/tarnisol_build_id.h
  CONTENT "// Generated at configure time (cmake/build_id.cmake).\n#pragma once\n#define TARNISOL_BUILD_ID \"@TARNISOL_BUILD_ID@\"\n"
  @ONLY)
include_directories(${TARNISOL_GENERATED_DIR})
