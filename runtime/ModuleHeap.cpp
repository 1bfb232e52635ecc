#include "runtime/ModuleHeap.h"

#include <stdint.h>

#include "platform/Win32.h"
#include "runtime/Trace.h"

namespace {

// The one module heap of the process. A reference holder may allocate and free
// without the lock: the handles only change while no reference is held.
struct ModuleHeap {
  CRITICAL_SECTION lock;
  HANDLE win32Heap;
  hOBJECT frameworkHeap;
  long refCount;
};

ModuleHeap g_heap = {};

class HeapLockGuard {
 public:
  HeapLockGuard() { EnterCriticalSection(&g_heap.lock); }
  ~HeapLockGuard() { LeaveCriticalSection(&g_heap.lock); }
  HeapLockGuard(const HeapLockGuard&) = delete;
  HeapLockGuard& operator=(const HeapLockGuard&) = delete;
};

unsigned int HandleValue(const void* handle) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle));
}

// The heap's failure lines are written without the heap, so that tracing a
// failed allocation can never fail or recurse itself.
void TraceFailure(const WideChar* message) {
  if (TraceEnabled(1)) TraceWithoutHeap(QV_TAG_RUNTIME, message);
}

void CreateBackingHeap(hOBJECT root) {
  if (root) {
    // The framework's output is not trusted on failure: only a successful
    // creation ever sets frameworkHeap.
    hOBJECT heap = nullptr;
    const HVResult result = ObjectCreateQuick(root, &heap, HV_IID_HEAP, HV_PID_HEAP, 0);
    if (!HVFailed(result)) {
      g_heap.frameworkHeap = heap;
      if (TraceEnabled(1)) {
        Trace(1, QV_TAG_RUNTIME, QV_W("Halvic heap created. Handle=%#x\n"), HandleValue(heap));
      }
      return;
    }
  }
  g_heap.win32Heap = HeapCreate(0, 0, 0);
  if (TraceEnabled(1)) {
    Trace(1, QV_TAG_RUNTIME, QV_W("Standard heap created. Handle=%#x\n"),
          HandleValue(g_heap.win32Heap));
  }
}

// Destroys whatever backing heap is set and clears both handles, whatever fails
// on the way. Returns false when something raised an exception.
bool DestroyBackingHeap(bool traceLines) {
  bool ok = true;
  if (g_heap.win32Heap) {
    try {
      if (traceLines && TraceEnabled(1)) Trace(1, QV_TAG_RUNTIME, QV_W("Standard heap destroyed\n"));
    } catch (...) {
      ok = false;
    }
    try {
      HeapDestroy(g_heap.win32Heap);
    } catch (...) {
      ok = false;
    }
    g_heap.win32Heap = nullptr;
  }
  if (g_heap.frameworkHeap) {
    try {
      if (traceLines && TraceEnabled(1)) Trace(1, QV_TAG_RUNTIME, QV_W("Halvic heap destroyed\n"));
    } catch (...) {
      ok = false;
    }
    try {
      ObjectClose(g_heap.frameworkHeap);
    } catch (...) {
      ok = false;
    }
    g_heap.frameworkHeap = nullptr;
  }
  return ok;
}

}  // namespace

void ModuleHeapSetUp() {
  InitializeCriticalSection(&g_heap.lock);
  g_heap.win32Heap = nullptr;
  g_heap.frameworkHeap = nullptr;
  g_heap.refCount = 0;
}

// Only the lock goes: a backing heap that still exists at unload is left alone.
void ModuleHeapTearDown() { DeleteCriticalSection(&g_heap.lock); }

void HeapAcquire(hOBJECT root) {
  HeapLockGuard lock;
  if (g_heap.refCount == 0) {
    try {
      CreateBackingHeap(root);
    } catch (...) {
      TraceFailure(QV_W("Heap create error\n"));
      // Whatever was created is given back, so that the next acquisition starts clean.
      DestroyBackingHeap(false);
      throw CLMemoryException(CLMemoryException::HeapCreateError);
    }
  }
  ++g_heap.refCount;
}

