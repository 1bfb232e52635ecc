# Version resources (VERSIONINFO) for the Windows modules, compiled by the
# cross windres.
#
# qv_version_resource(<target> <description>) gives one DLL or program a version
# resource: product "QVOnDem", the project version, the description and the
# module's file name. The project's own modules get theirs once the whole tree
# has been read (the list below), so their CMakeLists stay platform-free.
include_guard(GLOBAL)
if(NOT WIN32)
  return()
endif()

enable_language(RC)

set(QV_VERSION_RC_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/QVVersionInfo.rc.in")

function(qv_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(QV_RC_FILETYPE "0x2L")  # VFT_DLL
  elseif(type STREQUAL "EXECUTABLE")
    set(QV_RC_FILETYPE "0x1L")  # VFT_APP
  else()
    message(FATAL_ERROR "qv_version_resource: ${target} is neither a DLL nor a program")
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()

  set(QV_RC_DESCRIPTION "${description}")
  set(QV_RC_INTERNAL_NAME "${output_name}")
  # The file name as the linker writes it (prefix and suffix included), filled in
  # at generation time.
  set(QV_RC_ORIGINAL_FILENAME "$<TARGET_FILE_NAME:${target}>")
  set(QV_RC_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  set(QV_RC_VERSION_BINARY "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(rc_template "${CMAKE_BINARY_DIR}/version-resources/${target}.rc.in")
  set(rc_file "${CMAKE_BINARY_DIR}/version-resources/${target}.rc")
  configure_file(${QV_VERSION_RC_TEMPLATE} ${rc_template} @ONLY)
  file(GENERATE OUTPUT ${rc_file} INPUT ${rc_template})
  target_sources(${target} PRIVATE ${rc_file})
endfunction()

# Module target, description.
set(QV_VERSIONED_MODULES
  QVOnDem "On-demand scan task component"
  RGClientDll "Task-manager client library (stand-in)"
  hv_remote "Object framework (stand-in)"
  jrn "Report database (stand-in)"
  qvondem-host "Command-line task host")

function(_qv_version_resources_for_modules)
  set(entries ${QV_VERSIONED_MODULES})
  list(LENGTH entries count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET entries ${i} target)
    list(GET entries ${j} description)
    if(TARGET ${target})
      qv_version_resource(${target} "${description}")
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_version_resources_for_modules)
