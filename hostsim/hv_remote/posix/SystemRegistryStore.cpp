// POSIX has no system registry: the "system" store is the file named by
// QV_REGISTRY_FILE, or an empty store when none is named.
#include <stdlib.h>

#include "hostsim/hv_remote/RegistryStore.h"

namespace hvsim {

std::shared_ptr<RegistryStore> MakeSystemStore() {
  const char* file = getenv("QV_REGISTRY_FILE");
  if (file != nullptr && *file != '\0') return MakeFileStore(file);
  return MakeMemoryStore();
}

}  // namespace hvsim
