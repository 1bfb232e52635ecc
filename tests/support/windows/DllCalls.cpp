// Windows does not let DisableThreadLibraryCalls be observed from outside.
#include "tests/support/DllCalls.h"

int DisableThreadLibraryCallsCount(HMODULE) { return -1; }

HMODULE ModuleContaining(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}
