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

}  // namespace
