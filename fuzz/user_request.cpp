// A user request with arbitrary question bytes and an arbitrary host reply:
// the host receives the request code, the length and the question unchanged,
// with the reply size variable holding the command size; the buffer object
// afterwards holds the reply's payload at offset 0 (or the question, when the
// reply carries none); every block of the module heap comes back.
#include <string.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"

// Request message ids from index 2 on in the shared table, with their codes.
static const uint32_t kRequestCodes[] = {0x1000, 0x1000, 0x1001, 0x1002, 0x1003, 0x1004,
                                         0x1005, 0x1006, 0x1007, 0x1008, 0x1009};

static uint32_t LittleEndian(const uint8_t* data) {
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

// What the buffer object must hold after the request.
static std::vector<uint8_t> Expected(const std::vector<uint8_t>& question, bool answered,
                                     const std::vector<uint8_t>& reply) {
  if (!answered || reply.size() < 8) return question;
  uint32_t stated = LittleEndian(reply.data() + 4);
  if (stated == 0 || stated > reply.size() - 8) return question;
  std::vector<uint8_t> content = question;
  if (content.size() < stated) content.resize(stated);
  memcpy(content.data(), reply.data() + 8, stated);
  return content;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  unsigned which = in.U8() % 11;
  bool answered = (in.U8() & 1) == 0;
  std::vector<uint8_t> question = in.SizedBytes();
  std::vector<uint8_t> reply = in.Rest();

  FuzzTask& task = FuzzStartedTask();
  task.sink->Clear();
  task.sink->SetResponder([&](const uint8_t*, unsigned long, std::vector<uint8_t>& out) {
    out = reply;
    return answered;
  });
  std::vector<uint8_t> content;
  {
    FuzzBlockBalance balance;
    content = HVControlPostRequest(task.scanTask, kFuzzMessageIds[2 + which], question);
  }
  task.sink->SetResponder(nullptr);

  std::vector<RGCHostEvent> events = task.sink->Events();
  FUZZ_CHECK(events.size() == 1);
  FUZZ_CHECK(events[0].kind == RGCHostEvent::Command);
  const std::vector<uint8_t>& sent = events[0].bytes;
  FUZZ_CHECK(sent.size() == question.size() + 8);
  FUZZ_CHECK(LittleEndian(sent.data()) == kRequestCodes[which]);
  FUZZ_CHECK(LittleEndian(sent.data() + 4) == question.size());
  FUZZ_CHECK(std::equal(question.begin(), question.end(), sent.begin() + 8));
  FUZZ_CHECK(events[0].replySizeAtCall == question.size() + 8);
  FUZZ_CHECK(content == Expected(question, answered, reply));
  return 0;
}
