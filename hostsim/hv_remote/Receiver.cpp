// Message receiver 9/0: its receive procedure is the property
// HV_PROP_RECEIVE_PROC; RegisterMsgHandler links it to a target's messages.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"
#include "hostsim/hv_remote/Messages.h"

namespace hvsim {
namespace {

class ReceiverObject;

// The receivers whose procedures this thread is running, innermost last.
// Plain thread-locals (nothing to destroy at thread exit); deliveries nested
// deeper than the array are not noted, so a close from that deep inside its
// own procedure would wait for itself.
constexpr int kMaxNesting = 32;
thread_local const ReceiverObject* t_delivering[kMaxNesting];
thread_local int t_depth = 0;

class ReceiverObject : public FrameworkObject {
 public:
  ReceiverObject() : FrameworkObject(Kind::Receiver) {}

  // False once the receiver is closed; otherwise the receiver counts one more
  // delivery in progress until EndDelivery.
  bool BeginDelivery() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return false;
    ++m_inFlight;
    if (t_depth < kMaxNesting) t_delivering[t_depth] = this;
    ++t_depth;
    return true;
  }
  void EndDelivery() {
    --t_depth;
    std::lock_guard<std::mutex> guard(m_lock);
    --m_inFlight;
    m_done.notify_all();
  }

