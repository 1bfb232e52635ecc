/*
 * Sets up the module heap, then the trace session, once per process.
 */
#include "tests/proof/ProofRuntime.h"

#include <mutex>

#include "runtime/ModuleHeap.h"
#include "runtime/TraceSession.h"

void ProofRuntimeSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    ModuleHeapSetUp();
    TraceSessionSetUp();
  });
}
