// The object table and the system table shared by every object.
#include <stdint.h>
#include <string.h>

#include <unordered_map>
#include <utility>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"

namespace hvsim {

FrameworkObject::~FrameworkObject() = default;

// Both setters of the system table end here, so a DWORD and a pointer stored under one id share a
// slot and the later one replaces the earlier.
void FrameworkObject::SetProperty(uint32_t id, uintptr_t value) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_properties[id] = value;
}

// False means the id was never set, which keeps a stored 0 apart from a missing property; `value`
// is then left as it was.
bool FrameworkObject::GetProperty(uint32_t id, uintptr_t& value) const {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_properties.find(id);
  if (it == m_properties.end()) return false;
  value = it->second;
  return true;
}

namespace {

// Every record ever made, by handle. Never destroyed (see ObjectRecord). The
// table is split into shards by handle, each with its own lock, which also
// guards the `impl` of its records: message threads of different scan tasks
// look up different objects and so never wait for one another. Every event
// looks up a few objects of its own task, so with a task per core the shards
// must be many against the objects in use, and a handle's shard is taken by a
// multiplicative hash that spreads records made one after another over
// different shards.
constexpr unsigned kTableShardBits = 10;
constexpr size_t kTableShards = size_t{1} << kTableShardBits;

// The alignment keeps two shards' locks off the same 64-byte cache line, so threads using
// different shards do not slow each other down.
struct alignas(64) ObjectTable {
  std::mutex lock;
  std::unordered_map<const HVObject*, ObjectRecord*> records;
};

// The shards are allocated on first use and never freed, so lookups still work while the process
// shuts down. The shift by 4 drops low address bits that alignment leaves mostly equal. Taking the
// top 10 bits of the 64-bit product gives 0 to 1023, which needs no range check against the 1024
// shards.
ObjectTable& Table(const HVObject* handle) {
  static ObjectTable* shards = new ObjectTable[kTableShards];
  uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) >> 4;
  return shards[(value * 0x9E3779B97F4A7C15ull) >> (64 - kTableShardBits)];
}

// Interface and plugin id must match as a pair; any other pair gives a null impl, which Create
// reports as HV_E_NOT_FOUND.
Created MakeObject(uint32_t iface, uint32_t plugin) {
  if (iface == HV_IID_HEAP && plugin == HV_PID_HEAP) return CreateHeapObject();
  if (iface == HV_IID_REGISTRY && plugin == HV_PID_REGISTRY) return CreateRegistryObject();
  if (iface == HV_IID_MSG_RECEIVER && plugin == HV_PID_MSG_RECEIVER) return CreateReceiverObject();
  if (iface == HV_IID_SCAN_TASK && plugin == HV_PID_SCAN_TASK) return CreateScanTaskObject();
  return Created{nullptr, nullptr};
}

// Serves both creation calls. With twoStage the object enters the table as Creating and waits for
// SysObjectCreateDone; otherwise it is completed here and enters as Open. `*out` is cleared before
// the result of EnterOp is acted on, so with a non-null `out` every failure leaves a null handle.
HVResult Create(HVOp op, hOBJECT parent, hOBJECT* out, uint32_t iface, uint32_t plugin,
                uint32_t subtype, bool twoStage) {
  LogCall(op, parent, {iface, plugin, subtype});
  HVResult result = EnterOp(op);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  if (!Lookup(parent)) return HV_E_INVALID_HANDLE;
  result = CreateFault(iface);
  if (result < 0) return result;
  Created made = MakeObject(iface, plugin);
  if (!made.impl) return HV_E_NOT_FOUND;
  if (!twoStage) {
    // Completion runs before AddObject, so an object that fails it never gets a handle and is
    // simply released.
    result = made.impl->OnCreateDone();
    if (result < 0) return result;
  }
  *out = AddObject(made.impl, made.ifaceTable, iface, plugin,
                   twoStage ? State::Creating : State::Open);
  return 0;
}

HVResult SysPropertySetDWord(hOBJECT object, uint32_t id, uintptr_t value) {
  LogCall(HVOp::PropertySetDWord, object, {id, value});
  HVResult result = EnterOp(HVOp::PropertySetDWord);
  if (result < 0) return result;
  // Objects still being created are accepted, because properties may be set between the two stages
  // of creation.
  std::shared_ptr<FrameworkObject> impl = Lookup(object, true);
  if (!impl) return HV_E_INVALID_HANDLE;
  impl->SetProperty(id, value);
  return 0;
}

