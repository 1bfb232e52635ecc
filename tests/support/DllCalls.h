// What a DLL entry did, for tests: how many times DisableThreadLibraryCalls was
// called for a module. Returns -1 where the system does not let it be seen
// (Windows).
#pragma once

#include "platform/Win32.h"

int DisableThreadLibraryCallsCount(HMODULE module);

// The module that contains `address` (its base address), or null.
HMODULE ModuleContaining(const void* address);
