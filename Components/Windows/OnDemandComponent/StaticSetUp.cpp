// The module's static objects, defined in the order in which they are set up
// when the module loads. Objects of one translation unit are constructed in
// definition order and destroyed in the reverse order, which gives the
// teardowns at unload: trace lock, module heap lock, InstanceRegistry,
// RegistryLock.
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "runtime/ModuleHeap.h"
#include "runtime/TraceSession.h"

namespace {

int g_registryDestroyFailure = 0;

// Destroys an instance leaving InstanceRegistry through its deleting
// destructor. A memory exception is kept for the caller instead of passing
// through the array, so that the array stays consistent.
void DestroyRegisteredInstance(void* item) {
  try {
    static_cast<RGCTaskInstance*>(item)->DeletingDestructor(1);
  } catch (const CLMemoryException& exception) {
    g_registryDestroyFailure = exception.code;
  }
}

// Set-up at load and teardown at unload of the runtime's locks, as static objects.
class ModuleHeapStaticSetUp {
 public:
  ModuleHeapStaticSetUp() { ModuleHeapSetUp(); }
  ~ModuleHeapStaticSetUp() { ModuleHeapTearDown(); }
};

class TraceLockStaticSetUp {
 public:
  TraceLockStaticSetUp() { TraceSessionSetUp(); }
  ~TraceLockStaticSetUp() { TraceSessionTearDown(); }
};

}  // namespace

int TakeRegistryDestroyFailure() {
  int failure = g_registryDestroyFailure;
  g_registryDestroyFailure = 0;
  return failure;
}

// 1.
CriticalSection RegistryLock;
// 2. Owns its items, grows one slot at a time, starts without a block.
PtrArray InstanceRegistry(true, 1, 0, DestroyRegisteredInstance);
// 3. to 5.
NameTable TaskStateNames(kTaskStateNamePairs);
NameTable RequestNames(kRequestNamePairs);
NameTable EventNames(kEventNamePairs);
// 6.
static ModuleHeapStaticSetUp s_moduleHeapLock;
// 7.
static TraceLockStaticSetUp s_traceLock;