HVResult SysObjectCreate(hOBJECT parent, hOBJECT* out, uint32_t iface, uint32_t plugin,
                         uint32_t subtype) {
  return Create(HVOp::ObjectCreate, parent, out, iface, plugin, subtype, true);
}

HVResult SysObjectCreateDone(hOBJECT object) {
  LogCall(HVOp::ObjectCreateDone, object, {});
  HVResult result = EnterOp(HVOp::ObjectCreateDone);
  if (result < 0) return result;
  // RecordFromHandle may only be applied to a handle found in the table. The record pointer stays
  // valid afterwards because records are never freed, even if another thread closes the object.
  if (!KnownHandle(object)) return HV_E_INVALID_HANDLE;
  ObjectRecord* record = RecordFromHandle(object);
  std::shared_ptr<FrameworkObject> impl = Lookup(object, true);
  if (!impl) return HV_E_INVALID_HANDLE;
  if (record->state.load() != static_cast<uint32_t>(State::Creating)) return HV_E_WRONG_STATE;
  result = impl->OnCreateDone();
  if (result < 0) return result;
  // OnCreateDone ran without the table lock, so the state may have changed meanwhile. The exchange
  // succeeds only from Creating: an object closed in between stays closed, and of two concurrent
  // calls only one reports success.
  uint32_t expected = static_cast<uint32_t>(State::Creating);
  if (!record->state.compare_exchange_strong(expected, static_cast<uint32_t>(State::Open)))
    return HV_E_WRONG_STATE;
  return 0;
}

HVResult SysObjectClose(hOBJECT object) {
  LogCall(HVOp::ObjectClose, object, {});
  HVResult result = EnterOp(HVOp::ObjectClose);
  if (result < 0) return result;
  return CloseObject(object);
}

}  // namespace

// The state change and the removal of `impl` happen under one hold of the shard lock, so of
// several concurrent closes exactly one goes on to the cleanup and the others get
// HV_E_INVALID_HANDLE. The cleanup runs after the lock is released, since a receiver's OnClose
// waits for deliveries that may themselves need to look up objects.
HVResult CloseObject(hOBJECT object) {
  std::shared_ptr<FrameworkObject> impl;
  {
    ObjectTable& t = Table(object);
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.records.find(object);
    if (it == t.records.end()) return HV_E_INVALID_HANDLE;
    ObjectRecord* record = it->second;
    if (record->state.load() == static_cast<uint32_t>(State::Closed)) return HV_E_INVALID_HANDLE;
    if (record->kind == Kind::Root) return HV_E_WRONG_STATE;  // the root lives as long as the process
    record->state.store(static_cast<uint32_t>(State::Closed));
    // The record stays in the table as Closed, with no implementation. A thread that looked the
    // object up earlier holds its own reference, so the object lives until the last of these is
    // gone.
    impl = std::move(record->info->impl);
  }
  // Dropping registrations first keeps later deliveries from listing this object while OnClose
  // waits. A delivery that had already listed a receiver is turned away by its lookup or by
  // BeginDelivery.
  DropRegistrations(object);
  impl->OnClose();
  return 0;
}

