// Handle table and CloseHandle.
#include "platform/posix/Handles.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

// The table is split into shards by handle value, each with its own lock, so
// that threads working on different handles (each its own file, say) never
// wait for one another. Handle values come from one counter and are not reused.
constexpr uintptr_t kShards = 64;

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

HandleShard& ShardOf(uintptr_t value) { return Table().shards[(value >> 2) % kShards]; }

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
