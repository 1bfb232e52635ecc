// The module heap: the one allocator of the component and its runtime.
#pragma once

#include "host/Halvic.h"
#include "platform/WideChar.h"

class CLException {
 public:
  explicit CLException(int code) : code(code) {}
  int code;
};

// The only exception type of the component; thrown by value, caught by reference.
class CLMemoryException : public CLException {
 public:
  enum : int {
    NotEnoughMemory = 1,
    DeallocationError = 2,
    CompactError = 3,
    HeapReleaseError = 4,
    HeapCreateError = 5,
  };
  explicit CLMemoryException(int code) : CLException(code) {}
  const WideChar* MessageText() const;
};

// Takes a reference; the first one creates the backing heap (the framework heap
// when `root` can create one, a private Win32 heap otherwise). Throws code 5.
void HeapAcquire(hOBJECT root);
// Drops a reference; the last one destroys the backing heap. Throws code 4.
void HeapRelease();
// Never returns null; throws code 1.
void* MemAlloc(unsigned long size);
// Ignores null; throws code 2.
void MemFree(void* block);
// MemFree for places that must not throw (destructors, clean-up on the way
// out of a handler): a failure, already traced by MemFree, is dropped.
void FreeQuietly(void* block);

// Static set-up and teardown of the heap's lock, run by the component's static
// initialisers in their fixed order.
void ModuleHeapSetUp();
void ModuleHeapTearDown();

// What the heap holds now, for tests and diagnostics.
struct ModuleHeapState {
  void* win32Heap;
  hOBJECT frameworkHeap;
  long refCount;
};
ModuleHeapState ModuleHeapSnapshot();
