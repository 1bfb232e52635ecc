// HostCommand::Parse on an arbitrary reply, then Serialize of what was read:
// the parser never reads past the reply, the payload is the reply's bytes or
// empty, and the command buffer is exactly code, length and payload.
#include <string.h>

#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "fuzz/FuzzSupport.h"
#include "runtime/ModuleHeap.h"

static uint32_t LittleEndian(const uint8_t* data) {
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzUseFrameworkHeap();
  FuzzBlockBalance balance;
  {
    // The record starts with a question in its payload, as a user request's does.
    static const uint8_t kQuestion[] = {'q', 'u', 'e', 's', 't'};
    HostCommand command;
    command.code = 0x1004;
    command.payload.Assign(kQuestion, sizeof(kQuestion));

    command.Parse(size == 0 ? nullptr : data, size);

    if (size == 0) {
      FUZZ_CHECK(command.payload.length == sizeof(kQuestion));
      FUZZ_CHECK(memcmp(command.payload.data, kQuestion, sizeof(kQuestion)) == 0);
    } else if (size < 4) {
      FUZZ_CHECK(command.code == 0);
      FUZZ_CHECK(command.payload.length == 0 && command.payload.data == nullptr);
    } else {
      FUZZ_CHECK(command.code == LittleEndian(data));
      uint32_t stated = size >= 8 ? LittleEndian(data + 4) : 0;
      if (size >= 8 && stated != 0 && stated <= size - 8) {
        FUZZ_CHECK(command.payload.length == stated);
        FUZZ_CHECK(memcmp(command.payload.data, data + 8, stated) == 0);
      } else {
        FUZZ_CHECK(command.payload.length == 0 && command.payload.data == nullptr);
      }
    }

    uint32_t bufferSize = 0;
    uint8_t* buffer = command.Serialize(bufferSize);
    FUZZ_CHECK(buffer != nullptr);
    FUZZ_CHECK(bufferSize == command.payload.length + 8);
    FUZZ_CHECK(LittleEndian(buffer) == command.code);
    FUZZ_CHECK(LittleEndian(buffer + 4) == command.payload.length);
    if (command.payload.length != 0)
      FUZZ_CHECK(memcmp(buffer + 8, command.payload.data, command.payload.length) == 0);
    MemFree(buffer);
  }
  return 0;
}
