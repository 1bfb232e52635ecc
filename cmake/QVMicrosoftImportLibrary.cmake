# Import libraries for Microsoft's linker (link.exe, lld-link): NAME.lib and
# NAME.def beside the mingw import library, made after each link from the
# DLL's own export table, so that a host built with a Microsoft toolchain
# links the component (and the stand-ins, in its own tests) without loading
# them by hand.
#
# qv_microsoft_import_library(TARGET) keeps every export whose name a
# Microsoft compiler can refer to: plain C names (decorated for 32-bit x86 as
# that compiler does, a leading underscore) and Microsoft C++ names (taken as
# they are); GCC's own C++ names are left out. The files are listed in the
# global property QV_MICROSOFT_IMPORT_FILES for the install.
include_guard(GLOBAL)

set(QV_MICROSOFT_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QVMicrosoftExportsDef.cmake)
find_program(QV_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)

function(qv_microsoft_import_library target)
  if(NOT WIN32)
    return()
  endif()
  if(NOT QV_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: no Microsoft import library for ${target} "
                    "(scripts/test-win32 installs llvm-14)")
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/lib)
  set(def ${dir}/${target}.def)
  set(lib ${dir}/${target}.lib)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DMODULE=$<TARGET_FILE:${target}>
            -DDEF=${def} -P ${QV_MICROSOFT_EXPORTS_SCRIPT}
    COMMAND ${QV_LLVM_DLLTOOL} -m i386 -d ${def} -D $<TARGET_FILE_NAME:${target}> -l ${lib}
    COMMENT "Microsoft import library ${target}.lib from the exports of the built ${target}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY QV_MICROSOFT_IMPORT_FILES ${lib} ${def})
endfunction()
