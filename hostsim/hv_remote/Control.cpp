// The control API: faults, counters, registry contents, reset.
#include <string.h>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Counters.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"
#include "hostsim/hv_remote/RegistryStore.h"

// The names are string literals, so the caller never frees them. Count and values outside the
// enumeration give "?". With no default label, a compiler that checks switches can point out a
// newly added operation that has no name here.
HV_API const char* HVOpName(HVOp op) {
  switch (op) {
    case HVOp::GetRoot: return "GetRoot";
    case HVOp::PropertySetDWord: return "PropertySetDWord";
    case HVOp::ObjectCreate: return "ObjectCreate";
    case HVOp::ObjectCreateDone: return "ObjectCreateDone";
    case HVOp::ObjectClose: return "ObjectClose";
    case HVOp::RegisterMsgHandler: return "RegisterMsgHandler";
    case HVOp::ObjectCreateQuick: return "ObjectCreateQuick";
    case HVOp::PropertyGetPtr: return "PropertyGetPtr";
    case HVOp::PropertySetPtr: return "PropertySetPtr";
    case HVOp::RegisterCustomPropId: return "RegisterCustomPropId";
    case HVOp::ReleasePlugins: return "ReleasePlugins";
    case HVOp::TaskStart: return "TaskStart";
    case HVOp::TaskStop: return "TaskStop";
    case HVOp::TaskPause: return "TaskPause";
    case HVOp::TaskResume: return "TaskResume";
    case HVOp::TaskReload: return "TaskReload";
    case HVOp::HeapAllocMem: return "HeapAllocMem";
    case HVOp::HeapFreeMem: return "HeapFreeMem";
    case HVOp::RegistryOpenKey: return "RegistryOpenKey";
    case HVOp::RegistryCloseKey: return "RegistryCloseKey";
    case HVOp::RegistryGetValue: return "RegistryGetValue";
    case HVOp::IOGetSize: return "IOGetSize";
    case HVOp::IOSeekRead: return "IOSeekRead";
    case HVOp::IOSeekWrite: return "IOSeekWrite";
    case HVOp::HeapReallocMem: return "HeapReallocMem";
    case HVOp::RegistryOpenKeyByIndex: return "RegistryOpenKeyByIndex";
    case HVOp::RegistryOpenNextKey: return "RegistryOpenNextKey";
    case HVOp::RegistryGetKeyName: return "RegistryGetKeyName";
    case HVOp::RegistryGetValueByIndex: return "RegistryGetValueByIndex";
    case HVOp::Count: break;
  }
  return "?";
}

// Besides faults and counts, this switches call recording off and removes its observer, so a test
// that wants the log must ask for it again afterwards. The sum of live heap blocks is not reset,
// because ResetCallCounts moves only the zero point of the call counts.
HV_API void HVControlReset() {
  hvsim::ClearFaults();
  hvsim::ResetCallCounts();
  hvsim::ResetStore();
  hvsim::ClearLastOpenedKey();
  hvsim::ClearReleasedPlugins();
  hvsim::ClearScanTaskRecords();
  hvsim::ClearCallLog();
}

HV_API void HVControlFail(HVOp op, HVResult result, int skip, int times) {
  hvsim::SetFault(op, result, skip, times);
}

HV_API void HVControlClearFaults() { hvsim::ClearFaults(); }

// Counts from the last reset: with 12 calls made before it and 15 in total now, the answer is 3.
// An operation out of range gives 0.
HV_API unsigned long HVControlCallCount(HVOp op) { return hvsim::CallCount(op); }

HV_API void HVControlFailCreate(uint32_t iface, HVResult result, int skip, int times) {
  hvsim::SetCreateFault(iface, result, skip, times);
}

HV_API void HVControlRegistryUseMemory() { hvsim::SelectStore(hvsim::MakeMemoryStore()); }

// A null path selects a new memory store instead of a file.
HV_API void HVControlRegistryUseFile(const char* path) {
  hvsim::SelectStore(path != nullptr ? hvsim::MakeFileStore(path) : hvsim::MakeMemoryStore());
}

HV_API void HVControlRegistryUseSystem() { hvsim::SelectStore(hvsim::MakeSystemStore()); }

HV_API void HVControlRegistrySetDWord(const char* keyPath, const char* name, uint32_t value) {
  hvsim::RegValue v;
  v.type = HV_REG_TYPE_DWORD;
  // Stored least significant byte first on any machine: 0x12345678 becomes 78 56 34 12. The value
  // goes to the store that is current at this moment, so select the store before filling it.
  v.bytes = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  hvsim::CurrentStore()->SetValue(hvsim::NormalizeKeyPath(keyPath), name ? name : "", v);
}

HV_API void HVControlRegistrySetString(const char* keyPath, const char* name, const char* value) {
  hvsim::RegValue v;
  v.type = HV_REG_TYPE_STRING;
  if (value != nullptr) v.bytes.assign(value, value + strlen(value));
  // The terminator is part of the stored data: "ab" takes three bytes, 61 62 00. A null value
  // leaves just the zero byte, the same as an empty string.
  v.bytes.push_back(0);
  hvsim::CurrentStore()->SetValue(hvsim::NormalizeKeyPath(keyPath), name ? name : "", v);
}

HV_API void HVControlRegistrySetBinary(const char* keyPath, const char* name, const void* data,
                                       uint32_t size) {
  hvsim::RegValue v;
  v.type = HV_REG_TYPE_BINARY;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Null data stores an empty value whatever size says. Otherwise exactly size bytes are read, and
  // no terminator is added.
  if (bytes != nullptr) v.bytes.assign(bytes, bytes + size);
  hvsim::CurrentStore()->SetValue(hvsim::NormalizeKeyPath(keyPath), name ? name : "", v);
}

// A null name means the empty name, as in the setters, so a value set with a null name can be
// deleted with one. The key path is normalized the same way too, so both reach the same key.
HV_API void HVControlRegistryDelete(const char* keyPath, const char* name) {
  hvsim::CurrentStore()->DeleteValue(hvsim::NormalizeKeyPath(keyPath), name ? name : "");
}
