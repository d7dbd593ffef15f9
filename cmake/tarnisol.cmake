# Helpers shared by every component's CMakeLists.txt.

# -Wno-mismatched-new-delete: g++ 12 misreads the operator new/delete pair of
# Asio's coroutine frame allocator in every file that awaits a Task.
set(TARNISOL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# Source paths recorded in the binaries (std::source_location, the callers'
# locations in log lines) are relative to the repository root.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Asio keeps freed coroutine frames and handler memory per thread for reuse;
# a proxied request has about ten coroutines alive at once, so the default
# two per kind missed nearly every time. Every file that includes Asio must
# see the same value.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

# Asio's I/O backend: epoll (the default) or io_uring (needs liburing-dev).
# Like the cache size above, every file that includes Asio must agree.
option(TARNISOL_IO_URING "Run Asio's sockets and timers on io_uring instead of epoll" OFF)
if(TARNISOL_IO_URING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
  add_compile_definitions(BOOST_ASIO_HAS_IO_URING BOOST_ASIO_DISABLE_EPOLL)
  link_libraries(PkgConfig::LIBURING)
endif()

# The HTTP layer's extensions that reach into the private members of Asio's
# epoll reactor and scheduler (platform/http/asio_private/): writes that go
# out together at the end of a turn, read waits without a system call, the
# socket states given back, coroutine frames from the allocator. Off, the
# layer uses Asio's public interface only. They name epoll's members, so
# the io_uring build goes without them. Global, like the Asio settings above:
# the seam headers' inline templates are instantiated in tests too.
option(TARNISOL_ASIO_PRIVATE "Use the extensions that reach into Asio's reactor and scheduler (platform/http/asio_private)" ON)
if(TARNISOL_IO_URING AND TARNISOL_ASIO_PRIVATE)
  message(STATUS "TARNISOL_ASIO_PRIVATE is off with TARNISOL_IO_URING (the extensions are epoll's)")
  set(TARNISOL_ASIO_PRIVATE OFF)
endif()
if(TARNISOL_ASIO_PRIVATE)
  add_compile_definitions(TARNISOL_ASIO_PRIVATE=1)
endif()

# With the extensions, coroutine frames come from the allocator directly
# (the header says why). Every C++ file sees it first, so all agree on how
# frames are made and freed: it heads the precompiled header that every C++
# target uses.
include(${CMAKE_CURRENT_LIST_DIR}/compile_time.cmake)

# Profile-guided optimisation of the request road (scripts/build-release):
# "generate" builds the libraries marked PROFILED so that they count what
# their code does and leave the counts beside their objects when the
# program exits; "use" builds them again laid out and inlined by those
# counts (code the counting run never reached is optimised as without
# them). Both in the same build tree: the counts are found by the objects'
# paths, and later builds of the tree go on using them.
set(TARNISOL_PGO "" CACHE STRING "Profile-guided optimisation: generate, use, or empty for none")
set(TARNISOL_PGO_FLAGS "")
if(TARNISOL_PGO STREQUAL "generate")
  # The counting build serves one run and is built again: it needs no debug
  # information, which changes no code, so the counts fit the optimised build.
  set(TARNISOL_PGO_FLAGS -fprofile-generate -fprofile-update=prefer-atomic -g0)
  add_link_options(-fprofile-generate)
elseif(TARNISOL_PGO STREQUAL "use")
  # A file changed since the counting run gets no counts for the functions
  # that changed (an error by default): they are optimised as without them.
  set(TARNISOL_PGO_FLAGS -fprofile-use -fprofile-partial-training -Wno-missing-profile -Wno-coverage-mismatch)
elseif(NOT TARNISOL_PGO STREQUAL "")
  message(FATAL_ERROR "TARNISOL_PGO is generate, use or empty, not ${TARNISOL_PGO}")
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Snappy REQUIRED)

# TARNISOL_BUILD_ID and the generated header that carries it.
include(${CMAKE_CURRENT_LIST_DIR}/build_id.cmake)

# tarnisol_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the repository root
# ("platform/error.hpp").
# PROFILED: a library of the request road, built with TARNISOL_PGO's flags.
function(tarnisol_library name)
  cmake_parse_arguments(A "PROFILED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${TARNISOL_WARNINGS})
  if(A_PROFILED AND TARNISOL_PGO_FLAGS)
    target_compile_options(${name} PRIVATE ${TARNISOL_PGO_FLAGS})
  endif()
endfunction()

# A tree that runs no end-to-end tests (the sanitizer build runs the others)
# need not build them: with TARNISOL_E2E off, a test program labelled e2e is
# left out of the default build and registers no tests, while its target
# stays for the lines that refer to it.
option(TARNISOL_E2E "Build and register the end-to-end tests (label e2e)" ON)

# tarnisol_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable; every test case becomes a ctest test.
function(tarnisol_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(skipped FALSE)
  if(NOT TARNISOL_E2E AND "e2e" IN_LIST A_LABELS)
    set(skipped TRUE)
  endif()
  if(skipped)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${TARNISOL_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    TARNISOL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARNISOL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(skipped)
    return()
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tarnisol_zoned_test(<target> <source> [LABELS ...] [ZONES ...] [PROPS ...])
# One GoogleTest program linked with the ingest logger, whose tests run once
# under each local zone (TZ), each with the zone as the suffix of its name.
function(tarnisol_zoned_test name source)
  cmake_parse_arguments(A "" "" "LABELS;ZONES;PROPS" ${ARGN})
  if(NOT TARNISOL_E2E AND "e2e" IN_LIST A_LABELS)
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
  else()
    add_executable(${name} ${source})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tarnisol_log GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${TARNISOL_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    TARNISOL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARNISOL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT TARNISOL_E2E AND "e2e" IN_LIST A_LABELS)
    return()
  endif()
  set(props TIMEOUT 300 ${A_PROPS})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  foreach(zone IN LISTS A_ZONES)
    string(REPLACE "/" "_" suffix ${zone})
    gtest_discover_tests(${name}
      TEST_SUFFIX ".${suffix}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=${zone}" ${props})
  endforeach()
endfunction()

# tarnisol_go_program(<target> <dir>)
# Builds the stdlib-only Go program in <dir> (a go.mod without requirements) to
# ${PROJECT_BINARY_DIR}/go/<target>, offline. Tests find it there.
find_program(GO_EXECUTABLE go)
function(tarnisol_go_program name dir)
  if(NOT GO_EXECUTABLE)
    message(FATAL_ERROR "go not found: run scripts/install-deps")
  endif()
  file(GLOB go_sources CONFIGURE_DEPENDS ${dir}/*.go ${dir}/go.mod)
  set(out ${PROJECT_BINARY_DIR}/go/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env
      GOPATH=${PROJECT_BINARY_DIR}/go/path
      GOCACHE=${PROJECT_BINARY_DIR}/go/cache
      GOPROXY=off GOFLAGS=-mod=mod GO111MODULE=on CGO_ENABLED=0
      ${GO_EXECUTABLE} build -o ${out} .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${go_sources}
    COMMENT "go build ${name}")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# tarnisol_go_gopath_program(<target> <dir>)
# As tarnisol_go_program, for a program that imports Debian's Go library
# packages (golang-*-dev, installed under /usr/share/gocode): built in GOPATH
# mode, offline.
function(tarnisol_go_gopath_program name dir)
  if(NOT GO_EXECUTABLE)
    message(FATAL_ERROR "go not found: run scripts/install-deps")
  endif()
  file(GLOB go_sources CONFIGURE_DEPENDS ${dir}/*.go)
  set(out ${PROJECT_BINARY_DIR}/go/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env
      GOPATH=/usr/share/gocode
      GOCACHE=${PROJECT_BINARY_DIR}/go/cache
      GOPROXY=off GOFLAGS= GO111MODULE=off CGO_ENABLED=0
      ${GO_EXECUTABLE} build -o ${out} .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${go_sources}
    COMMENT "go build ${name} (GOPATH mode)")
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# tarnisol_fuzz(<target> SOURCES ... DEPS ... [SECONDS n])
# A fuzz target defines LLVMFuzzerTestOneInput. Here it is linked with our own
# driver (fuzz/driver.cpp), which replays fuzz/<target>/corpus and then mutates
# it at random for a bounded time; the sanitizer build runs it as a ctest test
# (label "fuzz"). scripts/fuzz builds the same target for coverage-guided
# fuzzing with afl-g++-fast. Other trees (the release build) run no fuzz
# target and build one only when asked for it by name.
function(tarnisol_fuzz name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(TARNISOL_AFL)
    set(driver /usr/lib/afl/libAFLDriver.a)
  else()
    set(driver $<TARGET_OBJECTS:tarnisol_fuzz_driver>)
  endif()
  if(SANITIZE OR TARNISOL_AFL)
    add_executable(${name} ${A_SOURCES} ${driver})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES} ${driver})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(SANITIZE AND NOT TARNISOL_AFL)
    add_test(NAME fuzz_${name}
      COMMAND ${name} -seconds=${A_SECONDS} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
