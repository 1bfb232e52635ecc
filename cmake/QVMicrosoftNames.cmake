# The win32 build at the seam with the host's libraries, which are built with
# the Microsoft C++ ABI: the C++ members of their classes are exported and
# imported under their Microsoft names, from one table (HostMicrosoftNames.txt).
#
# qv_microsoft_names(TARGET MODULE) makes the stand-in DLL TARGET export the
# members of MODULE's lines under their Microsoft names, and replaces the
# import library that the linker wrote for TARGET with one made by dlltool in
# which each GCC name of a member imports its Microsoft name, so that every
# module linking TARGET (the component above all) imports the Microsoft names.
# The DLL's other exports keep their names.
include_guard(GLOBAL)

set(QV_MICROSOFT_NAMES_TABLE ${CMAKE_CURRENT_LIST_DIR}/HostMicrosoftNames.txt)
set(QV_MICROSOFT_IMPORT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QVMicrosoftImportDef.cmake)

# The table's lines for MODULE as two parallel lists.
function(qv_read_microsoft_names table module out_gcc out_ms)
  file(STRINGS ${table} lines REGEX "^[A-Za-z_]")
  set(gcc_names)
  set(ms_names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 3)
      message(FATAL_ERROR "${table}: a line needs module, GCC name, Microsoft name: ${line}")
    endif()
    list(GET fields 0 line_module)
    if(line_module STREQUAL module)
      list(GET fields 1 gcc)
      list(GET fields 2 ms)
      list(APPEND gcc_names "${gcc}")
      list(APPEND ms_names "${ms}")
    endif()
  endforeach()
  set(${out_gcc} "${gcc_names}" PARENT_SCOPE)
  set(${out_ms} "${ms_names}" PARENT_SCOPE)
endfunction()

function(qv_microsoft_names target module)
  if(NOT WIN32)
    return()
  endif()
  find_program(QV_DLLTOOL NAMES ${QV_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  qv_read_microsoft_names(${QV_MICROSOFT_NAMES_TABLE} ${module} gcc_names ms_names)
  if(NOT gcc_names)
    message(FATAL_ERROR "${QV_MICROSOFT_NAMES_TABLE} has no line for ${module}")
  endif()

  # The export definitions: each Microsoft name once, for the first GCC name
  # of its lines (a constructor's two GCC names are one function).
  set(exports "EXPORTS\n")
  set(done)
  foreach(gcc ms IN ZIP_LISTS gcc_names ms_names)
    if(NOT ms IN_LIST done)
      string(APPEND exports "    \"${ms}\" = ${gcc}\n")
      list(APPEND done "${ms}")
    endif()
  endforeach()
  set(export_def ${CMAKE_CURRENT_BINARY_DIR}/${module}-microsoft-exports.def)
  file(GENERATE OUTPUT ${export_def} CONTENT "${exports}")

  set(linker_def ${CMAKE_CURRENT_BINARY_DIR}/${module}-linker-exports.def)
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${module}-imports.def)
  target_link_options(${target} PRIVATE ${export_def} "LINKER:--output-def,${linker_def}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${export_def} ${QV_MICROSOFT_NAMES_TABLE})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTABLE=${QV_MICROSOFT_NAMES_TABLE} -DMODULE=${module}
            -DLINKER_DEF=${linker_def} -DIMPORT_DEF=${import_def}
            -DLIBRARY=$<TARGET_FILE_NAME:${target}> -P ${QV_MICROSOFT_IMPORT_SCRIPT}
    COMMAND ${QV_DLLTOOL} --input-def ${import_def} --dllname $<TARGET_FILE_NAME:${target}>
            --output-lib $<TARGET_LINKER_FILE:${target}>
    COMMENT "Import library of ${module} with the Microsoft names of its C++ members"
    VERBATIM)
endfunction()
