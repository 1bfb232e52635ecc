// The DLL entry of a component. On Windows the loader calls the component's own
//   extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
// and the macro expands to nothing. Elsewhere the macro, placed once in the
// component's entry file, calls that function with DLL_PROCESS_ATTACH when the
// library is loaded and DLL_PROCESS_DETACH when it is unloaded; the module
// handle is the library's base address, as on Windows.
#pragma once

#include "platform/Win32.h"

#if defined(_WIN32)
#define QV_DEFINE_DLL_ENTRY(DllMainFunction)
#else
#include "platform/posix/Win32PosixControl.h"

#define QV_DEFINE_DLL_ENTRY(DllMainFunction)                                              \
  namespace {                                                                             \
  __attribute__((constructor)) void QvDllEntryAttach() {                                  \
    DllMainFunction(reinterpret_cast<HINSTANCE>(QvModuleFromAddress(                      \
                        reinterpret_cast<const void*>(&QvDllEntryAttach))),               \
                    DLL_PROCESS_ATTACH, nullptr);                                         \
  }                                                                                       \
  __attribute__((destructor)) void QvDllEntryDetach() {                                   \
    DllMainFunction(reinterpret_cast<HINSTANCE>(QvModuleFromAddress(                      \
                        reinterpret_cast<const void*>(&QvDllEntryDetach))),               \
                    DLL_PROCESS_DETACH, nullptr);                                         \
  }                                                                                       \
  }
#endif
