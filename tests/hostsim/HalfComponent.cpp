// A library that exports the first entry of a task component and not the
// second, for the task-host's error path.
#include "platform/Platform.h"

extern "C" QV_DLL_EXPORT void* RGClientInitInprocDll(const char*) { return nullptr; }