  // Closing waits for deliveries in progress on other threads, so that the
  // procedure's owner may free what the procedure uses once the close returns.
  // A close from inside its own procedure cannot wait for itself.
  void OnClose() override {
    long mine = static_cast<long>(
        std::count(t_delivering, t_delivering + (t_depth < kMaxNesting ? t_depth : kMaxNesting), this));
    std::unique_lock<std::mutex> guard(m_lock);
    m_closed = true;
    m_done.wait(guard, [&] { return m_inFlight <= mine; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_closed = false;
  long m_inFlight = 0;
};

struct Registration {
  hOBJECT receiver;
  uint32_t msgClass;
  hOBJECT target;
};

// Registrations, split into shards by target with a lock each, so that the
// deliveries of different scan tasks never wait for one another.
constexpr size_t kRegShards = 64;

struct alignas(64) Registrations {
  std::mutex lock;
  std::vector<Registration> list;
};

Registrations* RegShards() {
  static Registrations* shards = new Registrations[kRegShards];
  return shards;
}

Registrations& Regs(hOBJECT target) {
  uintptr_t value = reinterpret_cast<uintptr_t>(target);
  return RegShards()[(value >> 4 ^ value >> 12) % kRegShards];
}

const int kReceiverIface = 0;  // the receiver has no operations of its own

}  // namespace

Created CreateReceiverObject() {
  return Created{std::make_shared<ReceiverObject>(), &kReceiverIface};
}

HVResult RegisterReceiver(hOBJECT receiver, uint32_t msgClass, hOBJECT target) {
  if (!LookupAs<ReceiverObject>(receiver, Kind::Receiver)) return HV_E_INVALID_HANDLE;
  if (!Lookup(target)) return HV_E_INVALID_HANDLE;
  Registrations& r = Regs(target);
  std::lock_guard<std::mutex> guard(r.lock);
  for (const Registration& reg : r.list) {
    if (reg.receiver == receiver && reg.msgClass == msgClass && reg.target == target) return 0;
  }
  r.list.push_back(Registration{receiver, msgClass, target});
  return 0;
}

void DropRegistrations(hOBJECT object) {
  for (size_t i = 0; i < kRegShards; ++i) {
    Registrations& r = RegShards()[i];
    std::lock_guard<std::mutex> guard(r.lock);
    r.list.erase(std::remove_if(r.list.begin(), r.list.end(),
                                [&](const Registration& reg) {
                                  return reg.receiver == object || reg.target == object;
                                }),
                 r.list.end());
  }
}

int DeliverHere(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context, void* buffer,
                uint32_t* length, bool anyClass) {
  // A target has one or two receivers as a rule: they are listed on the stack,
  // and only a longer list takes memory.
  constexpr size_t kInline = 8;
  hOBJECT listed[kInline];
  size_t count = 0;
  std::vector<hOBJECT> more;
  {
    Registrations& r = Regs(target);
    std::lock_guard<std::mutex> guard(r.lock);
    for (const Registration& reg : r.list) {
      if (reg.target != target || !(anyClass || reg.msgClass == msgClass)) continue;
      if (count < kInline) {
        listed[count++] = reg.receiver;
      } else {
        more.push_back(reg.receiver);
      }
    }
  }
  int result = 0;
  for (size_t i = 0; i < count + more.size(); ++i) {
    hOBJECT handle = i < count ? listed[i] : more[i - count];
    std::shared_ptr<ReceiverObject> receiver = LookupAs<ReceiverObject>(handle, Kind::Receiver);
    if (!receiver || !receiver->BeginDelivery()) continue;
    uintptr_t procValue = 0;
    if (receiver->GetProperty(HV_PROP_RECEIVE_PROC, procValue) && procValue != 0) {
      HVReceiveProc proc = reinterpret_cast<HVReceiveProc>(procValue);
      // The receive point is the object the receiver was registered on.
      result = proc(handle, msgClass, msgId, target, context, target, buffer, length);
    }
    receiver->EndDelivery();
  }
  return result;
}

namespace {

// Delivery on the target's framework thread, waiting for it: handed to that
// thread, or with `inPlace` run on the calling thread as that thread's job
// when nothing is queued or running there.
int Deliver(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context, void* buffer,
            uint32_t* length, bool anyClass, bool inPlace) {
  std::shared_ptr<FrameworkThread> thread = MessageThreadFor(target);
  if (!thread) return 0;
  // The job refers to one record, so that the job itself fits in std::function
  // without taking memory for every message.
  struct Delivery {
    hOBJECT target;
    uint32_t msgClass;
    uint32_t msgId;
    hOBJECT context;
    void* buffer;
    uint32_t* length;
    bool anyClass;
    int result;
  } d = {target, msgClass, msgId, context, buffer, length, anyClass, 0};
  auto job = [&d] {
    d.result = DeliverHere(d.target, d.msgClass, d.msgId, d.context, d.buffer, d.length, d.anyClass);
  };
  if (inPlace) {
    thread->RunInPlace(job);
  } else {
    thread->Run(job);
  }
  return d.result;
}

}  // namespace

int PostSync(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context, void* buffer,
             uint32_t* length, bool anyClass) {
  return Deliver(target, msgClass, msgId, context, buffer, length, anyClass, false);
}

int PostFromTaskThread(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                       void* buffer, uint32_t* length) {
  return Deliver(target, msgClass, msgId, context, buffer, length, false, true);
}

bool PostAsync(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context,
               std::vector<uint8_t> bytes) {
  std::shared_ptr<FrameworkThread> thread = MessageThreadFor(target);
  if (!thread) return false;
  std::shared_ptr<std::vector<uint8_t>> owned =
      std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  return thread->Post([=] {
    uint32_t length = static_cast<uint32_t>(owned->size());
    DeliverHere(target, msgClass, msgId, context, owned->empty() ? nullptr : owned->data(),
                &length, false);
  });
}

}  // namespace hvsim

HV_API int HVControlPostMessage(hOBJECT task, uint32_t msgId, const void* buffer,
                                uint32_t length) {
  uint32_t lengthCopy = length;
  return hvsim::PostSync(task, HV_MSG_CLASS_TASK, msgId, nullptr, const_cast<void*>(buffer),
                         &lengthCopy, false);
}

HV_API int HVControlPostRaw(hOBJECT task, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                            void* buffer, uint32_t* length) {
  return hvsim::PostSync(task, msgClass, msgId, context, buffer, length, true);
}

HV_API int HVControlPostClass(hOBJECT task, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                              void* buffer, uint32_t* length) {
  return hvsim::PostSync(task, msgClass, msgId, context, buffer, length, false);
}

HV_API void HVControlPostMessageAsync(hOBJECT task, uint32_t msgId, const void* buffer,
                                      uint32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> copy;
  if (bytes != nullptr) copy.assign(bytes, bytes + length);
  hvsim::PostAsync(task, HV_MSG_CLASS_TASK, msgId, nullptr, std::move(copy));
}

HV_API void HVControlWaitIdle(hOBJECT task) {
  std::shared_ptr<hvsim::FrameworkThread> thread = hvsim::MessageThreadFor(task);
  if (thread) thread->WaitIdle();
}

HV_API std::vector<std::pair<hOBJECT, uint32_t>> HVControlRegistrations(hOBJECT task) {
  std::vector<std::pair<hOBJECT, uint32_t>> result;
  hvsim::Registrations& r = hvsim::Regs(task);
  std::lock_guard<std::mutex> guard(r.lock);
  for (const hvsim::Registration& reg : r.list) {
    if (reg.target == task) result.emplace_back(reg.receiver, reg.msgClass);
  }
  return result;
}
