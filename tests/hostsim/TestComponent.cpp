// A task component for the task-host tests. Every operation reports itself to
// the host: slot k calls the base's own operation k (by its name, so that the
// host library can tell which of its members the name reached), sends the
// state 1000 + k and statistics holding the slot and its two arguments, then
// returns 100 + k. The deleting destructor sends 2000 + its flags.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "host/RGClientDll.h"

namespace {

// Builds one task object in malloc memory for a host and destroys it again through the object's
// own method. RGClientInitInprocDll allocates the block, constructs in place and checks the result
// before handing it out; RGClientTermInprocDll ends its life. The operations all funnel into
// Report, which keeps no state, so what the host sees depends on the slot and the arguments alone.
void* Allocate(unsigned long size) { return malloc(size); }
void Release(void* block) { free(block); }

class TestTask : public RGCTaskInstance {
 public:
  explicit TestTask(const char* serverName)
      : RGCTaskInstance(21, serverName, reinterpret_cast<void*>(&Allocate),
                        reinterpret_cast<void*>(&Release)) {}

  bool Usable() const { return m_constructed != 0; }

  void DeletingDestructor(unsigned int flags) override {
    RGClientSendStatus(2000 + flags);
    this->~TestTask();
    if ((flags & 1) != 0) Release(this);
  }
  int Operation1(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation1(a, b);
    return Report(1, a, b);
  }
  int Operation2(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation2(a, b);
    return Report(2, a, b);
  }
  int Start(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Start(a, b);
    return Report(3, a, b);
  }
  int Stop(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Stop(a, b);
    return Report(4, a, b);
  }
  int Pause(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Pause(a, b);
    return Report(5, a, b);
  }
  int Resume(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Resume(a, b);
    return Report(6, a, b);
  }
  int Operation7(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation7(a, b);
    return Report(7, a, b);
  }
  int Operation8(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation8(a, b);
    return Report(8, a, b);
  }
  int ReloadSettings(RGCArg a, RGCArg b) override {
    RGCTaskInstance::ReloadSettings(a, b);
    return Report(9, a, b);
  }
  int Operation10(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation10(a, b);
    return Report(10, a, b);
  }
  int Operation11(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation11(a, b);
    return Report(11, a, b);
  }
  int Operation12(RGCArg a, RGCArg b) override {
    RGCTaskInstance::Operation12(a, b);
    return Report(12, a, b);
  }

 private:
  int Report(unsigned slot, RGCArg a, RGCArg b) {
    RGClientSendStatus(1000 + slot);
    RGCArg words[3] = {slot, a, b};
    RGClientSendStatisticsEx(words, sizeof(words));
    return static_cast<int>(100 + slot);
  }
};

}  // namespace

extern "C" QV_DLL_EXPORT RGCTaskInstance* RGClientInitInprocDll(const char* serverName) {
  void* memory = Allocate(sizeof(TestTask));
  if (memory == nullptr) return nullptr;
  TestTask* task = new (memory) TestTask(serverName);
  // A constructor has no return value, so the base class flag tells whether it worked. A rejected
  // object leaves by the normal path, so the host sees 2001 before the null result.
  if (!task->Usable()) {
    task->DeletingDestructor(1);
    return nullptr;
  }
  return task;
}

extern "C" QV_DLL_EXPORT void RGClientTermInprocDll(RGCTaskInstance* instance) {
  if (instance != nullptr) instance->DeletingDestructor(1);
}
