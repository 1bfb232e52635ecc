// ScanEvent::Decode on arbitrary bytes: the decoder stays inside the buffer,
// every text it keeps is NUL-terminated inside its own block, the item count
// is bounded by what the buffer can hold, and every block comes back.
#include <string.h>

#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "fuzz/FuzzSupport.h"

static uint32_t LittleEndian(const uint8_t* data) {
  return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
         uint32_t(data[3]) << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzUseFrameworkHeap();
  FuzzBlockBalance balance;
  {
    ScanEvent event;
    event.Decode(size == 0 ? nullptr : data, uint32_t(size));

    FUZZ_CHECK(event.code == (size >= 4 ? LittleEndian(data) : 0));
    FUZZ_CHECK(event.param1 == (size >= 8 ? LittleEndian(data + 4) : 0));
    FUZZ_CHECK(event.param2 == (size >= 12 ? LittleEndian(data + 8) : 0));

    int32_t count = size >= 16 ? int32_t(LittleEndian(data + 12)) : 0;
    unsigned long items = event.items.Count();
    if (count <= 0) FUZZ_CHECK(items == 0);
    FUZZ_CHECK(items <= (unsigned long)(count > 0 ? count : 0));
    FUZZ_CHECK(items <= size / 12 + EventItemArray::kItemsBeyondBuffer);

    for (unsigned long i = 0; i < items; ++i) {
      const EventItem* item = event.items.Item(i);
      FUZZ_CHECK(item != nullptr);
      // Reading each text up to its NUL must stay in its block (ASan watches).
      if (item->text != nullptr) (void)WideLength(item->text);
    }
    // The first item, when it is whole in the buffer, carries its own values.
    if (items > 0 && size >= 28) {
      FUZZ_CHECK(event.items.Item(0)->tag == LittleEndian(data + 16));
      FUZZ_CHECK(event.items.Item(0)->value == LittleEndian(data + 20));
    }
  }
  return 0;
}
