# What keeps the tree's compile short, applied at the end of the
# configuration to every target that compiles C++, so a component's
# CMakeLists.txt needs nothing for it.
#
# Precompiled headers. Each C++ file starts with
# platform/http/asio_private/coroutine_frames.hpp when TARNISOL_ASIO_PRIVATE
# is on (tarnisol.cmake says why) and most go on
# with the same standard headers, the test programs with GoogleTest's and
# the HTTP layer's files with Asio's; parsed anew in each file they cost one
# to four seconds of its compile. Here they are parsed once per build tree,
# into the precompiled header of a small donor target that the other targets
# reuse: the standard headers for all, GoogleTest's for the targets that
# link it, Asio's for those with a file that includes it. The donors have
# the tree's own flags; where a file's flags make the header unusable for it
# (g++ checks, -Winvalid-pch says so), g++ reads the header's text instead,
# so each file sees the same declarations either way. A target whose
# precompiled header is switched off (DISABLE_PRECOMPILE_HEADERS, or
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON for the tree) gets the allocator
# header as a forced include instead.
#
# In an optimised tree the code that ships (all but the test programs, which
# link GoogleTest, and tests/, bench/ and fuzz/) compiles as without
# precompiled headers,
# to the same machine code as before: the extra standard headers would
# change g++'s choices of registers and stack slots here and there. g++ 12
# also reports libstdc++'s own false positives of its memory-access warnings
# (-Warray-bounds, -Wstringop-*, -Wrestrict) when those headers come
# precompiled, so the code that does not ship goes without these warnings
# there (the sanitizer trees check its accesses as it runs), and without
# variable tracking: tracking where each variable lives through optimised
# code takes a quarter to a third of the compile of a large test file
# (-fno-var-tracking: the same machine code, line tables and backtraces,
# fewer variable values in a debugger).

# Unity batches in the sanitizer trees. Unoptimised, a file's compile goes
# mostly to the code it instantiates from the headers it shares with the
# other files of its library (the same templates, once per file); compiled
# together, eight at a time, the libraries take some 30 % less processor
# time. Only libraries, and only in the sanitizer trees: the release tree
# compiles every file on its own (a file that leans on another's includes
# fails there), and the test programs are left alone (their files share
# helper names so often that most batches would be compiled twice). Two
# files of a batch that define the same file-local name are compiled apart
# again by cmake/unity-compile, so a new file never needs a rename for it.
option(TARNISOL_UNITY "Compile the libraries of a sanitizer tree in unity batches" ON)

# One set of flags for all: the files that link RE2 or GoogleTest are
# compiled with -pthread (their pkg-config flags), which defines _REENTRANT;
# a precompiled header is only used where that agrees. No header we use
# depends on it (Boost and Asio take their thread support from libstdc++).
add_compile_options(-pthread)

# The header every C++ file starts with, where the Asio extensions are on.
set(TARNISOL_FORCED_HEADER "")
if(TARNISOL_ASIO_PRIVATE)
  set(TARNISOL_FORCED_HEADER ${PROJECT_SOURCE_DIR}/platform/http/asio_private/coroutine_frames.hpp)
endif()
set(TARNISOL_PCH_HEADERS
  ${TARNISOL_FORCED_HEADER}
  <algorithm> <array> <atomic> <cerrno> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits> <map>
  <memory> <mutex> <optional> <random> <set> <span> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>)
set(TARNISOL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(TARNISOL_PCH_ASIO_HEADERS
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_executor.hpp>
  <boost/asio/buffer.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
  <boost/asio/dispatch.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/read.hpp> <boost/asio/redirect_error.hpp> <boost/asio/ssl/error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp> <boost/beast/http/basic_parser.hpp>
  <openssl/err.h> <openssl/ssl.h>)

# _tarnisol_targets(<out> <dir>): the build targets of <dir> and its
# subdirectories.
function(_tarnisol_targets out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tarnisol_targets(more ${sub})
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _tarnisol_pch_donor(<out> <test> <asio>): the donor target for a target
# that links GoogleTest (<test>) and includes Asio (<asio>), made on first
# use.
function(_tarnisol_pch_donor out test asio)
  set(name tarnisol_pch)
  set(headers ${TARNISOL_PCH_HEADERS})
  if(test)
    string(APPEND name _test)
    list(APPEND headers ${TARNISOL_PCH_TEST_HEADERS})
  endif()
  if(asio)
    string(APPEND name _asio)
    list(APPEND headers ${TARNISOL_PCH_ASIO_HEADERS})
  endif()
  if(NOT TARGET ${name})
    set(empty ${PROJECT_BINARY_DIR}/pch/donor.cpp)
    file(CONFIGURE OUTPUT ${empty} CONTENT "// The donor of a precompiled header.\n")
    add_library(${name} OBJECT ${empty})
    target_precompile_headers(${name} PRIVATE ${headers})
    target_link_libraries(${name} PRIVATE Threads::Threads)
    if(test)
      target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    endif()
    if(asio)
      target_link_libraries(${name} PRIVATE Boost::headers OpenSSL::SSL)
    endif()
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(_tarnisol_compile_time)
  set(optimised TRUE)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(optimised FALSE)
  endif()
  _tarnisol_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(test_program FALSE)
    if(libs MATCHES "GTest::")
      set(test_program TRUE)
    endif()
    set(asio FALSE)
    foreach(s IN LISTS sources)
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      if(EXISTS ${s})
        file(STRINGS ${s} includes REGEX "^#include <boost/(asio|beast)[/.]" LIMIT_COUNT 1)
        if(includes)
          set(asio TRUE)
          break()
        endif()
      endif()
    endforeach()

    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    set(ships TRUE)
    if(test_program OR rel MATCHES "^(tests|bench|fuzz)(/|$)")
      set(ships FALSE)
      target_compile_options(${t} PRIVATE -fno-var-tracking)
      if(optimised)
        target_compile_options(${t} PRIVATE
          -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
      endif()
    endif()

    if(SANITIZE AND TARNISOL_UNITY AND type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
        CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unity-compile)
    endif()
    get_target_property(off ${t} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(off OR (ships AND optimised))
      if(TARNISOL_FORCED_HEADER)
        target_compile_options(${t} PRIVATE
          "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${TARNISOL_FORCED_HEADER}>")
      endif()
    elseif(own OR reused)
      message(FATAL_ERROR "${t} has a precompiled header of its own: "
        "platform/http/asio_private/coroutine_frames.hpp must come first in it (cmake/compile_time.cmake)")
    else()
      _tarnisol_pch_donor(donor ${test_program} ${asio})
      target_precompile_headers(${t} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tarnisol_compile_time)
