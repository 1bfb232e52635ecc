// Conversions between the ANSI code page and UTF-16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Win32.h"

namespace {

// Checks MultiByteToWideChar and WideCharToMultiByte with UTF-8: round trips, lengths, short
// buffers, malformed text and bad arguments. The two helpers make the usual pair of calls, one
// without a buffer to learn the size and one to convert, and return the text without its
// terminator. A failed size call becomes the text "<failed>", which then shows up in the caller's
// comparison. Checks of error codes call the functions directly and clear the last error
// beforehand, so an old code cannot pass for a new one.
std::u16string ToUtf16(UINT codePage, DWORD flags, const std::string& text) {
  int needed = MultiByteToWideChar(codePage, flags, text.c_str(), -1, nullptr, 0);
  if (needed <= 0) return u"<failed>";
  std::vector<WideChar> buffer(static_cast<size_t>(needed));
  int written = MultiByteToWideChar(codePage, flags, text.c_str(), -1, buffer.data(), needed);
  EXPECT_EQ(needed, written);
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<size_t>(written) - 1);
}

// The mirror of ToUtf16. An empty text still needs 1 byte for its terminator, so a size of 0 means
// failure and not emptiness.
std::string ToNarrow(UINT codePage, DWORD flags, const std::u16string& text) {
  const WideChar* source = reinterpret_cast<const WideChar*>(text.c_str());
  int needed = WideCharToMultiByte(codePage, flags, source, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return "<failed>";
  std::vector<char> buffer(static_cast<size_t>(needed));
  int written = WideCharToMultiByte(codePage, flags, source, -1, buffer.data(), needed, nullptr, nullptr);
  EXPECT_EQ(needed, written);
  return std::string(buffer.data(), static_cast<size_t>(written) - 1);
}

}  // namespace

TEST(CodePage, Utf8RoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ASCII", "C:\\Logs\\trace.log", u"C:\\Logs\\trace.log"},
      {"two bytes", "caf\xC3\xA9", u"caf\u00e9"},
      {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4e2d\u6587"},
      {"four bytes (surrogate pair)", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ToUtf16(CP_UTF8, 0, c.utf8) == c.utf16);
    EXPECT_EQ(c.utf8, ToNarrow(CP_UTF8, 0, c.utf16));
  }
}

TEST(CodePage, LengthsCountTheTerminatorOnlyWhenAsked) {
  const char* text = "ab\xC3\xA9";  // 4 bytes, 3 UTF-16 units
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0));
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, text, 4, nullptr, 0));
  WideChar out[8];
  // The fill marks untouched units, so a terminator written without being asked for would replace
  // the mark in out[3].
  for (WideChar& unit : out) unit = '#';
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, text, 4, out, 8));
  EXPECT_EQ('#', out[3]) << "no terminator was asked for";
  const WideChar wide[] = {'a', 0x20AC, 0};  // a€
  // The letter takes 1 byte and the euro sign 3, which makes 4, or 5 with the terminator.
  EXPECT_EQ(5, WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(4, WideCharToMultiByte(CP_UTF8, 0, wide, 2, nullptr, 0, nullptr, nullptr));
}

TEST(CodePage, TooSmallBufferFailsWithoutOverrun) {
  WideChar out[4];
  for (WideChar& unit : out) unit = '#';
  SetLastError(0);
  // The text needs 6 units with its terminator but only 3 are offered; out[3] lies just past the
  // offered space and must keep its mark.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "hello", -1, out, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ('#', out[3]);
  char narrow[4] = {'#', '#', '#', '#'};
  const WideChar wide[] = {0x20AC, 0x20AC, 0};  // 6 bytes and a terminator
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 3, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ('#', narrow[3]);
}

TEST(CodePage, IllFormedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad lead byte", "a\xFF" "b"},
      {"truncated sequence", "a\xE4\xB8"},
      {"overlong", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.c_str(), -1, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    // Without the flag each bad sequence becomes U+FFFD and the rest survives.
    std::u16string converted = ToUtf16(CP_UTF8, 0, c.bytes);
    // The number of replacement characters is left open here; the check after the loop pins it to
    // one for a single bad byte.
    EXPECT_NE(std::u16string::npos, converted.find(u'\uFFFD'));
  }
  EXPECT_TRUE(ToUtf16(CP_UTF8, 0, "a\xFF" "b") == u"a\uFFFDb");
  const WideChar lone[] = {'x', 0xD800, 'y', 0};
  // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8, and both
  // neighbours survive.
  EXPECT_EQ("x\xEF\xBF\xBDy", ToNarrow(CP_UTF8, 0, reinterpret_cast<const char16_t*>(lone)));
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
}

TEST(CodePage, BadArguments) {
  WideChar out[4];
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, out, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  SetLastError(0);
  // A length of 0 is an error and not an empty text, unlike -1 with an empty string.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "a", 0, out, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
