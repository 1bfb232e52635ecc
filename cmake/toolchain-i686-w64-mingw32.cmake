# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model).
#
# The compilers are named in full: the plain i686-w64-mingw32-g++ may point at
# the win32 thread model, which has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QV_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every module links the C and C++ run-time statically (libgcc, libstdc++,
# winpthread): a module imports only Windows' own DLLs and the host libraries,
# so that a host loads it from any folder with a plain LoadLibrary.
#
# It must be every module of a process, not some. With DWARF-2 unwinding each
# module with a static libgcc carries its own unwinder and its own table of
# registered frames, and the start-up code of the module registers its frames
# with the shared libgcc_s_dw2-1.dll instead whenever that DLL is already
# loaded in the process. The module's own unwinder then finds none of its
# frames, and its first exception ends in std::terminate, even one thrown and
# caught inside it. No module of this project loads the shared libgcc, and no
# exception crosses from one module into another (the component hands the host
# libraries an allocator that never throws).
set(QV_STATIC_RUNTIME_FLAGS "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QV_STATIC_RUNTIME_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_STATIC_RUNTIME_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_STATIC_RUNTIME_FLAGS}")

# Tests and tools run under Wine; the emulator wrapper and the server fixture
# are set up after project() by QVWine.cmake.
set(CMAKE_PROJECT_QVOnDem_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/QVWine.cmake)
