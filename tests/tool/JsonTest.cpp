// The tool's JSON text: escaping and conversion of UTF-16 and UTF-8 strings.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "tools/qvondem-host/Json.h"

namespace {

struct JsonCase {
  const char* name;
  std::u16string text;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringTest, EscapesAndConverts) {
  EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, JsonStringTest,
    ::testing::Values(JsonCase{"Plain", u"abc", "\"abc\""},
                      JsonCase{"QuoteAndBackslash", u"a\"b\\c", "\"a\\\"b\\\\c\""},
                      JsonCase{"Controls", u"\n\r\t\b\f\x01\x1f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\""},
                      JsonCase{"WindowsPath", u"C:\\scan\\x.com", "\"C:\\\\scan\\\\x.com\""},
                      JsonCase{"Accented", u"\u00e9", "\"\xC3\xA9\""},
                      JsonCase{"SurrogatePair", u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
                      JsonCase{"LoneSurrogate", std::u16string(1, char16_t(0xDC01)), "\"\xEF\xBF\xBD\""}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST(JsonString, Utf8InputThatIsNotValidBecomesReplacement) {
  EXPECT_EQ(JsonString(std::string("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
  EXPECT_EQ(HexBytes(reinterpret_cast<const uint8_t*>("\x00\xab\x10"), 3), "00ab10");
}

// Standard base64 with its padding, for every length modulo 3 and for bytes
// that use the last letters of the alphabet.
struct Base64Case {
  std::string bytes;
  std::string text;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodesWithPadding) { EXPECT_EQ(Base64(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Lengths, Base64Test,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                      Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                      Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"},
                      Base64Case{std::string("\xFF", 1), "/w=="}, Base64Case{std::string("\xFF\xFE", 2), "//4="},
                      Base64Case{std::string("\xFB\xFF\xBF", 3), "+/+/"},
                      Base64Case{std::string("\x00\x00", 2), "AAA="}));

// A name that is not UTF-8 goes into the JSON as {"bytes": base64 of its exact
// bytes}, whatever its length.
TEST(JsonNameTest, ANameThatIsNotUtf8CarriesItsBytesInBase64) {
  const char16_t kByteFF = char16_t(0xDC80 + 0x7F);  // the lone byte 0xFF
  EXPECT_EQ(JsonName(std::u16string(1, kByteFF)), "{\"bytes\":\"/w==\"}");
  EXPECT_EQ(JsonName(u"a" + std::u16string(1, kByteFF)), "{\"bytes\":\"Yf8=\"}");
  EXPECT_EQ(JsonName(u"ab" + std::u16string(1, kByteFF)), "{\"bytes\":\"YWL/\"}");
  EXPECT_EQ(JsonName(u"abc"), "\"abc\"");
}

}  // namespace
