// DLL-entry observations over the layer's record.
#include "tests/support/DllCalls.h"

#include "platform/posix/Win32PosixControl.h"

// Answers both questions by passing them to the platform layer, narrowing the count to int.
int DisableThreadLibraryCallsCount(HMODULE module) {
  return static_cast<int>(QvDisableThreadLibraryCallsCount(module));
}

HMODULE ModuleContaining(const void* address) { return QvModuleFromAddress(address); }
