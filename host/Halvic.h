// The object framework ("Halvic", hv_remote) as the component uses it.
//
// A framework handle points to a record whose first word is the object's
// interface table and whose second word is the system table shared by all
// objects. Every operation returns a signed 32-bit result; negative is failure.
#pragma once

#include <stdint.h>

#include "platform/Platform.h"

#if defined(HV_REMOTE_BUILD)
#define HV_API QV_DLL_EXPORT
#else
#define HV_API QV_DLL_IMPORT
#endif

typedef int32_t HVResult;
struct HVObject;
typedef HVObject* hOBJECT;
typedef void* hKEY;

inline bool HVFailed(HVResult result) { return result < 0; }

// Identifiers used by the component.
enum : uint32_t {
  HV_IID_SCAN_TASK = 59000,
  HV_PID_SCAN_TASK = 59000,
  HV_IID_MSG_RECEIVER = 9,
  HV_PID_MSG_RECEIVER = 0,
  HV_IID_HEAP = 64003,
  HV_PID_HEAP = 5,
  HV_IID_REGISTRY = 13,
  HV_PID_REGISTRY = 6,
  HV_MSG_CLASS_TASK = 0x54F442B2u,
  HV_PROP_RECEIVE_PROC = 0x21F01000u,
  HV_PROP_REGISTRY_ROOT = 0x20601000u,
  HV_PROP_TYPE_PTR = 0xC00000u,
  HV_HKEY_LOCAL_MACHINE = 0x80000002u,
};

// The receive procedure of a message receiver (property HV_PROP_RECEIVE_PROC).
typedef int (*HVReceiveProc)(hOBJECT receiver, uint32_t msgClass, uint32_t msgId,
                             hOBJECT sender, hOBJECT context, hOBJECT receivePoint,
                             void* buffer, uint32_t* length);

// System table, common to all objects, in table order.
struct HVSystemTable {
  HVResult (*PropertySetDWord)(hOBJECT object, uint32_t id, uintptr_t value);
  HVResult (*ObjectCreate)(hOBJECT parent, hOBJECT* out, uint32_t iface, uint32_t plugin,
                           uint32_t subtype);
  HVResult (*ObjectCreateDone)(hOBJECT object);
  HVResult (*ObjectClose)(hOBJECT object);
  HVResult (*RegisterMsgHandler)(hOBJECT receiver, uint32_t msgClass, uint32_t flags,
                                 hOBJECT target, uint32_t iface, uint32_t plugin,
                                 uint32_t reserved1, uint32_t reserved2);
  HVResult (*ObjectCreateQuick)(hOBJECT parent, hOBJECT* out, uint32_t iface,
                                uint32_t plugin, uint32_t subtype);
  void* (*PropertyGetPtr)(hOBJECT object, uint32_t id);
  HVResult (*PropertySetPtr)(hOBJECT object, uint32_t id, void* pointer);
};

// The head of every framework object.
struct HVObject {
  const void* iface;
  const HVSystemTable* sys;
};

// Root object interface.
struct HVRootIface {
  HVResult (*RegisterCustomPropId)(hOBJECT root, uint32_t* outId, const char* name,
                                   uint32_t type);
  HVResult (*ReleasePlugins)(hOBJECT root, const uint32_t* plugins, uint32_t count,
                             uint32_t flags);
};

// Scan task ("Redaraz") interface.
struct HVScanTaskIface {
  HVResult (*TaskStart)(hOBJECT task, const void* data, uint32_t size);
  HVResult (*TaskStop)(hOBJECT task);
  HVResult (*TaskPause)(hOBJECT task);
  HVResult (*TaskResume)(hOBJECT task);
  HVResult (*TaskReload)(hOBJECT task, const void* data, uint32_t size);
};

// Request buffer (input/output) object interface.
struct HVIOIface {
  HVResult (*SeekRead)(hOBJECT io, uint32_t* result, uint64_t offset, void* buffer,
                       uint32_t size);
  HVResult (*SeekWrite)(hOBJECT io, uint32_t* result, uint64_t offset, const void* buffer,
                        uint32_t size);
  HVResult (*GetSize)(hOBJECT io, uint64_t* size, uint32_t type);
};

