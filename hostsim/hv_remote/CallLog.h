// The record of the framework calls made from outside, with their arguments,
// kept while a test asks for it (HVControlRecordCalls). Recording costs one
// flag read per call while it is off.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "hostsim/hv_remote/HVControl.h"

namespace hvsim {

// Records one call when recording is on: the object called, the numeric
// arguments after it in their order, and a name argument (or null).
void LogCall(HVOp op, hOBJECT object, std::initializer_list<uint64_t> args,
             const char* text = nullptr);
void LogCall(HVOp op, hOBJECT object, std::vector<uint64_t> args, const char* text = nullptr);
// True while calls are recorded.
bool CallLogOn();

void ClearCallLog();

inline uint64_t Arg(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace hvsim
