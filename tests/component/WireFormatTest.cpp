// Decoding scan event buffers and host replies, and building command buffers:
// what each reader makes of short, malformed and well-formed bytes.
#include <string.h>

#include <string>

#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "tests/component/ComponentHarness.h"
#include "tests/component/InternalsHarness.h"

namespace {

std::u16string TextOf(const EventItem* item) {
  std::u16string text;
  for (const WideChar* c = item->text; *c != 0; ++c) text.push_back(static_cast<char16_t>(*c));
  return text;
}

class WireFormatTest : public ModuleHeapTest {};

TEST_F(WireFormatTest, ReadUInt32ConsumesWhatRemainsWhenShort) {
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  for (uint32_t available = 0; available <= 5; ++available) {
    uint32_t remaining = available;
    uint32_t value = 0xFFFFFFFF;
    const uint8_t* next = ReadUInt32(bytes, remaining, value);
    if (available >= 4) {
      EXPECT_EQ(value, 0x44332211u);
      EXPECT_EQ(next, bytes + 4);
      EXPECT_EQ(remaining, available - 4);
    } else {
      EXPECT_EQ(value, 0u) << available;
      EXPECT_EQ(next, bytes + available);
      EXPECT_EQ(remaining, 0u);
    }
  }
}

struct ExpectedItem {
  uint32_t tag;
  uint32_t value;
  bool hasText;
  std::u16string text;
};

struct DecodeCase {
  const char* name;
  ByteVector buffer;
  uint32_t code, param1, param2;
  std::vector<ExpectedItem> items;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const DecodeCase& value, std::ostream* out) { *out << value.name; }

class DecodeTest : public WireFormatTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, GivesTheFields) {
  const DecodeCase& c = GetParam();
  ScanEvent event;
  event.Decode(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()));
  EXPECT_EQ(event.code, c.code);
  EXPECT_EQ(event.param1, c.param1);
  EXPECT_EQ(event.param2, c.param2);
  ASSERT_EQ(event.items.Count(), c.items.size());
  for (size_t i = 0; i < c.items.size(); ++i) {
    const EventItem* item = event.items.Item(i);
    EXPECT_EQ(item->tag, c.items[i].tag) << "item " << i;
    EXPECT_EQ(item->value, c.items[i].value) << "item " << i;
    ASSERT_EQ(item->text != nullptr, c.items[i].hasText) << "item " << i;
    if (item->text != nullptr) {
      EXPECT_EQ(TextOf(item), c.items[i].text) << "item " << i;
    }
  }
}

const ByteVector kHeader = ByteWriter().U32(104).U32(5).U32(6).Bytes();

