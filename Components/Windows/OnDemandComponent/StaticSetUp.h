// The module's static objects. They are all defined in StaticSetUp.cpp, in the
// order in which they must be set up at load; they are torn down at unload in
// the reverse order.
#pragma once

#include "Components/Windows/OnDemandComponent/CriticalSection.h"
#include "Components/Windows/OnDemandComponent/EventNameTable.h"
#include "Components/Windows/OnDemandComponent/NameTable.h"
#include "runtime/PtrArray.h"

// Serialises the two exports and guards InstanceRegistry.
extern CriticalSection RegistryLock;
// Every instance that RGClientInitInprocDll returned and RGClientTermInprocDll
// has not yet ended. Owns its items: an item leaving it is destroyed through
// its deleting destructor.
extern PtrArray InstanceRegistry;
// Name tables for trace lines.
extern NameTable TaskStateNames;
extern NameTable RequestNames;
extern NameTable EventNames;

// The code of a memory exception that an instance's destructor raised while
// InstanceRegistry destroyed it, 0 when none. Read and cleared under RegistryLock.
int TakeRegistryDestroyFailure();

// The constant pairs the name tables are filled from, defined by the files that
// own each table (the event names in EventNameTable.h).
enum { kTaskStateNamePairCount = 10, kRequestNamePairCount = 9 };
extern const CodeName kTaskStateNamePairs[kTaskStateNamePairCount];
extern const CodeName kRequestNamePairs[kRequestNamePairCount];
