// The settings blob the host hands to Start: header, total size, chunks and
// the terminating chunk.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "protocol/SettingsBlob.h"
#include "tests/support/SettingsChunks.h"

namespace {

TEST(SettingsBlob, HeaderTotalSizeChunksAndTerminator) {
  SettingsBlobBuilder builder;
  builder.AddString(1006, "r.jrn");
  builder.AddU32(1008, 5);
  builder.AddU32List(1009, {104, 113});
  builder.Add(1005, {9, 8, 7});
  std::vector<uint8_t> blob = builder.Build();

  ASSERT_GE(blob.size(), 24u);
  EXPECT_EQ(Word(blob, 0), uint32_t(SETTINGS_BLOB_MAGIC));
  EXPECT_EQ(Word(blob, 8), blob.size());
  EXPECT_EQ(Word(blob, 12), 4u);
  // The first chunk sits at offset 16; the last 8 bytes are the id-0 chunk.
  EXPECT_EQ(Word(blob, 16), 1006u);
  EXPECT_EQ(Word(blob, blob.size() - 8), 0u);
  EXPECT_EQ(Word(blob, blob.size() - 4), 0u);

  std::vector<Chunk> chunks = Chunks(blob);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].data, (std::vector<uint8_t>{'r', '.', 'j', 'r', 'n', 0}));
  EXPECT_EQ(chunks[1].data, (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(chunks[2].data, (std::vector<uint8_t>{104, 0, 0, 0, 113, 0, 0, 0}));
  EXPECT_EQ(chunks[3].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(chunks[4].id, 0u);
  EXPECT_TRUE(chunks[4].data.empty());
}

TEST(SettingsBlob, EmptyBlobIsHeaderAndTerminator) {
  std::vector<uint8_t> blob = SettingsBlobBuilder().Build();
  ASSERT_EQ(blob.size(), 24u);
  EXPECT_EQ(Word(blob, 8), 24u);
  EXPECT_EQ(Word(blob, 12), 0u);
}

}  // namespace
