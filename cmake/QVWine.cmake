# Running the 32-bit Windows build under Wine: the emulator that CTest and the
# build-time test discovery use, a Wine prefix of the build's own, and the
# fixture that keeps one Wine server running for the whole suite.
#
# Read at the end of project() when cross-compiling with the mingw toolchain.
include_guard(GLOBAL)
if(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/QVVersionResource.cmake)

set(QV_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix in which the tests and tools of this build run")
find_program(QV_WINE_PROGRAM wine)
find_program(QV_WINESERVER_PROGRAM wineserver)

# Every module links the compiler's run-time statically (see the toolchain
# file). A build folder configured when the run-time was still shared keeps
# the old flags in its cache: they are replaced here, so that no module of such
# a folder imports the run-time DLLs.
foreach(kind EXE SHARED MODULE)
  if(CMAKE_${kind}_LINKER_FLAGS MATCHES "-shared-libgcc")
    string(REPLACE "-shared-libgcc" "${QV_STATIC_RUNTIME_FLAGS}" flags "${CMAKE_${kind}_LINKER_FLAGS}")
    set(CMAKE_${kind}_LINKER_FLAGS "${flags}" CACHE STRING "Linker flags for ${kind} targets" FORCE)
  endif()
endforeach()

set(QV_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
set(QV_WINE_SERVER "${CMAKE_CURRENT_LIST_DIR}/wine-server.sh")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE_RUN} ${QV_WINE_PREFIX} --)
endif()

# Every discovered test needs the running server (see the fixture below).
set(QV_TEST_PROPERTIES FIXTURES_REQUIRED qv_wine_server)

if(NOT QV_WINE_PROGRAM OR NOT QV_WINESERVER_PROGRAM)
  # Without Wine the build still cross-compiles: tests are listed when CTest
  # runs (and then fail for want of Wine) instead of after each link.
  message(WARNING "wine not found: the Windows build compiles, but its tests cannot run here")
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Called once the whole tree has been read.
function(_qv_wine_finish)
  # A server for the test discovery that runs after each link; it ends by
  # itself two minutes after its last program.
  add_custom_target(qv_wine_server
    COMMAND ${QV_WINE_SERVER} ensure ${QV_WINE_PREFIX}
    COMMENT "Wine server for test discovery (${QV_WINE_PREFIX})"
    VERBATIM)
  _qv_wine_programs_need_server(${CMAKE_SOURCE_DIR})

  if(QV_BUILD_TESTS)
    # Started before and stopped after every test: the first Wine process of a
    # prefix starts the server and helper services, which inherit its output
    # pipes, so CTest would wait for them after each test.
    add_test(NAME qv_wine_server_start COMMAND ${QV_WINE_SERVER} start ${QV_WINE_PREFIX})
    set_tests_properties(qv_wine_server_start PROPERTIES FIXTURES_SETUP qv_wine_server TIMEOUT 240)
    add_test(NAME qv_wine_server_stop COMMAND ${QV_WINE_SERVER} stop ${QV_WINE_PREFIX})
    set_tests_properties(qv_wine_server_stop PROPERTIES FIXTURES_CLEANUP qv_wine_server TIMEOUT 60)
  endif()
endfunction()

function(_qv_wine_programs_need_server dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_dependencies(${target} qv_wine_server)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _qv_wine_programs_need_server(${subdir})
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_wine_finish)
