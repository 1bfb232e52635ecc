// The settings walk and the forward list filled from it.
#include <string.h>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/TaskSettings.h"
#include "tests/component/ComponentHarness.h"
#include "tests/component/InternalsHarness.h"

namespace {

void SetTotal(ByteVector& blob, uint32_t total) { memcpy(blob.data() + 8, &total, 4); }

const SettingsBlob* AsBlob(const ByteVector& bytes) {
  return reinterpret_cast<const SettingsBlob*>(bytes.data());
}

// Offset of the chunk found, or -1.
long Found(const ByteVector& blob, uint32_t id) {
  const SettingsChunk* chunk = FindSettingsChunk(AsBlob(blob), id);
  if (chunk == nullptr) return -1;
  return static_cast<long>(reinterpret_cast<const uint8_t*>(chunk) - blob.data());
}

// A blob of raw chunks: header, then the given bytes, total size as given.
ByteVector RawBlob(const ByteVector& chunks, uint32_t total) {
  ByteVector blob = ByteWriter().U32(0).U32(0).U32(total).U32(0).Raw(chunks).Bytes();
  return blob;
}

TEST(FindSettingsChunkTest, TotalSizeBoundsTheWalk) {
  // One chunk of 4 data bytes at offset 16 takes exactly 28 bytes.
  const ByteVector chunk = ByteWriter().U32(1005).U32(4).U32(0xABCD).Bytes();
  EXPECT_EQ(Found(RawBlob(chunk, 27), 1005), -1);
  EXPECT_EQ(Found(RawBlob(chunk, 28), 1005), 16);
  EXPECT_EQ(Found(RawBlob(chunk, 1000), 1005), 16);
  EXPECT_EQ(FindSettingsChunk(nullptr, 1005), nullptr);

  // A chunk of size 0 fits in 24 bytes, but a blob below 28 holds no chunk.
  const ByteVector empty = ByteWriter().U32(1009).U32(0).U32(0).Bytes();
  for (uint32_t total : {24u, 25u, 26u, 27u}) EXPECT_EQ(Found(RawBlob(empty, total), 1009), -1) << total;
  EXPECT_EQ(Found(RawBlob(empty, 28), 1009), 16);
}

TEST(FindSettingsChunkTest, ChunksAreFoundWhereverTheyStand) {
  const ByteVector blob = SettingsBlobBytes(
      {{1006, TextBytes("a")}, {1005, {1, 2, 3}}, {1009, U32Bytes(104)}, {1005, {9}}});
  EXPECT_EQ(Found(blob, 1006), 16);
  EXPECT_EQ(Found(blob, 1005), 16 + 8 + 2);
  EXPECT_EQ(Found(blob, 1009), 16 + 10 + 11);
  // The first of two chunks with one id wins.
  const SettingsChunk* policy = FindSettingsChunk(AsBlob(blob), 1005);
  ASSERT_NE(policy, nullptr);
  const uint32_t size = policy->size;
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Found(blob, 1008), -1);
}

TEST(FindSettingsChunkTest, WalkEndsAtIdZeroAndAtTheTotalSize) {
  ByteVector blob = SettingsBlobBytes({{1006, {1}}, {0, {}}, {1005, {2}}});
  EXPECT_EQ(Found(blob, 1005), -1);

  // A chunk that starts exactly at the total size is not examined.
  ByteVector bounded = SettingsBlobBytes({{1006, {1, 2, 3, 4}}, {1005, {5}}});
  SetTotal(bounded, 16 + 12);
  EXPECT_EQ(Found(bounded, 1006), 16);
  EXPECT_EQ(Found(bounded, 1005), -1);
}

