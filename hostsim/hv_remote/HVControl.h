// Control interface of the object framework stand-in, for tests and tools only.
// Nothing in the component includes this header.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/Halvic.h"
#include "scanner/EngineReport.h"

// Framework operations that can be observed and made to fail.
enum class HVOp {
  GetRoot,
  PropertySetDWord,
  ObjectCreate,
  ObjectCreateDone,
  ObjectClose,
  RegisterMsgHandler,
  ObjectCreateQuick,
  PropertyGetPtr,
  PropertySetPtr,
  RegisterCustomPropId,
  ReleasePlugins,
  TaskStart,
  TaskStop,
  TaskPause,
  TaskResume,
  TaskReload,
  HeapAllocMem,
  HeapFreeMem,
  RegistryOpenKey,
  RegistryCloseKey,
  RegistryGetValue,
  IOGetSize,
  IOSeekRead,
  IOSeekWrite,
  HeapReallocMem,
  RegistryOpenKeyByIndex,
  RegistryOpenNextKey,
  RegistryGetKeyName,
  RegistryGetValueByIndex,
  Count
};
HV_API const char* HVOpName(HVOp op);

// Results of the stand-in's own failures (negative, as every framework failure).
enum : HVResult {
  HV_E_FAIL = -1,              // also what a fault injected with a non-negative result gives
  HV_E_INVALID_HANDLE = -2,    // null, unknown, closed, or the wrong kind of object
  HV_E_INVALID_ARGUMENT = -3,  // a null out pointer, name or buffer
  HV_E_NOT_FOUND = -4,         // no such plug-in, key or value
  HV_E_BUFFER_TOO_SMALL = -5,  // the value does not fit the caller's buffer
  HV_E_OUT_OF_MEMORY = -6,     // the heap gives no block
  HV_E_WRONG_STATE = -7,       // e.g. ObjectCreateDone on an object already created
  HV_E_OUT_OF_RANGE = -8,      // a request buffer read past its end, or a write too far
};

// Back to a fresh framework: no faults, counters at zero, recorded calls
// cleared, the registry back to its first choice (the QV_REGISTRY_FILE file
// when that is set, otherwise a new, empty memory store). Objects still open
// stay valid; custom property ids and the live-block count stay as they are.
HV_API void HVControlReset();

// Makes calls of `op` fail with `result` (negative): the first `skip` calls
// succeed, then `times` calls fail (-1: every call from then on).
HV_API void HVControlFail(HVOp op, HVResult result, int skip = 0, int times = -1);
HV_API void HVControlClearFaults();
// How often `op` was called since the last reset.
HV_API unsigned long HVControlCallCount(HVOp op);

// The calls made to the framework, with their arguments, in the order they
// were made (across threads: the order in which they were recorded). Off
// until a test turns it on; HVControlReset turns it off and clears it. The
// heap's allocations and frees are recorded only when asked for (they then
// take the heap's slower checked path); the framework's own calls never are.
struct HVCall {
  HVOp op;
  hOBJECT object;              // the object called (the parent of a creation); null for GetRoot
  std::vector<uint64_t> args;  // the arguments after the object, in order (see below)
  std::string text;            // the name argument: property, key path or value name
};
// Arguments recorded, by operation:
//   PropertySetDWord: id, value        ObjectCreate, ObjectCreateQuick: iface, plugin, subtype
//   RegisterMsgHandler: class, flags, target, iface, plugin, reserved1, reserved2
//   PropertyGetPtr: id                 PropertySetPtr: id, pointer
//   RegisterCustomPropId: type (text: the name)
//   ReleasePlugins: count, flags, then the plug-in ids (the first 64)
//   TaskStart, TaskReload: size        IOGetSize: type
//   IOSeekRead, IOSeekWrite: offset, size, buffer
//   RegistryOpenKey: parent, create (text: the path)   RegistryCloseKey: key
//   RegistryGetValue: size (text: the value name)
//   HeapAllocMem: size                 HeapFreeMem: block
//   GetRoot, ObjectCreateDone, ObjectClose, TaskStop, TaskPause, TaskResume: none
HV_API void HVControlRecordCalls(bool on, bool heapCalls = false);
HV_API std::vector<HVCall> HVControlCalls();
// Also hands every recorded call to `observer`, on the calling thread, after
// it is recorded; for tests that merge the calls of several libraries into one
// sequence. An empty function removes it.
HV_API void HVControlObserveCalls(std::function<void(const HVCall&)> observer);

// Object creation: make ObjectCreate / ObjectCreateQuick of one interface fail.
HV_API void HVControlFailCreate(uint32_t iface, HVResult result, int skip = 0, int times = -1);

// Heap object 64003/5.
// Blocks allocated and not yet freed, all heaps. Not cleared by HVControlReset:
// it is the state of the heap, so that a leak shows whatever ran before.
HV_API long HVControlHeapLiveBlocks();
HV_API long HVControlHeapObjectsOpen();    // heap objects created and not closed
// The allocation after `skip` successful ones gives no block (null), `times` times.
HV_API void HVControlHeapFailAlloc(int skip, int times = 1);

