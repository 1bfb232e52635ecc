# Install layout and package.
#
#   bin/      the component and the stand-ins (DLLs on Windows, which import
#             only Windows' own DLLs and each other; shared objects elsewhere)
#             and the tools, which load the component from beside themselves
#   lib/      import libraries (Windows): mingw's lib*.dll.a, and NAME.lib with
#             NAME.def for Microsoft's linker
#   include/qvondem/  what a host program needs (docs/embedding.md): the host
#             interface headers (host/*.h) and the platform headers they
#             include; the client library's host side (client/RGCHost.h: load
#             a component, drive its operation table, receive states, commands
#             and statistics); the scan task's contract (protocol/*.h)
#   lib/cmake/QVOnDem/  QVOnDemConfig.cmake for find_package(QVOnDem)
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
# Import libraries for Microsoft's linker (cmake/QVMicrosoftImportLibrary.cmake).
get_property(QV_MICROSOFT_IMPORT_FILES GLOBAL PROPERTY QV_MICROSOFT_IMPORT_FILES)
if(QV_MICROSOFT_IMPORT_FILES)
  install(FILES ${QV_MICROSOFT_IMPORT_FILES} DESTINATION lib)
endif()
foreach(target ${QV_INSTALLED_PROGRAMS})
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION bin)
    if(NOT WIN32)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endif()
endforeach()

# What a host program includes, under one folder named after the product:
#   include/qvondem/host/      the host's closed interfaces as the component uses them
#   include/qvondem/platform/  the platform macros those headers need
#   include/qvondem/client/    the client library's host side (RGCHost.h)
#   include/qvondem/framework/ what the object framework tells a host beyond the
#                              states (ScanTaskFailure.h: why a Start failed)
#   include/qvondem/protocol/  the scan task's contract: settings, messages, wire
#                              layouts, texts, the settings blob builder, the threat
#                              table and the report fields
# A host writes "qvondem/client/RGCHost.h"; the headers include each other by
# their paths below include/qvondem/, which QVOnDemConfig.cmake also puts on
# the include path.
file(GLOB QV_HOST_HEADERS ${CMAKE_SOURCE_DIR}/host/*.h)
install(FILES ${QV_HOST_HEADERS} DESTINATION include/qvondem/host)
install(FILES ${CMAKE_SOURCE_DIR}/platform/Platform.h ${CMAKE_SOURCE_DIR}/platform/WideChar.h
        DESTINATION include/qvondem/platform)
install(FILES ${CMAKE_SOURCE_DIR}/hostsim/RGClientDll/RGCHost.h DESTINATION include/qvondem/client)
install(FILES ${CMAKE_SOURCE_DIR}/hostsim/hv_remote/ScanTaskFailure.h DESTINATION include/qvondem/framework)
install(FILES ${CMAKE_SOURCE_DIR}/protocol/ReportFields.h
              ${CMAKE_SOURCE_DIR}/protocol/ScanMessages.h
              ${CMAKE_SOURCE_DIR}/protocol/ScanSettings.h
              ${CMAKE_SOURCE_DIR}/protocol/ScanText.h
              ${CMAKE_SOURCE_DIR}/protocol/ScanWire.h
              ${CMAKE_SOURCE_DIR}/protocol/SettingsBlob.h
              ${CMAKE_SOURCE_DIR}/protocol/ThreatTable.h
        DESTINATION include/qvondem/protocol)
if(WIN32)
  set(QV_COMPONENT_FILE QVOnDem.dll)
  set(QV_RGCLIENT_FILE RGClientDll.dll)
  set(QV_RGCLIENT_IMPLIB libRGClientDll.dll.a)
  set(QV_FRAMEWORK_FILE hv_remote.dll)
  set(QV_FRAMEWORK_IMPLIB libhv_remote.dll.a)
else()
  set(QV_COMPONENT_FILE libQVOnDem.so)
  set(QV_RGCLIENT_FILE libRGClientDll.so)
  set(QV_RGCLIENT_IMPLIB "")
  set(QV_FRAMEWORK_FILE libhv_remote.so)
  set(QV_FRAMEWORK_IMPLIB "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/QVOnDemConfig.cmake.in
               ${CMAKE_BINARY_DIR}/QVOnDemConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QVOnDemConfig.cmake DESTINATION lib/cmake/QVOnDem)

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
