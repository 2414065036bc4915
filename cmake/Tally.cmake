# Helpers shared by every module's CMakeLists.txt.
#
#   tally_module(<name> [SOURCES a.cpp ...] [DEPS tally_x other_lib ...])
#     a static library `tally_<name>` whose include root is src/, so code includes
#     "<module>/<header>.h". Without SOURCES every .cpp of the directory is taken.
#   tally_test(<name> [SOURCES t.cpp ...] [DEPS ...])
#     a GoogleTest executable `test_<name>` registered with CTest; without SOURCES
#     every .cpp of the directory is taken. Every test links tally_test_support (tests/support).

# The modules of src/, one directory each, written here once: src/ and tests/ both walk it.
# Order matters only in that a module's dependencies come first.
set(TALLY_MODULES
  log json toolbox utils password mail heatmap db counters config web server device workers reports analytics live templates middleware forms views routes commands)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest)

function(tally_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT M_SOURCES)
    # A module with headers only so far.
    add_library(tally_${name} INTERFACE)
    target_include_directories(tally_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tally_${name} INTERFACE ${M_DEPS} Threads::Threads)
    return()
  endif()
  add_library(tally_${name} STATIC ${M_SOURCES})
  target_include_directories(tally_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tally_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

function(tally_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} tally_test_support
    GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND test_${name})
  # Tests make their own temporary directories; these variables point them at the tree.
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${TALLY_TEST_ENV}"
    TIMEOUT 600)
  tally_check_sanitizer_reports(${name})
endfunction()
