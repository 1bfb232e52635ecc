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

# The C and C++ run-time libraries stay shared DLLs (libgcc_s_dw2-1, libstdc++-6,
# libwinpthread-1): with one unwinder and one libstdc++ per process, an exception
# thrown in one module is caught in another. Linking them statically into each
# module gives each its own unwinder, and a throw across a DLL boundary then ends
# in std::terminate.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

# Tests and tools run under Wine; the emulator wrapper and the server fixture
# are set up after project() by QVWine.cmake.
set(CMAKE_PROJECT_QVOnDem_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/QVWine.cmake)
