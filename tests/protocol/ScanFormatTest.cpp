// The layouts shared by the scan task and its tools: settings,
// events, statistics, questions and answers, and text
// conversion. Decoders must refuse or cut short what does not fit, never read
// past the bytes they were given.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "protocol/ScanText.h"

namespace {

// The encoder is compared with bytes written out by hand, because a round trip alone would still
// pass if encoder and decoder changed together and old blobs could no longer be read.
TEST(ScanSettingsFormat, RoundTripsAndHasTheDocumentedLayout) {
  ScanSettings settings;
  settings.flags = 0;
  settings.objectDelayMs = 7;
  settings.statisticsIntervalMs = 250;
  settings.quarantineDir = "q";
  // The second root is two characters but three UTF-8 bytes, so its length prefix of 3 shows that
  // lengths count bytes, not characters.
  settings.roots = {"/a", "b\xC3\xA9"};
  std::vector<uint8_t> data = EncodeScanSettings(settings);

  // Numbers are little-endian 32-bit words, and strings carry a length but no terminator: 16 + 5 +
  // 4 + 6 + 7 = 38 bytes. The thread count keeps its default here, and the bytes end with the last
  // root, so a default count adds nothing to the blob.
  const std::vector<uint8_t> expected = {
      'Q', 'V', 'S', '1', 0, 0, 0, 0, 7, 0, 0, 0, 250, 0, 0, 0,  // magic, flags, delay, interval
      1, 0, 0, 0, 'q',                                           // quarantine folder
      2, 0, 0, 0,                                                // root count
      2, 0, 0, 0, '/', 'a', 3, 0, 0, 0, 'b', 0xC3, 0xA9};        // the roots
  EXPECT_EQ(data, expected);

  ScanSettings decoded;
  ASSERT_TRUE(DecodeScanSettings(data.data(), data.size(), decoded));
  EXPECT_EQ(decoded.flags, 0u);
  EXPECT_EQ(decoded.objectDelayMs, 7u);
  EXPECT_EQ(decoded.statisticsIntervalMs, 250u);
  EXPECT_EQ(decoded.quarantineDir, "q");
  EXPECT_EQ(decoded.roots, settings.roots);
  EXPECT_TRUE(IsScanSettings(data.data(), data.size()));
}

// The thread count a scan asks for becomes the threads it runs in one place:
// 0 is one per processor (one when the system cannot tell), and no more than
// the bound are run.
TEST(ScanThreads, ZeroIsOnePerProcessorAndNoMoreThanTheBoundRun) {
  // An explicit request is not lowered to the processor count: 4 asked on 1 processor stays 4. The
  // largest 32-bit value checks that the bound is applied to an unsigned number, since as a signed
  // one it would be -1 and slip under the limit.
  const struct {
    uint32_t asked;
    unsigned processors;
    uint32_t threads;
  } cases[] = {
      {SCAN_THREADS_PER_PROCESSOR, 8, 8}, {SCAN_THREADS_PER_PROCESSOR, 0, 1},
      {SCAN_THREADS_PER_PROCESSOR, 1000, SCAN_MAX_THREADS},
      {1, 8, 1},   {4, 1, 4},   {SCAN_MAX_THREADS, 2, SCAN_MAX_THREADS},
      {SCAN_MAX_THREADS + 1, 2, SCAN_MAX_THREADS}, {0xFFFFFFFFu, 2, SCAN_MAX_THREADS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveScanThreads(c.asked, c.processors), c.threads) << c.asked << " on " << c.processors;
  }
  // The table above uses the constant on both sides, so it would still pass with another bound;
  // this line fixes the number itself.
  EXPECT_EQ(uint32_t(SCAN_MAX_THREADS), 256u);
  EXPECT_EQ(ScanSettings().threads, 1u);  // settings without the record: one thread
}

TEST(ScanSettingsFormat, EveryTruncationIsRefused) {
  ScanSettings settings;
  settings.quarantineDir = "/tmp/q";
  settings.roots = {"/one", "/two/three"};
  std::vector<uint8_t> data = EncodeScanSettings(settings);
  // The blob has 52 bytes, and each shorter size from 0 to 51 is tried. Size 38 is the subtle one:
  // it ends exactly after "/one", yet the root count still promises a second root, so it must be
  // refused too.
  for (size_t size = 0; size < data.size(); ++size) {
    ScanSettings decoded;
    // This marker shows whether a refused decode wrote to its output. A decoder filling the struct
    // while reading would replace it as soon as the delay word at offset 8 was complete.
    decoded.objectDelayMs = 99;
    EXPECT_FALSE(DecodeScanSettings(data.data(), size, decoded)) << size;
    EXPECT_EQ(decoded.objectDelayMs, 99u) << "a refused decode leaves the settings alone";
  }
}

TEST(ScanSettingsFormat, ForeignDataAndImpossibleCountsAreRefused) {
  const uint8_t foreign[] = {'H', 'E', 'L', 'L', 'O', 0, 0, 0};
  ScanSettings decoded;
  EXPECT_FALSE(IsScanSettings(foreign, sizeof foreign));
  EXPECT_FALSE(DecodeScanSettings(foreign, sizeof foreign, decoded));
  EXPECT_FALSE(IsScanSettings(nullptr, 0));

  // Everything before the root count is valid, so only the count can cause the refusal. It has to
  // be checked against the bytes left, not used for a reservation or a 32-bit product, which could
  // wrap.
  ScanByteWriter out;
  out.U32(SCAN_SETTINGS_MAGIC);
  out.U32(1);
  out.U32(0);
  out.U32(0);
  out.U32(0);           // no quarantine folder
  out.U32(0xFFFFFFFF);  // more roots than bytes
  EXPECT_FALSE(DecodeScanSettings(out.Result().data(), out.Result().size(), decoded));

  // Magic and five zero words (flags, delay, interval, folder length, root count) make a valid
  // blob of 24 bytes. An interval of 0 is not an error; it decodes as the default.
  ScanByteWriter zeroInterval;
  zeroInterval.U32(SCAN_SETTINGS_MAGIC);
  for (int i = 0; i < 5; ++i) zeroInterval.U32(0);
  ASSERT_TRUE(DecodeScanSettings(zeroInterval.Result().data(), zeroInterval.Result().size(), decoded));
  EXPECT_EQ(decoded.statisticsIntervalMs, uint32_t(SCAN_DEFAULT_STATISTICS_MS));
  EXPECT_TRUE(decoded.roots.empty());
}

TEST(ScanEventFormat, EncodesTheBridgeLayoutByteForByte) {
  ScanEventRecord event;
  event.code = 104;
  event.param1 = 3;
  event.param2 = 1;
  ScanEventItem path;
  path.tag = 1;
  path.value = 1;
  // The text size counts bytes and includes the two-byte terminator: two UTF-16 units and the NUL
  // give 6. An item without text writes size 0 and no terminator, which is how the decoder tells
  // the two apart.
  path.hasText = true;
  path.text = u"ab";
  ScanEventItem bare;
  bare.tag = 2;
  bare.value = 104;
  event.items = {path, bare};
  const std::vector<uint8_t> expected = {
      104, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,        // code, params, count
      1, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0,  // item 0, L = 6
      2, 0, 0, 0, 104, 0, 0, 0, 0, 0, 0, 0};                    // item 1, no text
  EXPECT_EQ(EncodeScanEvent(event), expected);

  ScanEventRecord decoded;
  ASSERT_TRUE(DecodeScanEvent(expected.data(), expected.size(), decoded));
  EXPECT_EQ(decoded.code, 104u);
  ASSERT_EQ(decoded.items.size(), 2u);
  EXPECT_EQ(decoded.items[0].text, u"ab");
  EXPECT_TRUE(decoded.items[0].hasText);
  EXPECT_FALSE(decoded.items[1].hasText);

  // Size 34 ends exactly after item 0, but the count still says 2, so even that clean cut is
  // refused. Unlike the settings decoder, this one may leave items in its output when it returns
  // false, so only their number is bounded here.
  for (size_t size = 0; size < expected.size(); ++size) {
    ScanEventRecord cut;
    EXPECT_FALSE(DecodeScanEvent(expected.data(), size, cut)) << size;
    EXPECT_LE(cut.items.size(), 2u);
  }
}

TEST(ScanEventFormat, AHugeItemCountOrTextLengthStopsAtTheBuffer) {
  ScanByteWriter out;
  out.U32(1);
  out.U32(0);
  out.U32(0);
  out.U32(0x7FFFFFFF);
  out.U32(1);
  out.U32(2);
  // Only 4 bytes follow this size. Adding it to the offset 28 gives 0x8000000C, which is negative
  // in signed 32-bit arithmetic, so a check on such a sum could pass. The item is dropped whole,
  // not kept with shortened text.
  out.U32(0x7FFFFFF0);  // text length far past the end
  out.U32(0x00410041);
  ScanEventRecord decoded;
  EXPECT_FALSE(DecodeScanEvent(out.Result().data(), out.Result().size(), decoded));
  EXPECT_TRUE(decoded.items.empty());
}

// An item takes at least 12 bytes (tag, value, text size): a buffer with
// exactly that much per item decodes every item; one byte less, or an item
// count one higher, is short and gives only the whole items before it.
TEST(ScanEventFormat, ItemsWithoutTextDecodeUpToTheLastWholeTwelveBytes) {
  for (uint32_t items : {1u, 2u, 5u}) {
    SCOPED_TRACE(items);
    ScanByteWriter out;
    out.U32(103);
    out.U32(7);
    out.U32(0);
    out.U32(items);
    for (uint32_t i = 0; i < items; ++i) {
      out.U32(2);
      out.U32(100 + i);
      out.U32(0);
    }
    const std::vector<uint8_t> whole = out.Result();
    ASSERT_EQ(whole.size(), 16u + 12u * items);
    ScanEventRecord decoded;
    ASSERT_TRUE(DecodeScanEvent(whole.data(), whole.size(), decoded));
    ASSERT_EQ(decoded.items.size(), items);
    EXPECT_EQ(decoded.items.back().value, 100 + items - 1);
    EXPECT_FALSE(decoded.items.back().hasText);

    // Cuts of 1 to 12 bytes touch the last item only. At 12 the remaining items are all whole, but
    // the count in the header still names one more, so the result is false while those items are
    // delivered.
    for (size_t cut = 1; cut <= 12; ++cut) {
      ScanEventRecord shorter;
      EXPECT_FALSE(DecodeScanEvent(whole.data(), whole.size() - cut, shorter)) << cut;
      EXPECT_EQ(shorter.items.size(), items - 1) << cut;
    }

    std::vector<uint8_t> oneMore = whole;
    // Offset 12 is the low byte of the little-endian item count; the counts used here stay far
    // below 256, so changing one byte is enough.
    oneMore[12] = static_cast<uint8_t>(items + 1);
    ScanEventRecord claimed;
    EXPECT_FALSE(DecodeScanEvent(oneMore.data(), oneMore.size(), claimed));
    EXPECT_EQ(claimed.items.size(), items);
  }
}

TEST(ScanStatisticsFormat, IsFortyFourBytesAtDocumentedOffsets) {
  // Each counter gets a different value, so two swapped fields would show at the offsets checked
  // below.
  ScanStatistics s;
  s.objects = 1;
  s.infected = 2;
  s.errors = 3;
  s.deleted = 4;
  s.quarantined = 5;
  s.notProcessed = 6;
  s.elapsedMs = 7;
  // Both halves of the 64-bit total are non-zero: the low word 8 lands at offset 32 and the high
  // word 1 at offset 36, so a total cut to 32 bits would be noticed.
  s.bytes = 0x0000000100000008ull;
  s.flags = SCAN_STAT_FINAL;
  std::vector<uint8_t> data = EncodeScanStatistics(s);
  ASSERT_EQ(data.size(), size_t(SCAN_STATISTICS_SIZE));
  EXPECT_EQ(data[4], 1);
  EXPECT_EQ(data[8], 2);
  EXPECT_EQ(data[28], 7);
  EXPECT_EQ(data[32], 8);
  EXPECT_EQ(data[36], 1);
  EXPECT_EQ(data[40], SCAN_STAT_FINAL);
  ScanStatistics back;
  ASSERT_TRUE(DecodeScanStatistics(data.data(), data.size(), back));
  EXPECT_EQ(back.bytes, s.bytes);
  EXPECT_EQ(back.notProcessed, 6u);
  EXPECT_FALSE(DecodeScanStatistics(data.data(), data.size() - 1, back));
}

TEST(ScanQuestionFormat, RoundTripsAndAnAnswerIsReadFromTheObjectStart) {
  ScanQuestion q;
  q.question = SCAN_QUESTION_DELETE;
  q.objectNumber = 9;
  // The character lies outside the basic plane and takes two UTF-16 units, so a path length
  // counted in characters would lose the end of the text.
  q.path = u"/x/\U0001F600.com";
  q.detection = u"EICAR-Test-File";
  std::vector<uint8_t> data = EncodeScanQuestion(q);
  ScanQuestion back;
  ASSERT_TRUE(DecodeScanQuestion(data.data(), data.size(), back));
  EXPECT_EQ(back.path, q.path);
  EXPECT_EQ(back.detection, q.detection);
  EXPECT_EQ(back.objectNumber, 9u);
  EXPECT_FALSE(DecodeScanQuestion(data.data(), data.size() - 1, back));

  // No answer written: the question's own bytes are read, and that is a skip.
  EXPECT_EQ(DecodeScanAnswer(data.data(), data.size()), uint32_t(SCAN_ACTION_SKIP));
  std::vector<uint8_t> answered = data;
  std::vector<uint8_t> answer = EncodeScanAnswer(SCAN_ACTION_QUARANTINE);
  ASSERT_EQ(answer.size(), size_t(SCAN_ANSWER_SIZE));
  // The answer overwrites the start of the question's buffer, and the rest of the question stays
  // behind it. The decoder must therefore accept a buffer longer than an answer.
  std::copy(answer.begin(), answer.end(), answered.begin());
  EXPECT_EQ(DecodeScanAnswer(answered.data(), answered.size()), uint32_t(SCAN_ACTION_QUARANTINE));
  // Short answers and unknown actions such as 77 fall back to skipping, so a damaged reply does
  // not lead to a file being changed.
  EXPECT_EQ(DecodeScanAnswer(answer.data(), 7), uint32_t(SCAN_ACTION_SKIP));
  std::vector<uint8_t> unknown = EncodeScanAnswer(77);
  EXPECT_EQ(DecodeScanAnswer(unknown.data(), unknown.size()), uint32_t(SCAN_ACTION_SKIP));
}

struct TextCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  // False for malformed UTF-8: its bytes become U+FFFD, which converts back to EF BF BD and not to
  // the original bytes.
  bool roundTrips;
};

class TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTest, ConvertsBothWays) {
  const TextCase& c = GetParam();
  EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  if (c.roundTrips) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// The number of replacement characters is part of the expectation: the overlong pair C0 AF gives
// two, while the cut sequence E2 82 and the encoded surrogate ED A0 80 give one each. The names
// become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Utf, TextTest,
    ::testing::Values(
        TextCase{"Ascii", "abc", u"abc", true},
        TextCase{"TwoBytes", "\xC3\xA9", u"\u00E9", true},
        TextCase{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC", true},
        TextCase{"Surrogates", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        TextCase{"StrayContinuation", "a\x80z", u"a\uFFFDz", false},
        TextCase{"TruncatedAtEnd", "a\xE2\x82", u"a\uFFFD", false},
        TextCase{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        TextCase{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD", false}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(TextConversion, LoneSurrogatesBecomeReplacementCharacters) {
  std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
