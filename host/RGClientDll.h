// The task-manager client library (RGClientDll) as a task component uses it:
// the base class of every task instance and the calls back to the host.
#pragma once

#include <stdint.h>

#include "platform/Platform.h"

#if defined(RGCLIENTDLL_BUILD)
#define RGC_API QV_DLL_EXPORT
#else
#define RGC_API QV_DLL_IMPORT
#endif

// One argument of an instance operation: a 32-bit value on the 32-bit target,
// pointer-sized elsewhere so that the settings blob address fits.
typedef uintptr_t RGCArg;

typedef void* (*RGCAllocFn)(unsigned long size);
typedef void (*RGCFreeFn)(void* block);

// Base of every task instance. Its operation table has exactly 13 slots, in
// this order; slot 0 is the deleting destructor taking its flags argument
// (bit 0: free the memory). Every member is a __thiscall member on 32-bit
// Windows (this in ECX, the callee pops its arguments).
//
// The host's library is built with a Microsoft C++ compiler, where the virtual
// destructor is that slot 0. A compiler of the Itanium ABI (GCC) would give a
// virtual destructor two slots without flags, so there the destructor is not
// virtual and slot 0 is declared as the operation it is; the table and the
// object are the same on both sides. Under GCC the win32 build imports the
// members below by their Microsoft names (cmake/HostMicrosoftNames.txt).
class RGC_API RGCTaskInstance {
 public:
  RGCTaskInstance(unsigned long version, const char* serverName, void* allocFn, void* freeFn);
#if QV_MICROSOFT_CXX_ABI
  virtual ~RGCTaskInstance();                                         // slot 0
#else
  ~RGCTaskInstance();
  virtual void DeletingDestructor(unsigned int flags);                // slot 0
#endif
  virtual int Operation1(RGCArg, RGCArg);                            // slot 1
  virtual int Operation2(RGCArg, RGCArg);                            // slot 2
  virtual int Start(RGCArg, RGCArg settings);                        // slot 3
  virtual int Stop(RGCArg, RGCArg);                                  // slot 4
  virtual int Pause(RGCArg, RGCArg);                                 // slot 5
  virtual int Resume(RGCArg, RGCArg);                                // slot 6
  virtual int Operation7(RGCArg, RGCArg);                            // slot 7
  virtual int Operation8(RGCArg, RGCArg);                            // slot 8
  virtual int ReloadSettings(RGCArg, RGCArg settings);               // slot 9
  virtual int Operation10(RGCArg, RGCArg);                           // slot 10
  virtual int Operation11(RGCArg, RGCArg);                           // slot 11
  virtual int Operation12(RGCArg, RGCArg);                           // slot 12

  int RGClientSendStatus(unsigned long state);
  int RGClientImpersonate();
  int RGClientSendCustomCommandSync(void* buffer, unsigned long size, void** reply,
                                    unsigned long* replySize);
  int RGClientSendStatisticsEx(const void* buffer, unsigned long size);

 protected:
  // Non-zero after a usable construction; the component discards an instance
  // whose word is zero.
  uint32_t m_constructed;

 private:
  RGCTaskInstance(const RGCTaskInstance&) = delete;
  RGCTaskInstance& operator=(const RGCTaskInstance&) = delete;

  void* m_host;  // the host connection this instance reports to
  RGCAllocFn m_alloc;
  RGCFreeFn m_free;
};

// Number of slots in an instance's operation table and their indexes.
enum : unsigned {
  RGC_SLOT_DELETING_DESTRUCTOR = 0,
  RGC_SLOT_START = 3,
  RGC_SLOT_STOP = 4,
  RGC_SLOT_PAUSE = 5,
  RGC_SLOT_RESUME = 6,
  RGC_SLOT_RELOAD_SETTINGS = 9,
  RGC_OPERATION_SLOTS = 13,
};

// Exports of a task component.
typedef RGCTaskInstance* (*RGClientInitInprocDllFn)(const char* serverName);
typedef void (*RGClientTermInprocDllFn)(RGCTaskInstance* instance);
