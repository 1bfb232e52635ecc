// The run-time library's counted formatters (_snwprintf, _vsnwprintf,
// _snprintf) and user32's wsprintfA.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>

#include "platform/Win32.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Six characters and the NUL fit: a char16_t is at most FFFF, so the hex part is four
      // digits.
      char code[8];
      snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(c));
      out += code;
    }
  }
  return out;
}

// Formats into a roomy buffer through the va_list entry point.
std::u16string Wide(const WideChar* format, ...) {
  WideChar buffer[512];
  va_list args;
  va_start(args, format);
  // The count is the whole buffer, so a text of exactly 512 units comes back without a NUL. The
  // string is therefore built from the returned length and not by looking for a terminator.
  int length = _vsnwprintf(buffer, 512, format, args);
  va_end(args);
  if (length < 0) return u"<failed>";
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

// Narrow counterpart of Wide. wvsprintfA takes no buffer size; 1024 bytes is the most that Win32
// documents for its output, so the buffer must not be made smaller.
std::string Ws(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int length = wvsprintfA(buffer, format, args);
  va_end(args);
  return length < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(length));
}

// Both strings are filled in while the table is built, so each formatter call has run before the
// first comparison.
struct WideCase {
  const char* name;
  std::u16string expected;
  std::u16string actual;
};

}  // namespace

TEST(WideFormat, Conversions) {
  const WideChar tag[] = {'C', 'O', 'M', 0};
  // The emoji takes two units, a surrogate pair. The expected text is built from this same array,
  // so the case shows that units pass through unchanged.
  const WideChar accented[] = {0x00E9, 0x4E2D, 0xD83D, 0xDE00, 0};  // é, 中, 😀
  // Typed variables, so that a null pointer of the right type and size goes through the variadic
  // call.
  const WideChar* noText = nullptr;
  const char* noNarrow = nullptr;
  // Arrays without a terminator: the precision alone bounds what is read.
  const char unterminated[3] = {'a', 'b', 'c'};
  const WideChar unterminatedWide[2] = {'x', 'y'};
  // Some rows need working out. %hd and %hu receive 0xFFFF as an int and keep 16 bits, giving -1
  // and 65535. %ld, %lu and %lx use 32 bits, so -7 is also 4294967289 and fffffff9. A star width
  // of -5 means left-justified in 5. %.0d of 0 prints no digits. %06.3d gives 000042, where
  // standard C would ignore the zero flag and pad with blanks.
  WideCase cases[] = {
      {"plain", u"plain", Wide(QV_W("plain"))},
      {"percent", u"100%", Wide(QV_W("100%%"))},
      {"wide %ls", u"[COM]", Wide(QV_W("[%ls]"), tag)},
      {"wide %s", u"[COM]", Wide(QV_W("[%s]"), tag)},
      {"wide non-ASCII", std::u16string(reinterpret_cast<const char16_t*>(accented)), Wide(QV_W("%ls"), accented)},
      {"narrow %hs", u"file.c", Wide(QV_W("%hs"), "file.c")},
      {"narrow %S", u"file.c", Wide(QV_W("%S"), "file.c")},
      {"null wide", u"(null)", Wide(QV_W("%ls"), noText)},
      {"null narrow", u"(null)", Wide(QV_W("%hs"), noNarrow)},
      {"string width", u"  COM|COM  ", Wide(QV_W("%5ls|%-5ls"), tag, tag)},
      {"string precision", u"CO|fi", Wide(QV_W("%.2ls|%.2hs"), tag, "file")},
      {"precision bounds the read", u"abc|xy", Wide(QV_W("%.3hs|%.2ls"), unterminated, unterminatedWide)},
      {"star width and precision", u"   CO", Wide(QV_W("%*.*ls"), 5, 2, tag)},
      {"negative star width", u"CO   |", Wide(QV_W("%*.2ls|"), -5, tag)},
      {"char", u"x-y", Wide(QV_W("%c-%lc"), 'x', 'y')},
      {"narrow char", u"z", Wide(QV_W("%hc"), 'z')},
      {"decimal", u"-42 42 +42  42", Wide(QV_W("%d %i %+d % d"), -42, 42, 42, 42)},
      {"int limits", u"-2147483648 2147483647", Wide(QV_W("%d %d"), INT32_MIN, INT32_MAX)},
      {"unsigned", u"4294967295", Wide(QV_W("%u"), 0xFFFFFFFFu)},
      {"hex", u"ff FF 0xff 0XFF 0", Wide(QV_W("%x %X %#x %#X %#x"), 255, 255, 255, 255, 0)},
      {"octal", u"17 017 0", Wide(QV_W("%o %#o %#o"), 15, 15, 0)},
      {"zero padding", u"00042 -0042 0x00ff", Wide(QV_W("%05d %05d %#06x"), 42, -42, 255)},
      {"left justify wins over zero", u"42   |", Wide(QV_W("%-05d|"), 42)},
      {"precision on integers", u"00042 |   007| ", Wide(QV_W("%.5d |%6.3d| %.0d"), 42, 7, 0)},
      {"zero flag with a precision pads to the width", u"000042", Wide(QV_W("%06.3d"), 42)},
      {"short", u"-1 65535", Wide(QV_W("%hd %hu"), 0xFFFF, 0xFFFF)},
      {"long is 32 bits", u"-7 4294967289 fffffff9", Wide(QV_W("%ld %lu %lx"), -7, -7, -7)},
      {"64-bit ll", u"-9223372036854775807 18446744073709551615",
       Wide(QV_W("%lld %llu"), -9223372036854775807LL, 18446744073709551615ULL)},
      {"64-bit I64", u"1099511627776 10000000000", Wide(QV_W("%I64d %I64x"), 1099511627776LL, 1099511627776ULL)},
      {"pointer-sized", u"456", Wide(QV_W("%Iu"), static_cast<size_t>(456))},
      {"pointer", sizeof(void*) == 8 ? u"00000000DEADBEEF" : u"DEADBEEF",
       Wide(QV_W("%p"), reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF)))},
      {"trace line", u"Exception \"Memory\". Module \"O:\\x\". Line 272\n",
       Wide(QV_W("Exception \"%ls\". Module \"%hs\". Line %d\n"), QV_W("Memory"), "O:\\x", 272)},
      {"trailing percent", u"abc", Wide(QV_W("abc%"))},
  };
  // Comparing the narrowed texts makes gtest print them legibly; a failed row does not stop the
  // later ones.
  for (const WideCase& c : cases) {
    EXPECT_EQ(Narrow(c.expected), Narrow(c.actual)) << c.name;
  }
}

