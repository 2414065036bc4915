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
  log json toolbox metrics utils password mail heatmap db counters config web server device workers reports analytics live templates middleware forms views routes commands)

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

# Precompiled headers. The JSON library, Beast and Asio (and GoogleTest in the tests) are most of
# what a translation unit of this tree parses; each is compiled once per build into a header that
# every library, program, test and benchmark reuses: tally_pch, and tally_test_pch for the code
# that links GoogleTest. A target with compile definitions of its own cannot share a header
# compiled without them and parses the headers itself. On by default with g++ only: clang's
# header holds the build directory's absolute paths, and whether ccache can reuse what another
# checkout compiled with it has not been shown (the sanitised build's debug lines already keep
# ccache from reusing another checkout's objects).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(TALLY_PCH "Compile the heavy library headers once per build" ON)
else()
  option(TALLY_PCH "Compile the heavy library headers once per build" OFF)
endif()
set(TALLY_PCH_HEADERS <nlohmann/json.hpp> <boost/asio.hpp> <boost/beast/core.hpp>
  <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

# Called once at the end of the top-level CMakeLists.txt.
function(tally_precompile_headers)
  if(NOT TALLY_PCH)
    return()
  endif()
  find_package(Boost 1.81 REQUIRED)
  add_library(tally_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tally_pch PRIVATE Boost::headers Threads::Threads)
  target_precompile_headers(tally_pch PRIVATE ${TALLY_PCH_HEADERS})
  if(TARGET GTest::gtest AND TALLY_TESTS)
    add_library(tally_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tally_test_pch PRIVATE Boost::headers GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(tally_test_pch PRIVATE ${TALLY_PCH_HEADERS}
      <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  _tally_reuse_pch(${CMAKE_SOURCE_DIR})
endfunction()

function(_tally_reuse_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t MATCHES "^tally_(test_)?pch$")
      continue()
    endif()
    get_target_property(definitions ${t} COMPILE_DEFINITIONS)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(definitions OR NOT sources)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(TARGET tally_test_pch AND "GTest::gtest" IN_LIST links)
      target_precompile_headers(${t} REUSE_FROM tally_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM tally_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tally_reuse_pch(${sub})
  endforeach()
endfunction()