TEST(FindSettingsChunkTest, ChunkReachingPastTheTotalSizeIsRefused) {
  // Its data would end past the total size.
  const ByteVector longData = ByteWriter().U32(1005).U32(100).U32(1).U32(2).Bytes();
  EXPECT_EQ(Found(RawBlob(longData, 32), 1005), -1);
  // A size so large that the end wraps around.
  const ByteVector wrapping = ByteWriter().U32(1006).U32(0xFFFFFFF8u).U32(1005).U32(0).Bytes();
  EXPECT_EQ(Found(RawBlob(wrapping, 32), 1006), -1);
  EXPECT_EQ(Found(RawBlob(wrapping, 32), 1005), -1);
  // Its header would end past the total size.
  const ByteVector cutHeader = ByteWriter().U32(1006).U32(4).U32(7).U32(1005).U32(0).Bytes();
  EXPECT_EQ(Found(RawBlob(cutHeader, 16 + 12 + 6), 1005), -1);
  EXPECT_EQ(Found(RawBlob(cutHeader, 16 + 12 + 8), 1005), 28);
}

TEST(NextSettingsChunkTest, StepsOverTheData) {
  const ByteVector blob = SettingsBlobBytes({{7, {1, 2, 3}}, {8, {}}});
  const SettingsChunk* first = FindSettingsChunk(AsBlob(blob), 7);
  ASSERT_NE(first, nullptr);
  const SettingsChunk* second = NextSettingsChunk(first);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(second), reinterpret_cast<const uint8_t*>(first) + 11);
  const uint32_t secondId = second->id;
  EXPECT_EQ(secondId, 8u);
  const SettingsChunk* last = NextSettingsChunk(second);
  const uint32_t lastId = last->id;
  EXPECT_EQ(lastId, 0u);
  EXPECT_EQ(NextSettingsChunk(last), nullptr);
}

class ForwardListTest : public ModuleHeapTest {
 protected:
  std::vector<uint32_t> Codes(const COnDemandTask& task) {
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < task.ForwardList.Count(); ++i) codes.push_back(task.ForwardList.At(i));
    return codes;
  }
  ByteVector Blob(const ByteVector& codes) { return SettingsBlobBytes({{1009, codes}}); }
};

TEST_F(ForwardListTest, HoldsExactlyTheChunksCodes) {
  COnDemandTask task("forward");
  // Ten bytes: two codes, the two trailing bytes ignored.
  ByteVector ten = ByteWriter().U32(104).U32(117).Raw({1, 2}).Bytes();
  task.ApplyForwardList(AsBlob(Blob(ten)));
  EXPECT_EQ(Codes(task), std::vector<uint32_t>({104, 117}));
  EXPECT_EQ(task.ForwardList.Capacity(), 2u);

  // As many codes as the capacity: the block is reused, nothing is allocated.
  const unsigned long allocations = HVControlCallCount(HVOp::HeapAllocMem);
  task.ApplyForwardList(AsBlob(Blob(ByteWriter().U32(1).U32(2).Bytes())));
  EXPECT_EQ(HVControlCallCount(HVOp::HeapAllocMem), allocations);
  EXPECT_EQ(Codes(task), std::vector<uint32_t>({1, 2}));

  task.ApplyForwardList(AsBlob(Blob(ByteWriter().U32(5).U32(6).U32(7).Bytes())));
  EXPECT_EQ(Codes(task), std::vector<uint32_t>({5, 6, 7}));
  EXPECT_EQ(task.ForwardList.Capacity(), 3u);

  // An empty chunk empties the list and gives the block back.
  task.ApplyForwardList(AsBlob(Blob({})));
  EXPECT_TRUE(Codes(task).empty());
  EXPECT_EQ(task.ForwardList.Capacity(), 0u);
}

TEST_F(ForwardListTest, MissingChunkLeavesTheList) {
  COnDemandTask task("forward");
  task.ApplyForwardList(AsBlob(SettingsBlobBytes({{1005, {1}}})));
  EXPECT_TRUE(Codes(task).empty());
  task.ApplyForwardList(AsBlob(Blob(U32Bytes(3))));
  task.ApplyForwardList(AsBlob(SettingsBlobBytes({{1005, {1}}})));
  task.ApplyForwardList(nullptr);
  EXPECT_EQ(Codes(task), std::vector<uint32_t>({3}));
}

}  // namespace
