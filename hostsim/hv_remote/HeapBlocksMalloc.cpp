// The C heap as the heap object's block source (sanitizer builds).
#include <stdlib.h>

#include "hostsim/hv_remote/HeapBlocks.h"

namespace hvsim {

void* AllocBlock(ThreadCounters*, size_t size) { return malloc(size != 0 ? size : 1); }

void FreeBlock(ThreadCounters*, void* block) { free(block); }

void* ReallocBlock(ThreadCounters*, void* block, size_t size) {
  return realloc(block, size != 0 ? size : 1);
}

}  // namespace hvsim
