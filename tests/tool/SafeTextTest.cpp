// Names shown to people (escaped) and names given back as their exact bytes.
#include <string>

#include <gtest/gtest.h>

#include "protocol/ScanText.h"
#include "tools/qvondem-host/SafeText.h"

namespace {

// The first member becomes the suffix of the gtest name, so it has to be unique in the table and
// hold only letters, digits and underscores. The two strings are built from plain literals, which
// end at the first NUL byte; a name with a NUL inside needs a constructor that takes a length.
struct SafeCase {
  const char* name;
  std::string in;
  std::string shown;
};

class SafeTextCases : public ::testing::TestWithParam<SafeCase> {};

// Runs both overloads of SafeText, on the raw bytes and on their UTF-16 form, against one expected
// text, so the two cannot drift apart.
TEST_P(SafeTextCases, ControlsAndBytesThatAreNotUtf8BecomeEscapes) {
  EXPECT_EQ(SafeText(GetParam().in), GetParam().shown);
  // The same name carried through the scan's UTF-16 texts shows the same.
  EXPECT_EQ(SafeText(NameBytesToUtf16(GetParam().in)), GetParam().shown);
}

// A \x escape in a literal swallows every hex digit after it, so "\x9b" "31m" is split to keep the
// 3 and the 1 out of the escape. In the expected column "\\x1b" is four visible characters.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeTextCases,
    ::testing::Values(
        SafeCase{"Plain", "/data/report 2024.txt", "/data/report 2024.txt"},
        SafeCase{"Unicode", "/d/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80", "/d/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80"},
        SafeCase{"Escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
        SafeCase{"LineBreaksAndTab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        SafeCase{"Delete", "a\x7f", "a\\x7f"},
        SafeCase{"C1Control", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
        SafeCase{"StrayByte", "x\xffy", "x\\xffy"},
        SafeCase{"TruncatedSequence", "x\xe6\x97", "x\\xe6\\x97"},
        SafeCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
        SafeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        SafeCase{"BackslashStays", "C:\\dir\\file", "C:\\dir\\file"},
        // Bidi controls reorder what follows: "invoice\u202Etxt.exe" would show as "invoiceexe.txt".
        SafeCase{"RightToLeftOverride", "invoice\xe2\x80\xaetxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},
        SafeCase{"EmbeddingsAndPop", "a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xac" "d\xe2\x80\xad",
                 "a\\xe2\\x80\\xaab\\xe2\\x80\\xabc\\xe2\\x80\\xacd\\xe2\\x80\\xad"},
        SafeCase{"Isolates", "\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9",
                 "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7y\\xe2\\x81\\xa8z\\xe2\\x81\\xa9"},
        // The characters just outside the two ranges are shown: U+2027, U+202F, U+2064, U+206A.
        SafeCase{"NeighboursOfTheBidiControlsStay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa",
                 "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa"},
        SafeCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<SafeCase>& info) { return std::string(info.param.name); });

TEST(NameBytes, EveryByteStringComesBackExactlyFromTheScansText) {
  // The bytes ed b3 bf spell U+DCFF, the unit that carries a stray byte ff in the UTF-16 text.
  // Taken as an ordinary character it would come back as the single byte ff, so it has to travel
  // as three stray bytes. The NUL name passes its length, 6, or it would end after "nul".
  const std::string names[] = {
      "plain", "esc\x1b" "and\xff", "\xc3\xa9t\xc3\xa9", "\xe6\x97", "\xed\xb3\xbf", "\x80\x81\xfe",
      std::string("nul\0in", 6), "\xf0\x9f\x98\x80\xf0\x9f",
  };
  for (const std::string& name : names) {
    EXPECT_EQ(NameBytes(NameBytesToUtf16(name)), name);
  }
  // Every single byte, and every pair of bytes.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Braces choose the list of two characters; parentheses would mean a count and a fill
      // character.
      const std::string two{char(a), char(b)};
      ASSERT_EQ(NameBytes(NameBytesToUtf16(two)), two) << a << " " << b;
    }
  }
}

TEST(NameBytes, WellFormedUtf8IsUnchangedAndRecognised) {
  const std::string good = "/d/\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(NameBytesToUtf16(good), Utf8ToUtf16(good));
  EXPECT_TRUE(IsUtf8(good));
  EXPECT_FALSE(IsUtf8("a\xff"));
  // c0 af decodes to 0x2f, a slash, written in two bytes where one is enough, and UTF-8 forbids
  // such long forms.
  EXPECT_FALSE(IsUtf8("\xc0\xaf"));
  EXPECT_FALSE(IsUtf8("\xe6\x97"));
}

// 0xD800 has the bits 1101 100000 000000, which the three-byte pattern turns into ed a0 80. That
// is not valid UTF-8, so SafeText escapes each of the three bytes.
TEST(NameBytes, AWindowsNameWithALoneSurrogateKeepsItsUnitInGeneralizedForm) {
  const std::u16string lone = u"a\xd800z";
  EXPECT_EQ(NameBytes(lone), "a\xed\xa0\x80z");
  EXPECT_EQ(SafeText(lone), "a\\xed\\xa0\\x80z");
}

}  // namespace
