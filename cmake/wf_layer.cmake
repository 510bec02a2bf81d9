# The libraries form layers, each linking only to the ones below it:
#
#   base      wf-core/src/base/     util, json, async, store, identity, secure, platform
#   protocol  wf-ipc/src/protocol/  the service protocol's records and its client
#   node      wf-core/src/node/     the peer node, transfers, discovery, browser upload
#   program   wf-cli/src/program/   the `wf` commands and screen, the service program
#
# A layer folder is the include root of its library, so a file includes
# "store/config.h" or "node/node.h" and its layer shows in its path.
# cmake/check_layers.sh refuses an #include that points upward.

# The headers that most files include, directly or through the toolkit's
# own headers, parsed once per target into a precompiled header instead of
# once per file (each target has its own: the tests' optimisation differs
# from the libraries'). clang only: measured on a sample of 20 files, clang
# (the sanitized build) takes a third less processor time with it, while
# g++ takes a tenth more, its precompiled header (over 100 MB) costing more
# to load into each file than parsing the headers does. The sources still
# include what they use; -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds
# without it.
set(WF_PRECOMPILED "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(WF_PRECOMPILED
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <variant> <vector>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
    <asio/experimental/as_tuple.hpp> <asio/ip/tcp.hpp> <asio/post.hpp>
    <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
    <asio/use_awaitable.hpp> <asio/write.hpp>)
endif()

# wf_precompile(<target> <header>...): the precompiled header above and the
# given headers besides, where the compiler gains by it.
function(wf_precompile target)
  if(WF_PRECOMPILED)
    target_precompile_headers(${target} PRIVATE ${WF_PRECOMPILED} ${ARGN})
  endif()
endfunction()

# wf_layer_library(<target> <include root> SOURCES <folder>... [LINKS <target>...])
# A static library built from every .cpp under the given folders.
function(wf_layer_library target root)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;LINKS")
  set(sources "")
  foreach(folder ${arg_SOURCES})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A layer whose sources are still to come builds as an empty library.
    set(sources "${CMAKE_BINARY_DIR}/${target}-empty.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${root}")
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
  wf_precompile(${target})
  if(WF_FUZZ)
    # The fuzzer's coverage instrumentation, which the harnesses linked to
    # the library are guided by.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# wf_layer_tests(<target> SOURCES <folder>... [EXCLUDE <regex>] [FIRST]
#                INCLUDES <folder>... LINKS <target>...)
# One GoogleTest executable from every test under the SOURCES folders.
# INCLUDES are the test roots whose helpers the tests may use (their own
# layer's and those below). Tests find their fixtures through
# WF_TEST_DATA_DIR and the build through WF_BINARY_DIR. FIRST: CTest
# starts this program's tests before the others when it has no times of an
# earlier run (a fresh build), for the program whose tests take longest:
# started last, one of them would keep a parallel run going alone.
function(wf_layer_tests target)
  if(NOT WF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "FIRST" "EXCLUDE" "SOURCES;INCLUDES;LINKS")
  set(tests "")
  foreach(folder ${arg_SOURCES})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.cpp")
    list(APPEND tests ${found})
  endforeach()
  if(arg_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${arg_LINKS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${arg_INCLUDES})
  wf_precompile(${target} <gtest/gtest.h>)
  target_compile_definitions(${target} PRIVATE
    WF_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/wf-core/tests/base/data"
    WF_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The tests' own code is compiled for debugging (-Og), at about a third of
  # the cost of -O3; the libraries they test keep the build's optimisation.
  # No test measures speed, so optimising the test code buys nothing. In the
  # sanitized build clang compiles them at -O0, for half the cost of -Og.
  if(WF_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE -Og)
  endif()
  set(launched "")
  if(WF_TEST_LAUNCHER)
    # CTest runs each test (and the listing of the tests) through it; a
    # skipped test counts as one only when no sanitizer report failed it.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${WF_TEST_LAUNCHER}")
    set(launched SKIP_REGULAR_EXPRESSION "== skipped, with no sanitizer report")
  endif()
  # Each test is labelled with its program, so `ctest -L wf-node-tests`
  # runs one program's tests. The time limit only stops a test that hangs;
  # under the sanitizers the longest take three times as long.
  set(limit 300)
  if(WF_SANITIZE)
    set(limit 900)
  endif()
  set(cost 0)
  if(arg_FIRST)
    set(cost 1000)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${limit} LABELS ${target} COST ${cost}
    ${launched})
endfunction()