// Registry object 13/6. The store is in memory by default; on POSIX a file
// store can be selected (see HVControlRegistryUseFile, or the environment
// variable QV_REGISTRY_FILE read when the framework starts), on Windows the
// real registry (HVControlRegistryUseSystem; on POSIX that is the file named by
// QV_REGISTRY_FILE, or an empty store when it is not set).
//
// The file store is a text file of sections and values, one a line:
//   [Software\QuenvarLab\Components\101]
//   TraceLevel=dword:5
//   TraceFile=string:/tmp/trace.log
//   Blob=hex:0a0b0c
//   Text=stringhex:610a6200      (a string that cannot stand on one line)
// Key and value names compare without regard to letter case. The file is read
// again by every OpenKey, and the HVControlRegistrySet* calls write it.
HV_API void HVControlRegistryUseMemory();
HV_API void HVControlRegistryUseFile(const char* path);
HV_API void HVControlRegistryUseSystem();
HV_API void HVControlRegistrySetDWord(const char* keyPath, const char* name, uint32_t value);
HV_API void HVControlRegistrySetString(const char* keyPath, const char* name, const char* value);
HV_API void HVControlRegistrySetBinary(const char* keyPath, const char* name, const void* data,
                                       uint32_t size);
HV_API void HVControlRegistryDelete(const char* keyPath, const char* name);
// Path of the last key asked for by OpenKey, whether or not it exists
// ("Software\QuenvarLab\Components\101"), empty if none.
HV_API std::string HVControlRegistryLastOpenedKey();

// After `skip` calls that go ahead, makes `times` HVGetRoot calls succeed
// (result 0) and give no root. HVControlReset ends it.
HV_API void HVControlGetRootGivesNull(int times, int skip = 0);

// Custom properties registered with RegisterCustomPropId: id by name, 0 if none.
HV_API uint32_t HVControlCustomPropId(const char* name);

// Scan task objects (59000/59000) and what was asked of them.
// Only calls that went ahead are recorded (not those failed by HVControlFail);
// the record outlives the task's close.
struct HVScanTaskCall {
  HVOp op;                     // TaskStart, TaskStop, TaskPause, TaskResume, TaskReload
  std::vector<uint8_t> data;   // the data of TaskStart / TaskReload
};
HV_API hOBJECT HVControlLastScanTask();                    // null when none was created
HV_API std::vector<HVScanTaskCall> HVControlScanTaskCalls(hOBJECT task);
// The scan engine of the task's last scan and its scan threads, as the
// scanner describes them (scanner/EngineReport.h): `text` names the engine
// with its signature count, `error` says why it could not be made (the start
// then failed). Both empty when the task never started a scan.
using HVScanEngineInfo = EngineReport;
HV_API HVScanEngineInfo HVControlScanEngine(hOBJECT task);
// The files the task's scan threads are reading now (UTF-8 paths): after a
// stop, those left are reads that have not returned.
HV_API std::vector<std::string> HVControlScanObjectsBeingRead(hOBJECT task);
// Loads the engine that scan settings `data` (the data of chunk 1005) ask
// for, and keeps it for the scans started with the same engine settings. A
// host calls it before it starts any thread, so that the database loads
// without the C library's stream locks. False with the reason when the
// engine cannot be made (a Start with those settings then fails the same way).
HV_API bool HVControlPreloadScanEngine(const std::vector<uint8_t>& data, std::string& error);
// Lets go of the engines loaded ahead; a scan still running keeps its own.
HV_API void HVControlReleasePreloadedScanEngines();
HV_API std::vector<uint32_t> HVControlReleasedPlugins();   // every id passed to ReleasePlugins
HV_API bool HVControlObjectOpen(hOBJECT object);            // created and not yet closed

// Delivery of messages as the scan task would post them. Each call runs the
// receive procedure of every receiver registered for `task` on a framework
// thread and waits for it; the result is the procedure's return value
// (0 when no receiver is registered; the last receiver's when several are).
// Every scan task object has a framework thread of its own; messages to any
// other object go through one shared framework thread. A post made on the
// target's own framework thread runs at once on that thread.
// HVControlPostMessage sends class HV_MSG_CLASS_TASK to the receivers
// registered for that class, with no context object; the buffer is passed as
// given and the length pointer points to a copy of `length`.
HV_API int HVControlPostMessage(hOBJECT task, uint32_t msgId, const void* buffer,
                                uint32_t length);
// Raw delivery: every argument as given (buffer and length pointer may be null),
// to every receiver registered for `task` whatever the class it registered for.
HV_API int HVControlPostRaw(hOBJECT task, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                            void* buffer, uint32_t* length);
// Delivery of class `msgClass` to the receivers registered for that class
// only, every other argument as given.
HV_API int HVControlPostClass(hOBJECT task, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                              void* buffer, uint32_t* length);
// A user request: makes a request buffer object holding `question`, delivers
// message `msgId` with it as the context object, waits, and returns the
// object's content afterwards.
HV_API std::vector<uint8_t> HVControlPostRequest(hOBJECT task, uint32_t msgId,
                                                 const std::vector<uint8_t>& question);

// Asynchronous post: the buffer is copied, the call returns at once, and the
// message is delivered on the target's framework thread in posting order.
HV_API void HVControlPostMessageAsync(hOBJECT task, uint32_t msgId, const void* buffer,
                                      uint32_t length);
// Waits until every message posted to `task` so far has been delivered.
HV_API void HVControlWaitIdle(hOBJECT task);
// Receivers registered for messages from `task`, as (receiver, class) pairs.
HV_API std::vector<std::pair<hOBJECT, uint32_t>> HVControlRegistrations(hOBJECT task);
// The property `id` of any object made by the framework: true and the value
// when it is set.
HV_API bool HVControlProperty(hOBJECT object, uint32_t id, uintptr_t* value);

// Request buffer objects for tests that drive a receive procedure themselves.
HV_API hOBJECT HVControlCreateIO(const std::vector<uint8_t>& content);
HV_API std::vector<uint8_t> HVControlIOContent(hOBJECT io);
HV_API void HVControlCloseIO(hOBJECT io);