INSTANTIATE_TEST_SUITE_P(
    Buffers, DecodeTest,
    ::testing::Values(
        DecodeCase{"ThreeBytes", {1, 2, 3}, 0, 0, 0, {}},
        DecodeCase{"FourBytes", {7, 0, 0, 0}, 7, 0, 0, {}},
        DecodeCase{"NoItemCount", kHeader, 104, 5, 6, {}},
        DecodeCase{"TwoItems",
                   EventBuffer(104, 5, 6, {{1, 2, true, u"ab"}, {3, 4, false, u""}}),
                   104, 5, 6, {{1, 2, true, u"ab"}, {3, 4, false, u""}}},
        DecodeCase{"EmptyText", EventBuffer(104, 5, 6, {{1, 2, true, u""}, {9, 9, false, u""}}),
                   104, 5, 6, {{1, 2, true, u""}, {9, 9, false, u""}}},
        // Five stated, two present: three more zero items without text.
        DecodeCase{"CountBeyondTheItems",
                   ByteWriter().Raw(kHeader).U32(5).U32(1).U32(2).U32(0).U32(3).U32(4).U32(0).Bytes(),
                   104, 5, 6,
                   {{1, 2, false, u""}, {3, 4, false, u""}, {0, 0, false, u""}, {0, 0, false, u""},
                    {0, 0, false, u""}}},
        DecodeCase{"NegativeCount", ByteWriter().Raw(kHeader).U32(0x80000000u).U32(1).U32(2).U32(0).Bytes(),
                   104, 5, 6, {}},
        DecodeCase{"AllOnesCount", ByteWriter().Raw(kHeader).U32(0xFFFFFFFFu).Bytes(), 104, 5, 6, {}},
        // An item cut inside its value: tag read, value and text length zero.
        DecodeCase{"ItemCutShort", ByteWriter().Raw(kHeader).U32(1).U32(8).Raw({1, 2}).Bytes(), 104,
                   5, 6, {{8, 0, false, u""}}},
        // A text running past the end: no text, and what follows reads as zero.
        DecodeCase{"TextPastTheEnd",
                   ByteWriter().Raw(kHeader).U32(2).U32(1).U32(2).U32(40).Raw({'a', 0, 'b', 0}).Bytes(),
                   104, 5, 6, {{1, 2, false, u""}, {0, 0, false, u""}}},
        // A text whose L bytes hold no NUL: cut at L/2 characters.
        DecodeCase{"TextWithoutNul",
                   ByteWriter().Raw(kHeader).U32(2).U32(1).U32(2).U32(4).Raw({'x', 0, 'y', 0})
                       .U32(3).U32(4).U32(0).Bytes(),
                   104, 5, 6, {{1, 2, true, u"xy"}, {3, 4, false, u""}}},
        // An odd length: the half character is not taken, the cursor still moves L bytes.
        DecodeCase{"OddTextLength",
                   ByteWriter().Raw(kHeader).U32(2).U32(1).U32(2).U32(3).Raw({'q', 0, 'r'})
                       .U32(5).U32(6).U32(0).Bytes(),
                   104, 5, 6, {{1, 2, true, u"q"}, {5, 6, false, u""}}},
        // A NUL before the end of L: the text ends there, the cursor moves L bytes.
        DecodeCase{"NulInsideTheText",
                   ByteWriter().Raw(kHeader).U32(2).U32(1).U32(2).U32(8).Raw({'a', 0, 0, 0, 'z', 0, 0, 0})
                       .U32(7).U32(8).U32(0).Bytes(),
                   104, 5, 6, {{1, 2, true, u"a"}, {7, 8, false, u""}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST_F(WireFormatTest, NullOrEmptyBufferGivesAnEmptyEvent) {
  const uint8_t byte = 5;
  for (const void* buffer : {static_cast<const void*>(nullptr), static_cast<const void*>(&byte)}) {
    ScanEvent event;
    event.Decode(buffer, buffer == nullptr ? 4 : 0);
    EXPECT_EQ(event.code, 0u);
    EXPECT_EQ(event.items.Count(), 0u);
  }
}

TEST_F(WireFormatTest, ItemsFollowOneAnotherByTextLength) {
  // No text: the next item starts 12 bytes on; two characters (L 6): 18 bytes on.
  ScanEvent event;
  const ByteVector buffer = EventBuffer(1, 0, 0, {{1, 10, false, u""}, {2, 20, true, u"ok"}, {3, 30, false, u""}});
  EXPECT_EQ(buffer.size(), 16u + 12u + 18u + 12u);
  event.Decode(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ASSERT_EQ(event.items.Count(), 3u);
  EXPECT_EQ(event.items.Item(1)->value, 20u);
  EXPECT_EQ(event.items.Item(2)->tag, 3u);
  EXPECT_EQ(event.items.Item(2)->value, 30u);
}

TEST_F(WireFormatTest, HugeCountFromAShortBufferIsBounded) {
  // 24 bytes after the count hold two whole items; the reader makes at most
  // those plus kItemsBeyondBuffer, whatever the count claims.
  const ByteVector buffer = ByteWriter().Raw(kHeader).U32(0x7FFFFFFF).U32(1).U32(2).U32(0).U32(3).U32(4).U32(0).Bytes();
  ScanEvent event;
  event.Decode(buffer.data(), static_cast<uint32_t>(buffer.size()));
  EXPECT_EQ(event.items.Count(), 2u + EventItemArray::kItemsBeyondBuffer);
  EXPECT_EQ(event.items.Item(1)->value, 4u);
  EXPECT_EQ(event.items.Item(2)->value, 0u);
}

TEST_F(WireFormatTest, ItemCountCapHoldsOnBothSidesOfTheBound) {
  // Two whole items after the count: counts up to the bound are kept as they
  // are, a count one above it is cut to it.
  const uint32_t bound = 2u + EventItemArray::kItemsBeyondBuffer;
  const struct {
    uint32_t count;
    unsigned long items;
  } cases[] = {{bound - 1, bound - 1}, {bound, bound}, {bound + 1, bound}, {bound + 100, bound}};
  for (const auto& c : cases) {
    const ByteVector buffer =
        ByteWriter().Raw(kHeader).U32(c.count).U32(1).U32(2).U32(0).U32(3).U32(4).U32(0).Bytes();
    ScanEvent event;
    event.Decode(buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(event.items.Count(), c.items) << "count " << c.count;
  }
}

TEST_F(WireFormatTest, ManyItemsTakeOneSlotBlock) {
  // Items without text: one block per item, and the item slots in one block
  // beside the event's first, not one block per item added.
  const uint32_t count = 5000;
  ByteWriter writer;
  writer.U32(104).U32(5).U32(6).U32(count);
  for (uint32_t i = 0; i < count; ++i) writer.U32(i).U32(i * 2).U32(0);
  const ByteVector buffer = writer.Bytes();

  const unsigned long before = HVControlCallCount(HVOp::HeapAllocMem);
  {
    ScanEvent event;
    event.Decode(buffer.data(), static_cast<uint32_t>(buffer.size()));
    ASSERT_EQ(event.items.Count(), count);
    EXPECT_EQ(event.items.Capacity(), count);
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(event.items.Item(i)->tag, i);
      ASSERT_EQ(event.items.Item(i)->value, i * 2);
      ASSERT_EQ(event.items.Item(i)->text, nullptr);
    }
  }
  EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem) - before, count + 2);
}

TEST_F(WireFormatTest, BlobReadBoundsItsLength) {
  const struct {
    const char* name;
    ByteVector bytes;
    uint32_t length;
    ByteVector data;
    uint32_t remainingAfter;
  } cases[] = {
      {"Whole", {3, 0, 0, 0, 7, 8, 9, 1}, 3, {7, 8, 9}, 1},
      {"Empty", {0, 0, 0, 0, 5}, 0, {}, 1},
      {"PastTheEnd", {9, 0, 0, 0, 1, 2}, 0, {}, 0},
      {"ShortLength", {1, 0}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    ByteBlob blob;
    blob.Assign("old", 3);
    uint32_t remaining = static_cast<uint32_t>(c.bytes.size());
    const uint8_t* next = blob.Read(c.bytes.data(), remaining);
    EXPECT_EQ(blob.length, c.length) << c.name;
    EXPECT_EQ(ByteVector(blob.data, blob.data + blob.length), c.data) << c.name;
    EXPECT_EQ(blob.data == nullptr, c.length == 0) << c.name;
    EXPECT_EQ(remaining, c.remainingAfter) << c.name;
    EXPECT_EQ(next, c.bytes.data() + c.bytes.size() - c.remainingAfter) << c.name;
  }
}

TEST_F(WireFormatTest, SerializeFramesCodeAndPayload) {
  HostCommand empty;
  empty.code = 2;
  uint32_t size = 0;
  uint8_t* buffer = empty.Serialize(size);
  EXPECT_EQ(ByteVector(buffer, buffer + size), ByteVector({2, 0, 0, 0, 0, 0, 0, 0}));
  MemFree(buffer);

  HostCommand full;
  full.code = 0x1005;
  full.payload.Assign("\x01\x02\x03", 3);
  buffer = full.Serialize(size);
  EXPECT_EQ(ByteVector(buffer, buffer + size), ByteVector({5, 0x10, 0, 0, 3, 0, 0, 0, 1, 2, 3}));
  MemFree(buffer);
}

TEST_F(WireFormatTest, SerializeRefusesAPayloadThatCannotBeFramed) {
  HostCommand command;
  // Only the length is looked at before refusing; no block is allocated.
  command.payload.length = HostCommand::kMaxPayload + 1;
  uint32_t size = 123;
  EXPECT_EQ(command.Serialize(size), nullptr);
  EXPECT_EQ(size, 0u);
  command.payload.length = 0;
}

// The largest payload whose command size, payload + 8, fits in 32 bits is
// still framed (its buffer is asked of the heap, which here has none to
// give); one byte more is refused before any allocation.
TEST_F(WireFormatTest, PayloadLimitHoldsOnBothSides) {
  const struct {
    uint32_t length;
    bool framed;
  } cases[] = {{0xFFFFFFF7u, true}, {0xFFFFFFF8u, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    HostCommand command;
    command.payload.length = c.length;
    const unsigned long allocations = HVControlCallCount(HVOp::HeapAllocMem);
    HVControlHeapFailAlloc(0, 1);
    uint32_t size = 123;
    int code = 0;
    uint8_t* buffer = nullptr;
    try {
      buffer = command.Serialize(size);
    } catch (const CLMemoryException& exception) {
      code = exception.code;
    }
    HVControlHeapFailAlloc(0, 0);
    command.payload.length = 0;
    EXPECT_EQ(buffer, nullptr) << c.length;
    if (c.framed) {
      EXPECT_EQ(code, 1) << c.length;
      EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem), allocations + 1) << c.length;
    } else {
      EXPECT_EQ(code, 0) << c.length;
      EXPECT_EQ(size, 0u) << c.length;
      EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem), allocations) << c.length;
    }
  }
}

TEST_F(WireFormatTest, ParseReadsCodeAndPayload) {
  const struct {
    const char* name;
    ByteVector reply;
    uint32_t code;
    ByteVector payload;
  } cases[] = {
      {"Whole", HostReply(0x77, {4, 5, 6}), 0x77, {4, 5, 6}},
      {"OneByte", {1}, 0, {}},
      {"ThreeBytes", {1, 2, 3}, 0, {}},
      {"CodeOnly", {9, 0, 0, 0}, 9, {}},
      {"LengthPastTheEnd", ByteWriter().U32(1).U32(50).U32(0).Bytes(), 1, {}},
  };
  for (const auto& c : cases) {
    HostCommand command;
    command.payload.Assign("question", 8);
    command.Parse(c.reply.data(), c.reply.size());
    EXPECT_EQ(command.code, c.code) << c.name;
    EXPECT_EQ(ByteVector(command.payload.data, command.payload.data + command.payload.length), c.payload)
        << c.name;
  }

  HostCommand unchanged;
  unchanged.payload.Assign("question", 8);
  const uint8_t reply[] = {1, 2, 3, 4};
  unchanged.Parse(reply, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(unchanged.payload.data), unchanged.payload.length),
            "question");
}

}  // namespace