namespace {

// Registering the same receiver, class and target again succeeds without a second entry, so a
// message is not delivered twice.
HVResult SysRegisterMsgHandler(hOBJECT receiver, uint32_t msgClass, uint32_t flags,
                               hOBJECT target, uint32_t iface, uint32_t plugin,
                               uint32_t reserved1, uint32_t reserved2) {
  LogCall(HVOp::RegisterMsgHandler, receiver,
          {msgClass, flags, Arg(target), iface, plugin, reserved1, reserved2});
  HVResult result = EnterOp(HVOp::RegisterMsgHandler);
  if (result < 0) return result;
  return RegisterReceiver(receiver, msgClass, target);
}

HVResult SysObjectCreateQuick(hOBJECT parent, hOBJECT* out, uint32_t iface, uint32_t plugin,
                              uint32_t subtype) {
  return Create(HVOp::ObjectCreateQuick, parent, out, iface, plugin, subtype, false);
}

// There is no error code here: a failed call, a closed object, a property never set and a stored
// null pointer all come back as null.
void* SysPropertyGetPtr(hOBJECT object, uint32_t id) {
  LogCall(HVOp::PropertyGetPtr, object, {id});
  if (EnterOp(HVOp::PropertyGetPtr) < 0) return nullptr;
  std::shared_ptr<FrameworkObject> impl = Lookup(object, true);
  uintptr_t value = 0;
  if (!impl || !impl->GetProperty(id, value)) return nullptr;
  return reinterpret_cast<void*>(value);
}

HVResult SysPropertySetPtr(hOBJECT object, uint32_t id, void* pointer) {
  LogCall(HVOp::PropertySetPtr, object, {id, Arg(pointer)});
  HVResult result = EnterOp(HVOp::PropertySetPtr);
  if (result < 0) return result;
  std::shared_ptr<FrameworkObject> impl = Lookup(object, true);
  if (!impl) return HV_E_INVALID_HANDLE;
  impl->SetProperty(id, reinterpret_cast<uintptr_t>(pointer));
  return 0;
}

// The initializers are positional, so their order must follow the members of HVSystemTable.
const HVSystemTable kSystemTable = {
    SysPropertySetDWord, SysObjectCreate,    SysObjectCreateDone, SysObjectClose,
    SysRegisterMsgHandler, SysObjectCreateQuick, SysPropertyGetPtr, SysPropertySetPtr,
};

}  // namespace

const HVSystemTable* SystemTable() { return &kSystemTable; }

// The record is filled in completely before it enters the table, because other threads can find it
// from then on. The returned handle is the address of the record's head.
hOBJECT AddObject(std::shared_ptr<FrameworkObject> impl, const void* ifaceTable, uint32_t ifaceId,
                  uint32_t pluginId, State initial) {
  ObjectInfo* info = new ObjectInfo;
  info->ifaceId = ifaceId;
  info->pluginId = pluginId;
  info->impl = impl;
  ObjectRecord* record = new ObjectRecord;
  record->head.iface = ifaceTable;
  record->head.sys = &kSystemTable;
  record->kind = impl->GetKind();
  record->state.store(static_cast<uint32_t>(initial));
  record->info = info;
  {
    ObjectTable& t = Table(&record->head);
    std::lock_guard<std::mutex> guard(t.lock);
    t.records[&record->head] = record;
  }
  // Called after the shard lock is released, so that OnAdded can use the table; the mutex is not
  // recursive.
  impl->OnAdded(&record->head);
  return &record->head;
}

// The reference is copied under the shard lock, so a close on another thread cannot destroy the
// object while the caller uses it. The object may still be closed right after this returns.
std::shared_ptr<FrameworkObject> Lookup(hOBJECT handle, bool allowCreating) {
  if (handle == nullptr) return nullptr;
  ObjectTable& t = Table(handle);
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.records.find(handle);
  if (it == t.records.end()) return nullptr;
  ObjectRecord* record = it->second;
  uint32_t state = record->state.load();
  if (state == static_cast<uint32_t>(State::Open) ||
      (allowCreating && state == static_cast<uint32_t>(State::Creating)))
    return record->info->impl;
  return nullptr;
}

// Stays true after a close, unlike Lookup, since closed records remain in the table.
bool KnownHandle(hOBJECT handle) {
  if (handle == nullptr) return false;
  ObjectTable& t = Table(handle);
  std::lock_guard<std::mutex> guard(t.lock);
  return t.records.count(handle) != 0;
}

}  // namespace hvsim

// An object whose creation is not yet completed counts as open here too.
HV_API bool HVControlObjectOpen(hOBJECT object) { return hvsim::Lookup(object, true) != nullptr; }

// `value` may be null to ask only whether the property is set.
HV_API bool HVControlProperty(hOBJECT object, uint32_t id, uintptr_t* value) {
  std::shared_ptr<hvsim::FrameworkObject> impl = hvsim::Lookup(object, true);
  uintptr_t stored = 0;
  if (!impl || !impl->GetProperty(id, stored)) return false;
  if (value != nullptr) *value = stored;
  return true;
}
