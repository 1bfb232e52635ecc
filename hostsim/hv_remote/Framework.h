// Inside of the object framework stand-in: the record behind every handle,
// the object table, and what every kind of object shares. Not seen by users
// of the framework; the control API is HVControl.h.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace hvsim {

enum class Kind : uint32_t { Root, Heap, Registry, Receiver, ScanTask, IO };
enum class State : uint32_t { Creating, Open, Closed };

// The behaviour of one object. Owned by its record until the object is closed.
class FrameworkObject {
 public:
  explicit FrameworkObject(Kind kind) : m_kind(kind) {}
  virtual ~FrameworkObject();
  FrameworkObject(const FrameworkObject&) = delete;
  FrameworkObject& operator=(const FrameworkObject&) = delete;

  Kind GetKind() const { return m_kind; }

  // Second stage of a two-stage creation; a negative result keeps the object
  // in its creating state.
  virtual HVResult OnCreateDone() { return 0; }
  // The object has been entered into the table under this handle.
  virtual void OnAdded(hOBJECT self) {}
  // The handle is no longer valid; release what the object holds. Runs
  // outside the framework's locks.
  virtual void OnClose() {}

  void SetProperty(uint32_t id, uintptr_t value);
  bool GetProperty(uint32_t id, uintptr_t& value) const;

 private:
  Kind m_kind;
  mutable std::mutex m_lock;
  std::map<uint32_t, uintptr_t> m_properties;
};

struct ObjectInfo {
  uint32_t ifaceId;
  uint32_t pluginId;
  std::shared_ptr<FrameworkObject> impl;  // guarded by the lock of its object table shard
};

// What a handle points to. Records are never freed, so that a stale handle
// still leads to a head whose tables answer "invalid handle" instead of
// touching freed memory. Kind and state sit beside the head, so that the
// lock-free heap path reads them with one load from the handle.
struct ObjectRecord {
  HVObject head;  // first: the handle is the address of the record
  Kind kind;
  std::atomic<uint32_t> state;
  ObjectInfo* info;
};

inline ObjectRecord* RecordFromHandle(hOBJECT handle) {
  return reinterpret_cast<ObjectRecord*>(handle);
}

const HVSystemTable* SystemTable();

// Enters a new object into the table and returns its handle.
hOBJECT AddObject(std::shared_ptr<FrameworkObject> impl, const void* ifaceTable, uint32_t ifaceId,
                  uint32_t pluginId, State initial);

// The object behind a handle made by this framework that is open (or, with
// allowCreating, still being created); null for anything else.
std::shared_ptr<FrameworkObject> Lookup(hOBJECT handle, bool allowCreating = false);

template <class T>
std::shared_ptr<T> LookupAs(hOBJECT handle, Kind kind, bool allowCreating = false) {
  std::shared_ptr<FrameworkObject> object = Lookup(handle, allowCreating);
  if (!object || object->GetKind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// True when the handle was made by this framework (open or not).
bool KnownHandle(hOBJECT handle);

// Closes an object as ObjectClose does, without counting the call or
// applying its faults (for the framework's own objects, e.g. request buffers).
HVResult CloseObject(hOBJECT handle);

// Factories of the plug-ins, by interface and plug-in id; null when the pair
// is not provided.
struct Created {
  std::shared_ptr<FrameworkObject> impl;
  const void* ifaceTable;
};
Created CreateHeapObject();
Created CreateRegistryObject();
Created CreateReceiverObject();
Created CreateScanTaskObject();
Created CreateIOObject(const std::vector<uint8_t>& content);

// Message registrations (Receiver.cpp). Register adds one; Drop removes every message registration that names this object, as receiver or
// as target.
HVResult RegisterReceiver(hOBJECT receiver, uint32_t msgClass, hOBJECT target);
void DropRegistrations(hOBJECT object);

// What HVControlReset clears, each where it is kept.
void ClearLastOpenedKey();
void ClearReleasedPlugins();
void ClearScanTaskRecords();

}  // namespace hvsim
