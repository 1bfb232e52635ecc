// The scan events' codes and names, in ascending code order: the one table
// that the component's trace lines and the host tool's output both name
// events from.
#pragma once

#include "Components/Windows/OnDemandComponent/NameTable.h"

// Task events 1 to 10 and object events 101 to 133; 134 has no name.
enum { kEventNamePairCount = 43 };
extern const CodeName kEventNamePairs[kEventNamePairCount];
