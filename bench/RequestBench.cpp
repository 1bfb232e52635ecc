// The user-request round trip, a 256-byte question answered with 64 bytes at
// once by the host: the component's request message through the framework to
// the host stand-in and back, against the floor, the same message delivered on
// the same task to a receiver of the floor's own that does what every
// implementation must (FloorReceive). Both sides timed block beside block on
// the task's framework thread; every request must reach the host and every
// answer must come back into its object.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
#include "bench/EventBuffer.h"
#include "bench/PairedTimer.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

constexpr uint32_t kQuestionBytes = 256;
constexpr uint32_t kAnswerBytes = 64;
constexpr uint32_t kMsgDisinfectDialog = 0x02f4d8d1u;  // request 0x1000
constexpr uint32_t kRequestCode = 0x1000;

// The host's reply: a code, the answer's length, the answer.
std::vector<uint8_t> BuildReply() {
  std::vector<uint8_t> reply(8 + kAnswerBytes);
  uint32_t code = kRequestCode, length = kAnswerBytes;
  memcpy(&reply[0], &code, 4);
  memcpy(&reply[4], &length, 4);
  for (uint32_t i = 0; i < kAnswerBytes; ++i) reply[8 + i] = static_cast<uint8_t>(0xA0 + i);
  return reply;
}

// The floor: what any receiver must do for a request. The framework delivers
// the message; the receiver looks the instance up, reads the buffer object's
// size and content, builds the command, has the same host answer it (the host
// copies its answer into a block from the component's heap, as the host
// library does), reads the reply's payload into a block of its own and writes
// it back into the object.
struct Floor {
  FloorHeap* heap = nullptr;
  BenchSink* host = nullptr;
  uint32_t propId = 0;
  long answered = 0;
};
Floor g_floor;

int FloorReceive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT sender, hOBJECT io, hOBJECT, void*,
                 uint32_t*) {
  if (msgId != kMsgDisinfectDialog) return 1;
  if (PropertyGetPtr(sender, g_floor.propId) == nullptr || io == nullptr) return 1;
  FloorHeap& heap = *g_floor.heap;
  uint64_t size64 = 0;
  if (HVFailed(IOIface(io)->GetSize(io, &size64, 0))) return 1;
  uint32_t size = static_cast<uint32_t>(size64);
  uint8_t* question = static_cast<uint8_t*>(heap.Alloc(size));
  if (HVFailed(IOIface(io)->SeekRead(io, nullptr, 0, question, size))) {
    heap.Free(question);
    return 1;
  }
  uint8_t* command = static_cast<uint8_t*>(heap.Alloc(size + 8));
  memcpy(command, &kRequestCode, 4);
  memcpy(command + 4, &size, 4);
  memcpy(command + 8, question, size);
  std::vector<uint8_t> answer;
  uint8_t* reply = nullptr;
  uint32_t replySize = 0;
  if (g_floor.host->OnCustomCommand(nullptr, command, size + 8, size + 8, answer)) {
    reply = static_cast<uint8_t*>(heap.Alloc(static_cast<uint32_t>(answer.size())));
    memcpy(reply, answer.data(), answer.size());
    replySize = static_cast<uint32_t>(answer.size());
  }
  uint8_t* payload = question;
  uint32_t payloadLength = size;
  if (reply && replySize >= 8) {
    uint32_t length;
    memcpy(&length, reply + 4, 4);
    if (length <= replySize - 8) {
      uint8_t* block = static_cast<uint8_t*>(heap.Alloc(length));
      memcpy(block, reply + 8, length);
      heap.Free(payload);
      payload = block;
      payloadLength = length;
    }
  }
  if (reply) {
    IOIface(io)->SeekWrite(io, nullptr, 0, payload, payloadLength);
    heap.Free(reply);
    ++g_floor.answered;
  }
  heap.Free(command);
  heap.Free(payload);
  return 1;
}

struct Setup {
  ComponentRig rig;
  hOBJECT task = nullptr;
  std::vector<uint8_t> question = std::vector<uint8_t>(kQuestionBytes, 0x5A);
  std::vector<uint8_t> reply = BuildReply();
  std::string error;
  bool ok = false;

  Setup() {
    if (!rig.Load() || !rig.StartInstance(InstanceOptions(), &task)) {
      error = rig.Error();
      return;
    }
    rig.Sink().SetReply(reply);
    hOBJECT heap = MakeFrameworkHeap();
    if (!heap || !AttachReceiver(task, kFloorClass, &FloorReceive)) {
      error = "cannot set up the floor's heap and receiver";
      return;
    }
    g_floor.heap = new FloorHeap(heap);
    g_floor.host = &rig.Sink();
    g_floor.propId = HVControlCustomPropId("OnDemandPropIdTaskObject");
    ok = true;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

constexpr long kBlock = 32;  // requests a block

struct Loop {
  benchmark::State* state;
  hOBJECT task;
  hOBJECT oursIO;
  hOBJECT floorIO;
};

// Each side's message carries its own request buffer object.
void PairedLoopWithObject(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  RunPaired(
      *loop.state, kBlock,
      [&] {
        for (long i = 0; i < kBlock; ++i)
          HVControlPostClass(loop.task, HV_MSG_CLASS_TASK, kMsgDisinfectDialog, loop.oursIO,
                             nullptr, nullptr);
      },
      [&] {
        for (long i = 0; i < kBlock; ++i)
          HVControlPostClass(loop.task, kFloorClass, kMsgDisinfectDialog, loop.floorIO, nullptr,
                             nullptr);
      });
}

void PairedRequest(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  hOBJECT oursIO = HVControlCreateIO(setup.question);
  hOBJECT floorIO = HVControlCreateIO(setup.question);
  long commandsBefore = setup.rig.Sink().Commands();
  g_floor.answered = 0;
  Loop loop = {&state, setup.task, oursIO, floorIO};
  if (!setup.rig.RunOnFrameworkThread(setup.task, PairedLoopWithObject, &loop)) {
    state.SkipWithError("the framework did not run the loop");
  }
  // Every request reached the host and its answer came back into the object.
  std::vector<uint8_t> ours = HVControlIOContent(oursIO);
  std::vector<uint8_t> floor = HVControlIOContent(floorIO);
  HVControlCloseIO(oursIO);
  HVControlCloseIO(floorIO);
  long requests = static_cast<long>(state.iterations()) * kBlock;
  long commands = setup.rig.Sink().Commands() - commandsBefore;
  if (commands != 2 * requests || g_floor.answered != requests)
    state.SkipWithError("not every request reached the host");
  if (ours.size() < kAnswerBytes || memcmp(ours.data(), &setup.reply[8], kAnswerBytes) != 0 ||
      floor.size() < kAnswerBytes || memcmp(floor.data(), &setup.reply[8], kAnswerBytes) != 0)
    state.SkipWithError("the answer was not written back");
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("request/paired_component_and_floor", PairedRequest)
      ->UseRealTime();
}