// "hello" has five units, so the counts sit around that edge: 6 holds text and NUL, 5 holds just
// the text and still returns 5, 4 cuts the text and returns -1.
TEST(WideFormat, CountRules) {
  // The count written when it fits; -1 when the text without its NUL does not;
  // the NUL only when there is room for it.
  struct Case {
    size_t count;
    int result;
    const char16_t* content;  // the first `count` units, then the sentinels
    bool nul;
  } cases[] = {
      {10, 5, u"hello", true},
      {6, 5, u"hello", true},
      {5, 5, u"hello", false},
      {4, -1, u"hell", false},
      {1, -1, u"h", false},
      {0, -1, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count));
    WideChar buffer[16];
    // The fill character does not occur in "hello", so a unit that was written can be told from
    // one that was not.
    for (WideChar& unit : buffer) unit = '#';
    int result = _snwprintf(buffer, c.count, QV_W("%ls"), QV_W("hello"));
    EXPECT_EQ(c.result, result);
    std::u16string content = std::u16string(c.content);
    for (size_t i = 0; i < content.size(); ++i) EXPECT_EQ(content[i], buffer[i]) << i;
    // First index that must still hold a sentinel, once the NUL is skipped. With count 10 the text
    // fills 0 to 4, the NUL is at 5, and 6 to 15 are checked; with count 0 the check starts at 0.
    size_t after = content.size();
    if (c.nul) {
      EXPECT_EQ(0, buffer[after]);
      ++after;
    }
    for (size_t i = after; i < 16; ++i) EXPECT_EQ('#', buffer[i]) << "written past the text at " << i;
  }
}

// The same three outcomes at a count of 4096: one unit too long, an exact fit without NUL, and one
// unit shorter, which leaves index 4095 for the NUL.
TEST(WideFormat, LongTextAtTheBufferSize) {
  struct Case {
    size_t length;
    int result;
    bool nul;
  } cases[] = {{4097, -1, false}, {4096, 4096, false}, {4095, 4095, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::u16string text(c.length, u'x');
    // One unit more than the count passed below, so index 4096 is a guard that no case may change.
    WideChar buffer[4097];
    buffer[4095] = '#';
    buffer[4096] = '#';
    EXPECT_EQ(c.result, _snwprintf(buffer, 4096, QV_W("%ls"), reinterpret_cast<const WideChar*>(text.c_str())));
    EXPECT_EQ(c.nul ? 0 : 'x', buffer[4095]);
    EXPECT_EQ('#', buffer[4096]);
  }
}

TEST(NarrowFormat, CountedNarrowFollowsTheSameRules) {
  char buffer[8];
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(-1, _snprintf(buffer, 4, "%s", "hello"));
  // All eight bytes are compared because the cut text has no NUL, which rules out a string
  // comparison.
  EXPECT_EQ(0, memcmp(buffer, "hell####", 8));
  memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(5, _snprintf(buffer, 5, "%d", 12345));
  EXPECT_EQ(0, memcmp(buffer, "12345###", 8));
  // The buffer is not refilled here and still holds "12345###", so the comparison passes only if
  // this call writes its own NUL after "abc".
  EXPECT_EQ(3, _snprintf(buffer, 8, "%s", "abc"));
  EXPECT_STREQ("abc", buffer);
}

// The expected texts pin the details: %x of 0x101 gives 101 without a prefix, %04X pads with
// zeros, %4x with blanks on the left and %-4X with blanks on the right.
TEST(Wsprintf, Conversions) {
  struct Case {
    const char* name;
    std::string expected;
    std::string actual;
  } cases[] = {
      {"key path", "Software\\QuenvarLab\\Components\\101",
       Ws("%s\\%x", "Software\\QuenvarLab\\Components", 0x101)},
      {"decimal", "-5 7 4294967295", Ws("%d %u %u", -5, 7, 0xFFFFFFFFu)},
      {"long", "-5 12 ff", Ws("%ld %lu %lx", -5L, 12UL, 0xFFUL)},
      {"hex upper and padding", "00AB|  1f|1F  ", Ws("%04X|%4x|%-4X", 0xAB, 0x1F, 0x1F)},
      {"char and percent", "c%", Ws("%c%%", 'c')},
      {"alternate hex", "0x1f", Ws("%#x", 0x1F)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual) << c.name;
}
