# Helpers for package CMakeLists: one library per package, tests next to the
# code, benchmarks and fuzzers as their own targets.

# Every target carries its package as prefix (zkclient_wire_test), so that
# names stay unique as packages are added. The package is the folder's name
# or the first library the folder defines (crypt defines wyrcrypt).
function(wyr_check_name name)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_property(package DIRECTORY PROPERTY WYR_PACKAGE)
  foreach(prefix IN ITEMS ${folder} ${package})
    if(name STREQUAL prefix OR name MATCHES "^${prefix}_")
      return()
    endif()
  endforeach()
  if(NOT package)
    set(package ${folder})
  endif()
  message(FATAL_ERROR "target ${name}: prefix it with its package, e.g. ${package}_${name}")
endfunction()

# wyr_library(<name> SRCS <files...> [DEPS <targets...>])
# Headers are included from the repository root: "shared/wyrerr/wyrerr.h".
# A package's test support, <package>_testing, exists only where the tests
# or the benchmarks are built (WYR_TEST_SUPPORT).
function(wyr_library name)
  get_property(package DIRECTORY PROPERTY WYR_PACKAGE)
  if(NOT package)
    set_property(DIRECTORY PROPERTY WYR_PACKAGE ${name})
  endif()
  wyr_check_name(${name})
  if(name MATCHES "_testing$" AND NOT WYR_TEST_SUPPORT)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
    wyr_library_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# Target lists for scripts/test: the TSan configuration builds only the
# tests marked TSAN, the fuzz configuration every fuzzer. Written once the
# whole tree is configured, one target name per line.
function(wyr_write_target_lists)
  foreach(kind tsan fuzz)
    string(TOUPPER ${kind} upper)
    get_property(targets GLOBAL PROPERTY WYR_${upper}_TARGETS)
    list(SORT targets)
    list(JOIN targets "\n" text)
    if(targets)
      string(APPEND text "\n")
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/wyr_${kind}_targets.txt "${text}")
  endforeach()
endfunction()
set_property(GLOBAL PROPERTY WYR_TSAN_TARGETS "")
set_property(GLOBAL PROPERTY WYR_FUZZ_TARGETS "")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL wyr_write_target_lists)

# Precompiled headers: the standard headers and the project's own that
# nearly every source includes, and for the tests GoogleTest and GoogleMock
# too. Parsing them is a good part of each compile, in every configuration.
# Each header is built once, by a target that carries no definitions of its
# own (GCC uses a precompiled header only where every macro it was built
# with is defined the same way; it compiles without it, with a
# -Winvalid-pch warning, where not); so the project headers listed here
# must not depend on any target's definitions.
option(WYR_PCH "Precompile the headers the sources share" ON)
# Former name of the option, when it covered only the tests.
if(DEFINED WYR_TEST_PCH AND NOT WYR_TEST_PCH)
  set(WYR_PCH OFF)
endif()
set(WYR_PCH_COMMON
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <variant>
  <vector>
  [["shared/wyrerr/wyrerr.h"]] [["shared/wyrrec/wyrrec.h"]] [["shared/vfmt/vfmt.h"]]
  [["shared/jsoncodec/jsoncodec.h"]] [["shared/qlog/qlog.h"]] [["shared/wyrtime/wyrtime.h"]]
  [["shared/sqlclient/sqlclient.h"]])

# Test sources build at -O1 where the configuration optimises: test code
# runs once, and at -O2 it costs about half as much again to compile. The
# code under test keeps the configuration's level.
set(WYR_TEST_OPT "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>")

function(wyr_pch_target pch)  # the target that builds precompiled header PCH
  file(WRITE ${CMAKE_BINARY_DIR}/${pch}.cc "")
  add_library(${pch} STATIC ${CMAKE_BINARY_DIR}/${pch}.cc)
  target_include_directories(${pch} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${pch} PRIVATE Threads::Threads)
  # Without its timestamp clang's header is the same bytes each time it is
  # built, so ccache can still hit on the sources that use it.
  target_compile_options(${pch} PRIVATE
                         "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()

# Library sources use it with clang only: g++ loads its much larger image
# for about what it saves, measured on a cold build.
function(wyr_library_pch name)
  if(NOT WYR_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT TARGET wyr_lib_pch)
    wyr_pch_target(wyr_lib_pch)
    target_precompile_headers(wyr_lib_pch PRIVATE ${WYR_PCH_COMMON})
  endif()
  target_precompile_headers(${name} REUSE_FROM wyr_lib_pch)
endfunction()

function(wyr_test_pch name)
  if(NOT WYR_PCH)
    return()
  endif()
  if(NOT TARGET wyr_test_pch)
    wyr_pch_target(wyr_test_pch)
    target_link_libraries(wyr_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(wyr_test_pch PRIVATE ${WYR_TEST_OPT})
    target_precompile_headers(wyr_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <filesystem> <future> ${WYR_PCH_COMMON})
  endif()
  target_precompile_headers(${name} REUSE_FROM wyr_test_pch)
endfunction()

# wyr_test(<name> SRCS <files...> [DEPS <targets...>] [SERVICES] [TSAN]
#          [RESTARTS <regex>] [TIMEOUT <s>])
# SERVICES marks tests that need the local services (label "services");
# the others carry the label "unit". TSAN adds the label "tsan": the test
# also runs in the ThreadSanitizer configuration. RESTARTS names the tests
# (a regular expression on the test name) that restart or stop a shared
# server: they get the label "restarts" and run alone (RUN_SERIAL), while
# every other service test may run in parallel with the rest.
function(wyr_test name)
  wyr_check_name(${name})
  if(NOT WYR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERVICES;TSAN" "TIMEOUT;RESTARTS" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${WYR_TEST_OPT})
  wyr_test_pch(${name})
  if(A_SERVICES)
    set(label services)
  else()
    set(label unit)
  endif()
  if(A_RESTARTS AND NOT A_SERVICES)
    message(FATAL_ERROR "wyr_test(${name}): RESTARTS needs SERVICES")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  if(A_TSAN)
    set_property(GLOBAL APPEND PROPERTY WYR_TSAN_TARGETS ${name})
  endif()
  if(A_TSAN OR A_RESTARTS)
    # gtest_discover_tests flattens a list of labels into separate
    # properties, so further labels are set on the discovered tests by an
    # include file that ctest reads after the discovered list.
    set(labels ${label})
    if(A_TSAN)
      list(APPEND labels tsan)
    endif()
    set(text "")
    if(A_TSAN)
      string(APPEND text
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
        "endif()\n")
    endif()
    if(A_RESTARTS)
      string(APPEND text
        "foreach(t IN LISTS ${name}_TESTS)\n"
        "  if(t MATCHES [=[${A_RESTARTS}]=])\n"
        "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels};restarts\" RUN_SERIAL TRUE)\n"
        "  endif()\n"
        "endforeach()\n")
    endif()
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# wyr_bench(<name> SRCS <files...> [DEPS <targets...>])
function(wyr_bench name)
  wyr_check_name(${name})
  if(NOT WYR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# wyr_fuzzer(<name> SRCS <files...> [DEPS <targets...>])
# libFuzzer targets, built only in a clang configuration with WYR_BUILD_FUZZ.
function(wyr_fuzzer name)
  wyr_check_name(${name})
  if(NOT WYR_BUILD_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY WYR_FUZZ_TARGETS ${name})
endfunction()
