// The component's front door: the DLL entry and the two exports that create
// and end task instances.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"

#include <new>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "platform/DllEntry.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"

hOBJECT FrameworkRoot = nullptr;
uint32_t TaskObjectPropId = 0;

const char kComponentModulePath[] = "O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent";

namespace {

const char kTaskObjectPropName[] = "OnDemandPropIdTaskObject";

// Exception lines of the two exports.
enum { kInitExceptionLine = 817, kTermExceptionLine = 842 };

// A 32-bit rendering of a handle or an address for "%#x".
unsigned int TraceValue(const void* pointer) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer));
}

// The part of RGClientInitInprocDll that runs under RegistryLock and its
// memory exception handler. Returns the new registered instance or null;
// `heapReference` tells whether a module-heap reference was taken.
COnDemandTask* CreateInstance(const char* serverName, bool& heapReference) {
  if (FrameworkRoot == nullptr) {
    HVResult result = HVGetRoot(&FrameworkRoot);
    if (!HVFailed(result) && FrameworkRoot != nullptr) {
      if (TraceEnabled(1))
        Trace(1, QV_TAG_COMPONENT, QV_W("Got root. Value = %#x\n"), TraceValue(FrameworkRoot));
    } else {
      if (TraceEnabled(1))
        Trace(1, QV_TAG_COMPONENT, QV_W("Cannot get root. Error = %#x\n"),
              static_cast<unsigned int>(result));
    }
    if (FrameworkRoot == nullptr) return nullptr;
  }

  HeapAcquire(FrameworkRoot);
  heapReference = true;

  if (TaskObjectPropId == 0) {
    HVResult result = RootIface(FrameworkRoot)
                          ->RegisterCustomPropId(FrameworkRoot, &TaskObjectPropId,
                                                 kTaskObjectPropName, HV_PROP_TYPE_PTR);
    if (HVFailed(result)) return nullptr;
  }

  void* block = MemAlloc(sizeof(COnDemandTask));
  COnDemandTask* task = nullptr;
  try {
    task = new (block) COnDemandTask(serverName);
  } catch (...) {
    MemFree(block);
    throw;
  }

  if (!task->BaseConstructed()) {
    task->DeletingDestructor(1);
    return nullptr;
  }

  try {
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Component instance created\n"));
    InstanceRegistry.Append(task);
  } catch (...) {
    // An instance whose trace line or registry slot could not be had is ended
    // here rather than lost: nobody else holds it.
    task->DeletingDestructor(1);
    throw;
  }
  return task;
}

// Removes `instance` from the registry, destroying it, when it is there.
// True when it was found.
bool RemoveInstance(RGCTaskInstance* instance) {
  for (unsigned long index = 0; index < InstanceRegistry.Count(); ++index) {
    if (InstanceRegistry.At(index) == instance) {
      InstanceRegistry.RemoveAt(index);
      // The slot block comes from the module heap, which the last instance's
      // reference may be keeping alive: an empty registry gives it back now.
      if (InstanceRegistry.Count() == 0) InstanceRegistry.Clear();
      int failure = TakeRegistryDestroyFailure();
      if (failure != 0) throw CLMemoryException(failure);
      return true;
    }
  }
  return false;
}

}  // namespace

void TraceException(const CLMemoryException& exception, int line) {
  try {
    if (TraceEnabled(1))
      Trace(1, QV_TAG_COMPONENT, QV_W("Exception \"%ls\". Module \"%hs\". Line %d\n"),
            exception.MessageText(), kComponentModulePath, line);
  } catch (...) {
    // Out of memory for the line itself: the failure stays untraced.
  }
}

extern "C" QV_DLL_EXPORT RGCTaskInstance* RGClientInitInprocDll(const char* serverName) {
  // Neither the session open nor the first line may take the host down.
  try {
    TraceSessionOpen(kComponentId);
  } catch (...) {
  }
  try {
    if (TraceEnabled(1)) {
      WideString name;
      ToWide(serverName, name);
      Trace(1, QV_TAG_COMPONENT, QV_W("Component init started. Server name \"%ls\"\n"),
            name.c_str());
    }
  } catch (...) {
  }

  CriticalSectionGuard guard(RegistryLock);
  COnDemandTask* result = nullptr;
  bool heapReference = false;
  try {
    result = CreateInstance(serverName, heapReference);
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kInitExceptionLine);
    result = nullptr;
  } catch (...) {
    result = nullptr;
  }
  // Each live instance holds exactly one heap reference: a call that made no
  // instance gives back the one it took.
  if (result == nullptr && heapReference) {
    try {
      HeapRelease();
    } catch (...) {
    }
  }
  try {
    if (TraceEnabled(1))
      Trace(1, QV_TAG_COMPONENT, QV_W("Component init finished. Result = %#x\n"),
            TraceValue(static_cast<RGCTaskInstance*>(result)));
  } catch (...) {
  }
  return result;
}

extern "C" QV_DLL_EXPORT void RGClientTermInprocDll(RGCTaskInstance* instance) {
  try {
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Component deinit started\n"));
  } catch (...) {
  }

  CriticalSectionGuard guard(RegistryLock);
  try {
    // Only an instance that was registered gives back a heap reference: a
    // pointer that is not one must not destroy the heap under live instances.
    if (RemoveInstance(instance)) HeapRelease();
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kTermExceptionLine);
  } catch (...) {
  }
  try {
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Component deinit finished\n"));
  } catch (...) {
  }
  try {
    TraceSessionClose();
  } catch (...) {
  }
}

// The DLL entry turns off thread notifications at load. At process exit
// (`reserved` not null) the system has already ended every other thread, the
// framework's among them, and takes back all memory itself: destroying the
// instances that the host left would close their scan tasks and wait for
// threads that no longer exist. So the registry lets go of them instead, and
// the teardowns that follow find it empty. A FreeLibrary (`reserved` null)
// tears down everything.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) InstanceRegistry.Abandon();
  return TRUE;
}

QV_DEFINE_DLL_ENTRY(DllMain)
