// ReceiveMessage through the framework stand-in with an arbitrary message id,
// class, buffer and length, on a started task instance that forwards every
// event code. The procedure returns 1 for every message; a scan event reaches
// the host as code, length and the scanner's bytes unchanged; statistics pass
// through unchanged; an id outside the table reaches nobody; every block of
// the module heap comes back.
#include <string.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"

enum : uint32_t { kScanEventId = 0x3d823b1e, kStatisticsId = 0xc78feb04 };

static bool InTable(uint32_t id) {
  for (unsigned i = 0; i < kFuzzMessageIdCount; ++i)
    if (kFuzzMessageIds[i] == id) return true;
  return false;
}

static uint32_t LittleEndian(const uint8_t* data) {
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t selector = in.U8();
  uint8_t flags = in.U8();
  uint32_t msgId = (selector & 0x80) ? in.U32() : kFuzzMessageIds[selector % kFuzzMessageIdCount];
  uint32_t msgClass = (flags & 0x10) ? in.U32() : HV_MSG_CLASS_TASK;
  std::vector<uint8_t> context = in.SizedBytes();
  std::vector<uint8_t> reply = in.SizedBytes();
  std::vector<uint8_t> buffer = in.Rest();

  FuzzTask& task = FuzzStartedTask();
  task.sink->Clear();
  bool answer = (flags & 0x08) == 0;
  task.sink->SetResponder([&](const uint8_t*, unsigned long, std::vector<uint8_t>& out) {
    out = reply;
    return answer;
  });

  bool nullBuffer = (flags & 0x01) != 0;
  bool nullLength = (flags & 0x02) != 0;
  bool nullContext = (flags & 0x04) != 0;
  uint32_t length = uint32_t(buffer.size());
  // A buffer of its exact size on the heap, so that any read past it shows.
  uint8_t* bytes = buffer.empty() ? new uint8_t[1] : new uint8_t[buffer.size()];
  if (!buffer.empty()) memcpy(bytes, buffer.data(), buffer.size());

  {
    FuzzBlockBalance balance;
    hOBJECT io = nullContext ? nullptr : HVControlCreateIO(context);
    int result = HVControlPostRaw(task.scanTask, msgClass, msgId, io,
                                  nullBuffer ? nullptr : bytes, nullLength ? nullptr : &length);
    if (io != nullptr) HVControlCloseIO(io);
    FUZZ_CHECK(result == 1);
  }
  task.sink->SetResponder(nullptr);

  std::vector<RGCHostEvent> events = task.sink->Events();
  bool delivered = !nullBuffer && !nullLength;
  if (!InTable(msgId)) {
    FUZZ_CHECK(events.empty());
  } else if (msgId == kStatisticsId) {
    FUZZ_CHECK(events.size() == (delivered ? 1u : 0u));
    if (delivered) {
      FUZZ_CHECK(events[0].kind == RGCHostEvent::Statistics);
      FUZZ_CHECK(events[0].bytes == buffer);
    }
  } else if (msgId == kScanEventId) {
    if (!delivered) {
      FUZZ_CHECK(events.empty());
    } else {
      // Every code 0 to 140 is forwarded: the first thing the host gets is the
      // command, then at most one state.
      uint32_t code = buffer.size() >= 4 ? LittleEndian(buffer.data()) : 0;
      if (code <= 140) {
        FUZZ_CHECK(!events.empty());
        FUZZ_CHECK(events[0].kind == RGCHostEvent::Command);
        const std::vector<uint8_t>& sent = events[0].bytes;
        FUZZ_CHECK(sent.size() == buffer.size() + 8);
        FUZZ_CHECK(LittleEndian(sent.data()) == code);
        FUZZ_CHECK(LittleEndian(sent.data() + 4) == buffer.size());
        FUZZ_CHECK(std::equal(buffer.begin(), buffer.end(), sent.begin() + 8));
      }
      for (const RGCHostEvent& event : events)
        FUZZ_CHECK(event.kind == RGCHostEvent::Command || event.kind == RGCHostEvent::Status);
    }
  } else {
    // A user request asks the host once when there is a buffer object.
    FUZZ_CHECK(events.size() == (nullContext ? 0u : 1u));
    if (!nullContext) {
      FUZZ_CHECK(events[0].kind == RGCHostEvent::Command);
      FUZZ_CHECK(events[0].bytes.size() == context.size() + 8);
      FUZZ_CHECK(std::equal(context.begin(), context.end(), events[0].bytes.begin() + 8));
    }
  }
  delete[] bytes;
  return 0;
}
