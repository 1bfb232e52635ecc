# Install layout and package.
#
#   bin/      the component and the stand-ins (DLLs on Windows, with the mingw
#             run-time DLLs they import; shared objects elsewhere) and the
#             tools, which load the component from beside themselves
#   lib/      import libraries (Windows)
#   include/  the host interface headers (host/*.h) and the platform headers
#             they include
#
# Test programs are not installed. `cpack` (or `cpack --preset win32`) packs the
# layout into a ZIP. Read at the end of the top-level CMakeLists.txt, when every
# target exists.
include_guard(GLOBAL)

set(QV_INSTALLED_LIBRARIES QVOnDem RGClientDll hv_remote jrn)
if(NOT WIN32)
  # The Win32 layer is a shared library that every module imports.
  list(APPEND QV_INSTALLED_LIBRARIES qvwin32)
endif()
set(QV_INSTALLED_PROGRAMS qvondem-host)

foreach(target ${QV_INSTALLED_LIBRARIES})
  if(TARGET ${target})
    install(TARGETS ${target}
            RUNTIME DESTINATION bin
            LIBRARY DESTINATION bin
            ARCHIVE DESTINATION lib)
    if(NOT WIN32)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endif()
endforeach()
foreach(target ${QV_INSTALLED_PROGRAMS})
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION bin)
    if(NOT WIN32)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endif()
endforeach()

if(WIN32 AND QV_MINGW_RUNTIME_DLLS)
  install(FILES ${QV_MINGW_RUNTIME_DLLS} DESTINATION bin)
endif()

file(GLOB QV_HOST_HEADERS ${CMAKE_SOURCE_DIR}/host/*.h)
install(FILES ${QV_HOST_HEADERS} DESTINATION include/host)
install(FILES ${CMAKE_SOURCE_DIR}/platform/Platform.h ${CMAKE_SOURCE_DIR}/platform/WideChar.h
        DESTINATION include/platform)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QVOnDem)
set(CPACK_PACKAGE_VENDOR "QVOnDem developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-demand scan task component with stand-ins for the host libraries")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-win32")
endif()
include(CPack)
