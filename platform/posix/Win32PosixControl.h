// Controls of the POSIX Win32 layer that have no Win32 counterpart: used by the
// test-support pieces in tests/support/ to capture the debugger output, override the
// reported system version and observe DLL-entry calls. Nothing else uses them.
#pragma once

#include "platform/posix/Win32Posix.h"

extern "C" {

// Receives every OutputDebugStringA text of the process, in order.
typedef void (*QvDebugOutputListener)(const char* text, void* context);
// Returns an id for QvRemoveDebugOutputListener (never 0).
QVWIN32_API unsigned QvAddDebugOutputListener(QvDebugOutputListener listener, void* context);
QVWIN32_API void QvRemoveDebugOutputListener(unsigned id);

// Replaces what GetVersionExA reports (null restores the running system).
QVWIN32_API void QvSetVersionOverride(const OSVERSIONINFOA* info);
// While set, GetVersionExA fails with ERROR_NOT_SUPPORTED.
QVWIN32_API void QvSetVersionFailure(BOOL fail);

// How many times DisableThreadLibraryCalls was called for `module`.
QVWIN32_API unsigned QvDisableThreadLibraryCallsCount(HMODULE module);

// The module (its base address, as an HMODULE) that contains `address`, or null.
QVWIN32_API HMODULE QvModuleFromAddress(const void* address);

}  // extern "C"
