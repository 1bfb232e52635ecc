// NarrowString, WideString and the code page conversions.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Strings.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

using StringsTest = HeapHeldTest;

// Copies unit by unit up to the terminating zero, giving a type that can be compared with u""
// literals. `text` must not be null.
std::u16string Wide(const WideChar* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

TEST_F(StringsTest, ReserveAllocatesExactlyAndKeepsTextOnlyWhenAsked) {
  NarrowString text;
  text.Assign("abc");
  // Capacity includes the terminating zero: three characters plus one.
  EXPECT_EQ(4ul, text.capacity());

  text.Reserve(10, true);
  EXPECT_EQ(10ul, text.capacity());
  EXPECT_STREQ("abc", text.c_str());

  // An unchanged address shows that the block was not replaced, which the capacity alone would not
  // prove.
  const char* block = text.c_str();
  text.Reserve(8, false);  // already large enough: nothing happens
  EXPECT_EQ(10ul, text.capacity());
  EXPECT_EQ(block, text.c_str());
  EXPECT_STREQ("abc", text.c_str());

  // Growing with `false` drops the old text, yet the new block must still read as a valid empty
  // string.
  text.Reserve(20, false);
  EXPECT_EQ(20ul, text.capacity());
  EXPECT_STREQ("", text.c_str());
}

TEST_F(StringsTest, AppendGrowsToExactlyWhatTheTextNeeds) {
  NarrowString text;
  // Appending null takes no block at all, and c_str() must still return a readable empty string at
  // capacity 0.
  text.Append(nullptr);
  EXPECT_EQ(0ul, text.capacity());
  EXPECT_STREQ("", text.c_str());

  text.Append("Hello");
  EXPECT_EQ(6ul, text.capacity());
  text.Append(", world");
  // 5 + 7 characters plus the zero make 13; growth adds no spare room.
  EXPECT_EQ(13ul, text.capacity());
  EXPECT_STREQ("Hello, world", text.c_str());
  EXPECT_EQ(12ul, text.length());

  text.Reserve(40, true);
  text.Append("!");
  EXPECT_EQ(40ul, text.capacity());  // fits: no growth
  EXPECT_STREQ("Hello, world!", text.c_str());
}

TEST_F(StringsTest, ReserveBlockStartsAnEmptyTextWithTheRecordedCapacity) {
  NarrowString line;
  line.Assign("old");
  // capacity() reports the first argument, 300, and not the second. The old text must be gone, or
  // the append below would continue it.
  line.ReserveBlock(300, 600);
  EXPECT_EQ(300ul, line.capacity());
  EXPECT_STREQ("", line.c_str());
  line.Append("new");
  EXPECT_STREQ("new", line.c_str());
}

TEST_F(StringsTest, AssignOfNullGivesAnEmptyText) {
  NarrowString text;
  text.Assign("something");
  text.Assign(nullptr);
  EXPECT_STREQ("", text.c_str());
  EXPECT_TRUE(text.empty());
}

TEST_F(StringsTest, WideStringCountsCapacityInCharacters) {
  WideString text;
  text.Append(QV_W("abc"));
  // Three characters and the zero make 4, and two more make 6. Counted in bytes, the numbers would
  // be larger.
  EXPECT_EQ(4ul, text.capacity());
  text.Append(QV_W("de"));
  EXPECT_EQ(6ul, text.capacity());
  EXPECT_EQ(u"abcde", Wide(text.c_str()));
  // 3 is below the current 6, so nothing is reallocated and the text survives even though keeping
  // it was not asked for.
  text.Reserve(3, false);
  EXPECT_EQ(u"abcde", Wide(text.c_str()));
  text.Reserve(10, true);
  EXPECT_EQ(10ul, text.capacity());
  EXPECT_EQ(u"abcde", Wide(text.c_str()));
  text.Assign(nullptr);
  EXPECT_EQ(0ul, text.length());
}

// The second sample has letters outside ASCII, so it only comes back intact if both directions use
// the same code page and that page can hold them. The empty sample must stay empty.
TEST_F(StringsTest, ConversionsRoundTrip) {
  const WideChar* samples[] = {QV_W("plain ASCII text"), QV_W("Gr\u00fc\u00dfe \u00e9t\u00e9"),
                               QV_W("")};
  for (const WideChar* sample : samples) {
    NarrowString narrow;
    ToNarrow(sample, narrow);
    WideString wide;
    ToWide(narrow.c_str(), wide);
    EXPECT_EQ(Wide(sample), Wide(wide.c_str()));
  }
  NarrowString narrow;
  ToNarrow(QV_W("QVONDEMAND"), narrow);
  EXPECT_STREQ("QVONDEMAND", narrow.c_str());
}

TEST_F(StringsTest, NullSourcesConvertToEmptyStrings) {
  NarrowString narrow;
  // Filled beforehand, so that a conversion that merely skipped a null source would leave the old
  // text and fail.
  narrow.Assign("left over");
  ToNarrow(nullptr, narrow);
  EXPECT_STREQ("", narrow.c_str());

  WideString wide;
  wide.Assign(QV_W("left over"));
  ToWide(nullptr, wide);
  EXPECT_EQ(0ul, wide.length());
}

}  // namespace
