# Helpers shared by the component folders. Each component is one static
# library built from every source under its src/ folder, and one GoogleTest
# executable built from every test under its tests/ folder.

# wf_component_library(<target> <folder>)
function(wf_component_library target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/src/*.cpp")
  # Program entries (main.cpp, service_main.cpp) are built as executables.
  list(FILTER sources EXCLUDE REGEX "/src/(service_)?main\\.cpp$")
  if(NOT sources)
    # A component whose sources are still to come builds as an empty library.
    set(sources "${CMAKE_BINARY_DIR}/${target}-empty.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${folder}/src")
endfunction()

# wf_component_tests(<target> <folder> [EXCLUDE <regex>] <libraries>...)
# Tests find their fixtures through WF_TEST_DATA_DIR (the tests/data folder).
# EXCLUDE leaves out the test sources whose path matches, for tests that run
# in an executable of their own.
function(wf_component_tests target folder)
  if(NOT WF_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE" "")
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${folder}/tests/*.cpp")
  if(arg_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${folder}/tests")
  target_compile_definitions(${target} PRIVATE
    WF_TEST_DATA_DIR="${folder}/tests/data"
    WF_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
