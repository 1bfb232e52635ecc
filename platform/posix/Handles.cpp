// Handle table and CloseHandle.
#include "platform/posix/Handles.h"

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

// The table is split into shards by handle value, each with its own lock, so
// that threads working on different handles (each its own file, say) never
// wait for one another. Handle values come from one counter and are not reused.
// Threads that each make a few handles in turn get handle values a fixed step
// apart, which a plain modulus can put in one shard for every thread; a
// multiplicative hash over many shards spreads such runs apart.
constexpr unsigned kShardBits = 10;
constexpr uintptr_t kShards = uintptr_t{1} << kShardBits;

struct alignas(64) HandleShard {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<qvwin32::KernelObject>> objects;
};

struct HandleTable {
  std::atomic<uintptr_t> next{4};
  HandleShard shards[kShards];
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

HandleShard& ShardOf(uintptr_t value) {
  uint64_t index = static_cast<uint64_t>(value >> 2);
  return Table().shards[(index * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

}  // namespace

namespace qvwin32 {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  // Values are multiples of 4, as on Windows, and are not reused.
  uintptr_t value = Table().next.fetch_add(4);
  HandleShard& shard = ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  shard.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  HandleShard& shard = ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto found = shard.objects.find(value);
  return found == shard.objects.end() ? nullptr : found->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  HandleShard& shard = ShardOf(value);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto found = shard.objects.find(value);
  if (found == shard.objects.end()) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(found->second);
  shard.objects.erase(found);
  return object;
}

}  // namespace qvwin32

extern "C" BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<qvwin32::KernelObject> object = qvwin32::RemoveHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnClose();
  return TRUE;
}
