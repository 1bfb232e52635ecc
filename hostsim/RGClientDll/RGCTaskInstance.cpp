// The task instance base class: construction bound to the host sink installed
// at that moment, the four calls back to the host, and the base's own
// operations.
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host/RGClientDll.h"
#include "hostsim/RGClientDll/RGCHost.h"

namespace {

// The only version of the client interface this library speaks.
const unsigned long kClientVersion = 21;

std::atomic<RGCHostSink*> g_sink{nullptr};
std::atomic<int> g_failConstructions{0};
std::atomic<long> g_liveInstances{0};
std::atomic<RGCAllocFn> g_lastAlloc{nullptr};
std::atomic<RGCFreeFn> g_lastFree{nullptr};
std::atomic<unsigned long> g_baseOperationCalls{0};

struct Constructions {
  std::mutex lock;
  std::vector<RGCConstruction> list;
};

Constructions& ConstructionRecord() {
  static Constructions* record = new Constructions;
  return *record;
}

// The base's own operations do nothing but count and answer 1.
int BaseOperation() {
  g_baseOperationCalls.fetch_add(1);
  return 1;
}

// Takes one of the constructions asked to fail, if any are left.
bool TakeFailedConstruction() {
  int left = g_failConstructions.load();
  while (left > 0) {
    if (g_failConstructions.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

RGCHostSink::~RGCHostSink() = default;
void RGCHostSink::OnImpersonate(RGCTaskInstance*) {}

RGC_API void RGCSetHostSink(RGCHostSink* sink) { g_sink.store(sink); }

RGC_API void RGCFailNextConstructions(int count) { g_failConstructions.store(count < 0 ? 0 : count); }

RGC_API long RGCLiveInstances() { return g_liveInstances.load(); }

RGC_API void RGCLastAllocator(RGCAllocFn* allocFn, RGCFreeFn* freeFn) {
  if (allocFn != nullptr) *allocFn = g_lastAlloc.load();
  if (freeFn != nullptr) *freeFn = g_lastFree.load();
}

RGC_API unsigned long RGCBaseOperationCalls() { return g_baseOperationCalls.load(); }

RGC_API std::vector<RGCConstruction> RGCConstructions() {
  Constructions& record = ConstructionRecord();
  std::lock_guard<std::mutex> guard(record.lock);
  return record.list;
}

RGC_API void RGCClearConstructions() {
  Constructions& record = ConstructionRecord();
  std::lock_guard<std::mutex> guard(record.lock);
  record.list.clear();
}

// A construction with another version, or one a test asked to fail, leaves the
// constructed word at 0 so that the component discards the instance.
RGCTaskInstance::RGCTaskInstance(unsigned long version, const char* serverName, void* allocFn,
                                 void* freeFn)
    : m_constructed(0),
      m_host(g_sink.load()),
      m_alloc(reinterpret_cast<RGCAllocFn>(allocFn)),
      m_free(reinterpret_cast<RGCFreeFn>(freeFn)) {
  g_liveInstances.fetch_add(1);
  {
    RGCConstruction construction;
    construction.version = version;
    construction.hasServerName = serverName != nullptr;
    if (serverName != nullptr) construction.serverName = serverName;
    construction.allocFn = allocFn;
    construction.freeFn = freeFn;
    Constructions& record = ConstructionRecord();
    std::lock_guard<std::mutex> guard(record.lock);
    record.list.push_back(construction);
  }
  g_lastAlloc.store(m_alloc);
  g_lastFree.store(m_free);
  bool failed = TakeFailedConstruction();
  m_constructed = (!failed && version == kClientVersion) ? 1 : 0;
}

RGCTaskInstance::~RGCTaskInstance() { g_liveInstances.fetch_sub(1); }

void RGCTaskInstance::DeletingDestructor(unsigned int flags) {
  RGCFreeFn freeFn = m_free;
  this->RGCTaskInstance::~RGCTaskInstance();  // the base alone: its destructor is not virtual
  if ((flags & 1) != 0 && freeFn != nullptr) freeFn(this);
}

int RGCTaskInstance::Operation1(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation2(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Start(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Stop(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Pause(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Resume(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation7(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation8(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::ReloadSettings(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation10(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation11(RGCArg, RGCArg) { return BaseOperation(); }
int RGCTaskInstance::Operation12(RGCArg, RGCArg) { return BaseOperation(); }

int RGCTaskInstance::RGClientSendStatus(unsigned long state) {
  RGCHostSink* sink = static_cast<RGCHostSink*>(m_host);
  if (sink == nullptr) return 0;
  sink->OnStatus(this, state);
  return 1;
}

int RGCTaskInstance::RGClientImpersonate() {
  RGCHostSink* sink = static_cast<RGCHostSink*>(m_host);
  if (sink == nullptr) return 0;
  sink->OnImpersonate(this);
  return 1;
}

// The reply is copied into a block from the instance's allocator, which the
// caller frees with its own free function. An allocator that throws lets the
// exception pass to the caller where the process has one unwinder (POSIX);
// on Windows every module unwinds only its own frames, so an allocator must
// not throw (the component's returns null instead, as the host's own library,
// built by another compiler, requires).
// Without a reply, *reply is null and *replySize 0.
int RGCTaskInstance::RGClientSendCustomCommandSync(void* buffer, unsigned long size, void** reply,
                                                   unsigned long* replySize) {
  if (reply != nullptr) *reply = nullptr;
  RGCHostSink* sink = static_cast<RGCHostSink*>(m_host);
  if (sink == nullptr) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  unsigned long length = bytes != nullptr ? size : 0;
  unsigned long sizeAtCall = replySize != nullptr ? *replySize : 0;
  std::vector<uint8_t> answer;
  bool replied = sink->OnCustomCommand(this, bytes, length, sizeAtCall, answer);
  if (!replied || reply == nullptr) {
    if (replySize != nullptr) *replySize = 0;
    return 1;
  }
  void* block = m_alloc != nullptr ? m_alloc(static_cast<unsigned long>(answer.size())) : nullptr;
  if (block == nullptr) {
    if (replySize != nullptr) *replySize = 0;
    return 0;
  }
  if (!answer.empty()) memcpy(block, answer.data(), answer.size());
  *reply = block;
  if (replySize != nullptr) *replySize = static_cast<unsigned long>(answer.size());
  return 1;
}

int RGCTaskInstance::RGClientSendStatisticsEx(const void* buffer, unsigned long size) {
  RGCHostSink* sink = static_cast<RGCHostSink*>(m_host);
  if (sink == nullptr) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  sink->OnStatistics(this, bytes, bytes != nullptr ? size : 0);
  return 1;
}
