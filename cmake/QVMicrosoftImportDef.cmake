# Writes the import definitions of a stand-in DLL for dlltool (run by
# qv_microsoft_names after the link, cmake -P).
#
# Input: LINKER_DEF, the exports as the linker wrote them (--output-def); TABLE
# and MODULE, the Microsoft names of the module's C++ members. Output:
# IMPORT_DEF, one line per export: a member's Microsoft name becomes one
# "GCC-name == Microsoft-name" line per GCC name of it (the GCC name imports
# the Microsoft name); a member's GCC name, which the DLL also exports, is left
# out, so no module can import it; every other export stays as it is.
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/QVMicrosoftNames.cmake)
qv_read_microsoft_names(${TABLE} ${MODULE} gcc_names ms_names)

file(STRINGS ${LINKER_DEF} lines)
set(out "LIBRARY \"${LIBRARY}\"\nEXPORTS\n")
set(seen_ms)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line STREQUAL "EXPORTS" OR line MATCHES "^(LIBRARY|NAME) ")
    continue()
  endif()
  # NAME [= INTERNAL] [@ORDINAL] [DATA]
  string(REGEX MATCH "^[^ \t]+" name "${line}")
  set(data "")
  if(line MATCHES "[ \t]DATA$")
    set(data " DATA")
  endif()
  if(name IN_LIST gcc_names)
    continue()
  endif()
  if(name IN_LIST ms_names)
    list(APPEND seen_ms "${name}")
    foreach(gcc ms IN ZIP_LISTS gcc_names ms_names)
      if(ms STREQUAL name)
        string(APPEND out "    ${gcc} == \"${ms}\"\n")
      endif()
    endforeach()
    continue()
  endif()
  string(APPEND out "    ${name}${data}\n")
endforeach()

foreach(ms IN LISTS ms_names)
  if(NOT ms IN_LIST seen_ms)
    message(FATAL_ERROR "${LIBRARY} does not export ${ms} (${TABLE})")
  endif()
endforeach()
file(WRITE ${IMPORT_DEF} "${out}")
