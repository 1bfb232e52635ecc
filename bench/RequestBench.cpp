// The user-request round trip: HandleUserRequest of a 256-byte question with a
// 64-byte answer through the host stand-in, against the same allocations and
// copies made with a direct function call.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench/BenchMain.h"
#include "bench/ComponentRig.h"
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

struct Setup {
  ComponentRig rig;
  hOBJECT task = nullptr;
  std::vector<uint8_t> question = std::vector<uint8_t>(kQuestionBytes, 0x5A);
  std::vector<uint8_t> reply = BuildReply();
  bool ok = false;

  Setup() {
    if (!rig.Load()) return;
    rig.Sink().SetReply(reply);
    ok = rig.StartInstance(InstanceOptions(), &task) != nullptr;
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

constexpr long kBlock = 32;  // requests a block

// The host side of the direct call: a reply block from the caller's allocator,
// holding a copy of the answer.
__attribute__((noinline)) void DirectHost(const uint8_t* command, unsigned long size,
                                          const std::vector<uint8_t>& answer, void** reply,
                                          unsigned long* replySize) {
  benchmark::DoNotOptimize(command);
  benchmark::DoNotOptimize(size);
  void* block = malloc(answer.size());
  memcpy(block, answer.data(), answer.size());
  *reply = block;
  *replySize = answer.size();
}

// One request made by hand: the same allocations and copies as the
// component's, with a direct call in place of the host.
void DirectRequest(std::vector<uint8_t>& object, const std::vector<uint8_t>& replyTemplate) {
  uint32_t size = static_cast<uint32_t>(object.size());
  uint8_t* question = static_cast<uint8_t*>(malloc(size));
  memcpy(question, object.data(), size);
  uint8_t* command = static_cast<uint8_t*>(malloc(size + 8));
  memcpy(command, &kRequestCode, 4);
  memcpy(command + 4, &size, 4);
  memcpy(command + 8, question, size);
  void* reply = nullptr;
  unsigned long replySize = size + 8;
  DirectHost(command, size + 8, replyTemplate, &reply, &replySize);
  uint32_t length;
  memcpy(&length, static_cast<uint8_t*>(reply) + 4, 4);
  uint8_t* answer = static_cast<uint8_t*>(malloc(length));
  memcpy(answer, static_cast<uint8_t*>(reply) + 8, length);
  free(question);
  memcpy(object.data(), answer, length);
  free(reply);
  free(command);
  free(answer);
  benchmark::ClobberMemory();
}

struct Loop {
  benchmark::State* state;
  hOBJECT task;
  hOBJECT io;
  std::vector<uint8_t>* object;
  const std::vector<uint8_t>* reply;
};

void PairedLoop(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  RunPaired(
      *loop.state, kBlock,
      [&] {
        for (long i = 0; i < kBlock; ++i)
          HVControlPostRaw(loop.task, HV_MSG_CLASS_TASK, kMsgDisinfectDialog, loop.io, nullptr,
                           nullptr);
      },
      [&] {
        for (long i = 0; i < kBlock; ++i) DirectRequest(*loop.object, *loop.reply);
      });
}

void PairedRequest(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.rig.Error().c_str());
    return;
  }
  hOBJECT io = HVControlCreateIO(setup.question);
  std::vector<uint8_t> object = setup.question;  // stands for the buffer object by hand
  long commandsBefore = setup.rig.Sink().Commands();
  Loop loop = {&state, setup.task, io, &object, &setup.reply};
  if (!setup.rig.RunOnFrameworkThread(setup.task, PairedLoop, &loop)) {
    state.SkipWithError("the framework did not run the loop");
  }
  // Every request reached the host and its answer came back into the object.
  std::vector<uint8_t> content = HVControlIOContent(io);
  HVControlCloseIO(io);
  long commands = setup.rig.Sink().Commands() - commandsBefore;
  if (commands != static_cast<long>(state.iterations()) * kBlock)
    state.SkipWithError("not every request reached the host");
  if (content.size() < kAnswerBytes || memcmp(content.data(), &setup.reply[8], kAnswerBytes) != 0)
    state.SkipWithError("the answer was not written back");
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("request/paired_handle_and_direct_call", PairedRequest)
      ->UseRealTime();
}