void HeapRelease() {
  HeapLockGuard lock;
  if (g_heap.refCount == 0) return;
  --g_heap.refCount;
  // The count line's own memory failure passes out as it is (code 1), as any
  // trace line's does. A last release destroys the heap first all the same: a
  // heap left in place at count 0 would never be destroyed, and the next
  // acquisition would set up a second one beside it.
  bool lineFailed = false;
  CLMemoryException lineFailure(CLMemoryException::NotEnoughMemory);
  try {
    if (TraceEnabled(1)) {
      Trace(1, QV_TAG_RUNTIME, QV_W("Heap release. RefCount=%d\n"),
            static_cast<int>(g_heap.refCount));
    }
  } catch (const CLMemoryException& exception) {
    if (g_heap.refCount != 0) throw;
    lineFailed = true;
    lineFailure = exception;
  }
  if (g_heap.refCount == 0 && !DestroyBackingHeap(true)) {
    TraceFailure(QV_W("Heap release error\n"));
    throw CLMemoryException(CLMemoryException::HeapReleaseError);
  }
  if (lineFailed) throw lineFailure;
}

namespace {
// The framework heap's size parameter is 32 bits wide.
bool FitsFrameworkHeapSize(unsigned long long size) { return size <= 0xFFFFFFFFull; }
}  // namespace

void* MemAlloc(unsigned long size) {
  void* result = nullptr;
  try {
    HANDLE win32Heap = g_heap.win32Heap;
    if (win32Heap) result = HeapAlloc(win32Heap, 0, size);
    hOBJECT frameworkHeap = g_heap.frameworkHeap;
    // The framework heap takes a 32-bit size: a larger request (possible where
    // unsigned long is 64 bits) gets no block rather than a shorter one.
    if (frameworkHeap && FitsFrameworkHeapSize(size)) {
      HeapIface(frameworkHeap)->HeapAllocMem(frameworkHeap, &result, static_cast<uint32_t>(size));
    }
  } catch (...) {
    TraceFailure(QV_W("Memory allocation error\n"));
    throw CLMemoryException(CLMemoryException::NotEnoughMemory);
  }
  if (!result) {
    TraceFailure(QV_W("Memory allocation error - given pointer = NULL\n"));
    throw CLMemoryException(CLMemoryException::NotEnoughMemory);
  }
  return result;
}

void MemFree(void* block) {
  if (!block) return;
  try {
    HANDLE win32Heap = g_heap.win32Heap;
    if (win32Heap) HeapFree(win32Heap, 0, block);
    hOBJECT frameworkHeap = g_heap.frameworkHeap;
    if (frameworkHeap) HeapIface(frameworkHeap)->HeapFreeMem(frameworkHeap, block);
  } catch (...) {
    TraceFailure(QV_W("Memory deallocation error\n"));
    throw CLMemoryException(CLMemoryException::DeallocationError);
  }
}

void FreeQuietly(void* block) {
  try {
    MemFree(block);
  } catch (const CLMemoryException&) {
  }
}

const WideChar* CLMemoryException::MessageText() const {
  struct Row {
    int code;
    const WideChar* text;
  };
  static const Row kMessages[] = {
      {NotEnoughMemory, QV_W("Not enough memory")},
      {DeallocationError, QV_W("Memory deallocation error")},
      {CompactError, QV_W("Memory compact error")},
      {HeapReleaseError, QV_W("Heap release error")},
      {HeapCreateError, QV_W("Heap create error")},
  };
  for (const Row& row : kMessages) {
    if (row.code == code) return row.text;
  }
  return QV_W("<Unknown>");
}

ModuleHeapState ModuleHeapSnapshot() {
  HeapLockGuard lock;
  ModuleHeapState state;
  state.win32Heap = g_heap.win32Heap;
  state.frameworkHeap = g_heap.frameworkHeap;
  state.refCount = g_heap.refCount;
  return state;
}
