// The component's exports and the values they share for the life of the process.
#pragma once

#include <stdint.h>

#include "host/Halvic.h"
#include "host/RGClientDll.h"
#include "platform/Platform.h"
#include "runtime/ModuleHeap.h"

// The framework root, obtained once and kept, never closed.
extern hOBJECT FrameworkRoot;
// Id of the custom property "OnDemandPropIdTaskObject"; 0 until registered.
extern uint32_t TaskObjectPropId;

enum : unsigned long { kComponentId = 257 };

// The source path named in exception trace lines.
extern const char kComponentModulePath[];

// Traces "Exception ..." at level 1 with the exception's message, the module
// path and `line`. Never throws: a trace that cannot be written is dropped.
void TraceException(const CLMemoryException& exception, int line);

extern "C" {
QV_DLL_EXPORT RGCTaskInstance* RGClientInitInprocDll(const char* serverName);
QV_DLL_EXPORT void RGClientTermInprocDll(RGCTaskInstance* instance);
}
