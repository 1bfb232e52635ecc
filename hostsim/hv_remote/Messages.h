// Delivery of framework messages to the receivers registered for a target
// object, on the target's framework thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "host/Halvic.h"
#include "hostsim/hv_remote/FrameworkThread.h"

namespace hvsim {

// Calls the receive procedure of every receiver registered for `target` on the
// calling thread; with anyClass, whatever class a receiver registered for,
// otherwise only those registered for `msgClass`. The result is the last
// procedure's return value, 0 when none ran.
int DeliverHere(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context, void* buffer,
                uint32_t* length, bool anyClass);

// DeliverHere on the target's framework thread, waiting for it. 0 when the
// target is not open.
int PostSync(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context, void* buffer,
             uint32_t* length, bool anyClass);

// PostSync for a thread that works for the target itself (a scan task's scan
// thread), with the receivers registered for `msgClass`: when the target's
// framework thread has nothing queued or running, the delivery runs on the
// calling thread as that thread's job, without a hand-off. Deliveries of one
// target still run one at a time and in posting order.
int PostFromTaskThread(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context,
                       void* buffer, uint32_t* length);

// Queues delivery of a copy of `bytes` (with its length) on the target's
// framework thread and returns at once. False when the target is not open.
bool PostAsync(hOBJECT target, uint32_t msgClass, uint32_t msgId, hOBJECT context,
               std::vector<uint8_t> bytes);

// The framework thread that delivers messages from `target`: a scan task's
// own, the shared one for any other open object, null for anything else.
std::shared_ptr<FrameworkThread> MessageThreadFor(hOBJECT target);

}  // namespace hvsim
