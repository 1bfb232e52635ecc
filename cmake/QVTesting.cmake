# GoogleTest for the suites: the system package natively, Debian's sources when
# cross-compiling (there is no prebuilt GoogleTest for the cross target).
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# qv_add_test_suite(NAME SOURCES... LIBS ...): one GoogleTest program, its tests
# discovered into CTest.
# QV_TEST_PROPERTIES, when set, is added to every discovered test (the Windows
# build sets the Wine server fixture there).
function(qv_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_support GTest::gtest GTest::gtest_main)
  qv_target_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 ${QV_TEST_PROPERTIES})
endfunction()
