// Request buffer objects: size, reads within the content, writes that extend it.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace {

// Each test gets an open buffer object with the ten bytes 1 to 10, so the byte at offset n has the
// value n + 1.
class IOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    m_io = HVControlCreateIO({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_NE(m_io, nullptr);
  }
  void TearDown() override {
    HVControlCloseIO(m_io);
    HVControlReset();
  }
  hOBJECT m_io = nullptr;
};

TEST_F(IOTest, SizeIsTheContentLength) {
  uint64_t size = 0;
  EXPECT_EQ(IOIface(m_io)->GetSize(m_io, &size, 0), 0);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(IOIface(m_io)->GetSize(m_io, nullptr, 0), HV_E_INVALID_ARGUMENT);
}

// One read of the ten-byte content; ok tells whether the whole range from offset to offset + size
// fits.
struct ReadCase {
  const char* name;
  uint64_t offset;
  uint32_t size;
  bool ok;
};

class IOReadTest : public IOTest, public ::testing::WithParamInterface<ReadCase> {};

// A read succeeds only when its whole range lies in the content; a failing
// read writes nothing into the buffer.
TEST_P(IOReadTest, ReadsOnlyWithinTheContent) {
  const ReadCase& c = GetParam();
  // Four spare bytes catch a write past the requested size, and 0xEE is a value the content does
  // not hold. They also keep the pointer non-null when the size is 0.
  std::vector<uint8_t> buffer(c.size + 4, 0xEE);
  uint32_t done = 0xFFFF;
  HVResult result = IOIface(m_io)->SeekRead(m_io, &done, c.offset, buffer.data(), c.size);
  if (c.ok) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(done, c.size);
    // With offset 3 and size 4 the buffer must hold 4, 5, 6, 7.
    for (uint32_t i = 0; i < c.size; ++i) EXPECT_EQ(buffer[i], c.offset + i + 1);
  } else {
    EXPECT_EQ(result, HV_E_OUT_OF_RANGE);
    EXPECT_EQ(done, 0u);
  }
  // After a good read only the spare bytes must be untouched; after a failed one, the whole
  // buffer.
  for (size_t i = c.ok ? c.size : 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

// The end itself is a valid place for an empty read: offset 10 with size 0 succeeds, while offset
// 11 fails even though no byte is asked for.
INSTANTIATE_TEST_SUITE_P(Ranges, IOReadTest,
                         ::testing::Values(ReadCase{"Whole", 0, 10, true},
                                           ReadCase{"Middle", 3, 4, true},
                                           ReadCase{"EmptyAtEnd", 10, 0, true},
                                           ReadCase{"OneByteTooMany", 0, 11, false},
                                           ReadCase{"StartsAtEnd", 10, 1, false},
                                           ReadCase{"StartsPastEnd", 11, 0, false},
                                           ReadCase{"HugeOffset", 0xFFFFFFFFFFFFFFF0ull, 8, false}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(IOTest, WritesOverwriteAndExtend) {
  const uint8_t answer[] = {0xA, 0xB};
  uint32_t done = 0;
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, &done, 0, answer, 2), 0);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(HVControlIOContent(m_io), (std::vector<uint8_t>{0xA, 0xB, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Writing two bytes at offset 12 leaves a gap at 10 and 11, which is filled with zeros, and the
  // size becomes 14. The count pointer may be null.
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, nullptr, 12, answer, 2), 0);
  EXPECT_EQ(HVControlIOContent(m_io),
            (std::vector<uint8_t>{0xA, 0xB, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0xA, 0xB}));
  // A null buffer is accepted when the size is 0, and the content keeps its length.
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(HVControlIOContent(m_io).size(), 14u);
}

TEST_F(IOTest, WriteTooFarOutFailsAndChangesNothing) {
  const uint8_t byte = 1;
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, nullptr, 1ull << 40, &byte, 1), HV_E_OUT_OF_RANGE);
  // Offset plus size wraps to 0 here, so a check on the plain sum would take the range for a valid
  // one.
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, nullptr, 0xFFFFFFFFFFFFFFFFull, &byte, 1),
            HV_E_OUT_OF_RANGE);
  EXPECT_EQ(HVControlIOContent(m_io).size(), 10u);
}

TEST_F(IOTest, NullBufferWithASizeIsRefused) {
  // The range itself lies within the content, so the error can only come from the null buffer.
  EXPECT_EQ(IOIface(m_io)->SeekRead(m_io, nullptr, 0, nullptr, 4), HV_E_INVALID_ARGUMENT);
  EXPECT_EQ(IOIface(m_io)->SeekWrite(m_io, nullptr, 0, nullptr, 4), HV_E_INVALID_ARGUMENT);
}

TEST_F(IOTest, FaultsAndClosedObjects) {
  // Only the first GetSize gets the injected code; the second, on the closed object, reports the
  // invalid handle.
  HVControlFail(HVOp::IOGetSize, -4, 0, 1);
  uint64_t size = 99;
  EXPECT_EQ(IOIface(m_io)->GetSize(m_io, &size, 0), -4);
  hOBJECT other = HVControlCreateIO({1});
  HVControlCloseIO(other);
  EXPECT_EQ(IOIface(other)->GetSize(other, &size, 0), HV_E_INVALID_HANDLE);
  EXPECT_TRUE(HVControlIOContent(other).empty());
  // Both failed calls are counted, the injected fault as well as the one on the closed object.
  EXPECT_EQ(HVControlCallCount(HVOp::IOGetSize), 2u);
}

}  // namespace
