// The receive procedure: routes the scanner's messages by id to the task
// instance that the sender leads to.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "runtime/ModuleHeap.h"

namespace {

enum MessageKind { kScanEvent, kStatistics, kUserRequest };

struct MessageRoute {
  uint32_t id;
  MessageKind kind;
  uint32_t requestCode;
};

const MessageRoute kMessageRoutes[] = {
    {0x3d823b1eu, kScanEvent, 0},
    {0xc78feb04u, kStatistics, 0},
    {0x02f4d8d1u, kUserRequest, 0x1000},
    {0x32cc04ccu, kUserRequest, 0x1000},
    {0x89d00ddfu, kUserRequest, 0x1001},
    {0x6ff165e8u, kUserRequest, 0x1002},
    {0x62a6442bu, kUserRequest, 0x1003},
    {0xce48678bu, kUserRequest, 0x1004},
    {0xb8c540a2u, kUserRequest, 0x1005},
    {0x8c32a0f4u, kUserRequest, 0x1006},
    {0x616fff40u, kUserRequest, 0x1007},
    {0x49b37e0cu, kUserRequest, 0x1008},
    {0xf1d509efu, kUserRequest, 0x1009},
};

const MessageRoute* FindRoute(uint32_t msgId) {
  for (const MessageRoute& route : kMessageRoutes) {
    if (route.id == msgId) return &route;
  }
  return nullptr;
}

}  // namespace

int ReceiveMessage(hOBJECT, uint32_t, uint32_t msgId, hOBJECT sender, hOBJECT context, hOBJECT,
                   void* buffer, uint32_t* length) {
  const MessageRoute* route = FindRoute(msgId);
  // A message without a sender is dropped like one whose sender leads to no
  // task: a null handle has no property to read, and reading through it would
  // crash the framework's thread.
  if (route == nullptr || sender == nullptr) return 1;

  // Nothing may escape into the framework's thread, whose caller knows nothing
  // of the component's exceptions: the handlers catch their own memory
  // failures, and this stops whatever else gets out (a trace line outside
  // their handlers, a failure of the host library's calls), dropping the
  // message as any message that cannot be handled is dropped.
  try {
    COnDemandTask* task = static_cast<COnDemandTask*>(PropertyGetPtr(sender, TaskObjectPropId));
    if (task == nullptr) return 1;

    switch (route->kind) {
      case kScanEvent:
        if (buffer != nullptr && length != nullptr) task->HandleScanEvent(buffer, *length);
        break;
      case kStatistics:
        if (buffer != nullptr && length != nullptr) task->SendStatistics(buffer, *length);
        break;
      case kUserRequest:
        task->HandleUserRequest(route->requestCode, context);
        break;
    }
  } catch (...) {
  }
  return 1;
}

int COnDemandTask::SendStatistics(const void* buffer, uint32_t size) {
  return RGClientSendStatisticsEx(buffer, size);
}