// Heap object interface: allocation first, free third.
struct HVHeapIface {
  HVResult (*HeapAllocMem)(hOBJECT heap, void** out, uint32_t size);
  HVResult (*HeapReallocMem)(hOBJECT heap, void** out, void* block, uint32_t size);
  HVResult (*HeapFreeMem)(hOBJECT heap, void* block);
};

// Registry object interface: OpenKey first, CloseKey fourth, GetValue seventh.
struct HVRegistryIface {
  HVResult (*OpenKey)(hOBJECT reg, hKEY* out, uintptr_t parent, const char* path,
                      uint32_t create);
  HVResult (*OpenKeyByIndex)(hOBJECT reg, hKEY* out, uintptr_t parent, uint32_t index,
                             uint32_t create);
  HVResult (*OpenNextKey)(hOBJECT reg, hKEY* out, hKEY key, uint32_t create);
  HVResult (*CloseKey)(hOBJECT reg, hKEY key);
  HVResult (*GetKeyName)(hOBJECT reg, uint32_t* outSize, hKEY key, char* buffer,
                         uint32_t size);
  HVResult (*GetValueByIndex)(hOBJECT reg, uint32_t* outSize, hKEY key, uint32_t index,
                              uint32_t* type, void* buffer, uint32_t size);
  HVResult (*GetValue)(hOBJECT reg, uint32_t* outSize, hKEY key, const char* name,
                       uint32_t* type, void* buffer, uint32_t size);
};

// Registry value types reported by GetValue.
enum : uint32_t { HV_REG_TYPE_DWORD = 1, HV_REG_TYPE_STRING = 2, HV_REG_TYPE_BINARY = 3 };

extern "C" HV_API HVResult HVGetRoot(hOBJECT* root);

// Calls through the tables, named as the framework names them.
inline HVResult PropertySetDWord(hOBJECT o, uint32_t id, uintptr_t v) { return o->sys->PropertySetDWord(o, id, v); }
inline HVResult ObjectCreate(hOBJECT p, hOBJECT* out, uint32_t i, uint32_t pl, uint32_t st) { return p->sys->ObjectCreate(p, out, i, pl, st); }
inline HVResult ObjectCreateDone(hOBJECT o) { return o->sys->ObjectCreateDone(o); }
inline HVResult ObjectClose(hOBJECT o) { return o->sys->ObjectClose(o); }
inline HVResult RegisterMsgHandler(hOBJECT r, uint32_t c, uint32_t f, hOBJECT t, uint32_t i, uint32_t pl, uint32_t a, uint32_t b) { return r->sys->RegisterMsgHandler(r, c, f, t, i, pl, a, b); }
inline HVResult ObjectCreateQuick(hOBJECT p, hOBJECT* out, uint32_t i, uint32_t pl, uint32_t st) { return p->sys->ObjectCreateQuick(p, out, i, pl, st); }
inline void* PropertyGetPtr(hOBJECT o, uint32_t id) { return o->sys->PropertyGetPtr(o, id); }
inline HVResult PropertySetPtr(hOBJECT o, uint32_t id, void* p) { return o->sys->PropertySetPtr(o, id, p); }

inline const HVRootIface* RootIface(hOBJECT o) { return static_cast<const HVRootIface*>(o->iface); }
inline const HVScanTaskIface* ScanTaskIface(hOBJECT o) { return static_cast<const HVScanTaskIface*>(o->iface); }
inline const HVIOIface* IOIface(hOBJECT o) { return static_cast<const HVIOIface*>(o->iface); }
inline const HVHeapIface* HeapIface(hOBJECT o) { return static_cast<const HVHeapIface*>(o->iface); }
inline const HVRegistryIface* RegistryIface(hOBJECT o) { return static_cast<const HVRegistryIface*>(o->iface); }
