// LinearMatcher: what it finds (beside RE2 where the build has it), what it
// refuses and why, and that written-out repetitions stay bounded.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/LinearMatcher.h"

#ifndef _WIN32
#include <re2/re2.h>
#endif

namespace {

// Runs a table of expressions, texts and expected answers through LinearMatcher::Compile and
// Finds, then crosses the same table with itself against RE2 and adds expressions drawn by a
// generator. A refusal shows as a null pointer from Compile, with the reason left in the error
// string. The comparisons with RE2 are built only off Windows; elsewhere the expected answers, the
// named refusals and the two bounds are still checked. The tests share nothing but the constant
// table, so they can run in any order.
struct Case {
  // Points to a string literal, so the copies gtest makes of a case stay valid; text owns its
  // characters because some rows build theirs at run time.
  const char* expression;
  std::string text;
  bool finds;
};

std::string Deep(int levels, const std::string& last) {
  std::string path;
  for (int i = 0; i < levels; ++i) path += "/d" + std::to_string(i);
  return path + "/" + last;
}

// Each expression here must compile in both LinearMatcher and RE2, since the tests below assert
// it; one that is to be refused belongs in the refusal tests. A new row also adds its text to
// those tried with every other expression.
const std::vector<Case>& Cases() {
  // Rows expect a search, not a whole match: "(a*)*$" finds in 64 a's and a "b" because the empty
  // match at the end is enough. The literal "a\xFF" "b" is split since b is a hex digit and would
  // otherwise be read into the escape.
  static const std::vector<Case> cases = {
      {"abc", "xxabcxx", true},
      {"abc", "xxabxcx", false},
      {"", "", true},
      {"", "anything", true},
      {"^$", "", true},
      {"^$", "a", false},
      {"^/tmp/", "/tmp/x", true},
      {"^/tmp/", "/var/tmp/x", false},
      {"[.]log$", "/var/x.log", true},
      {"[.]log$", "/var/x.log.1", false},
      {"\\.txt$", "/a/b.txt", true},
      {"\\.txt$", "/a/bxtxt", false},
      {"\\Atmp\\z", "tmp", true},
      {"\\Atmp\\z", "tmp/", false},
      {"a.c", "abc", true},
      {"a.c", "a\nc", false},
      {"(?s)a.c", "a\nc", true},
      {"a[^x]c", "a\nc", true},
      {"^.{4}$", "caf\xC3\xA9", true},  // four characters, five bytes
      {"^.{5}$", "caf\xC3\xA9", false},
      {"\xC3\xA9", "/docs/caf\xC3\xA9", true},
      {"[\xC3\xA0-\xC3\xBF]$", "caf\xC3\xA9", true},
      {"^a.b$", "a\xFF" "b", false},  // a byte outside UTF-8 is no character
      {"x.b", "a\xFF" "xyb", true},  // and is stepped over
      {"a.*b", "a\xFF" "b", false},
      {"[a-c]+$", "zzabcab", true},
      {"^[a-c]+$", "zzabcab", false},
      {"[^a-c]", "abcabc", false},
      {"[^a-c]", "abcdabc", true},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[[:digit:]]+x", "ab12x", true},
      {"[[:^alpha:]]", "abc", false},
      {"[[:upper:][:digit:]]", "abc9", true},
      {"\\d\\d", "a1b2", false},
      {"\\d\\d", "a12", true},
      {"\\D", "123", false},
      {"\\w+\\s\\w+", "hello world", true},
      {"\\W", "abc_19", false},
      {"\\S", " \t\n", false},
      {"[\\d_]+$", "x_1_", true},
      {"[^\\d]", "123", false},
      {"\\x41\\x{42}", "xABx", true},
      {"\\t", "a\tb", true},
      {"a|b|c", "xxc", true},
      {"a|b|c", "xyz", false},
      {"^(a|bc)+$", "abcbca", true},
      {"^(a|bc)+$", "abcbc b", false},
      {"^(?:ab)*$", "ababab", true},
      {"^(?:ab)*$", "ababa", false},
      {"^(?P<name>ab)?c$", "abc", true},
      {"^a{3}$", "aaa", true},
      {"^a{3}$", "aaaa", false},
      {"^a{2,}$", "a", false},
      {"^a{2,}$", "aaaaa", true},
      {"^a{2,3}$", "aaa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{0}b$", "b", true},
      {"^(ab){1,2}$", "abab", true},
      {"a{,2}", "a{,2}", true},  // not a repetition: the braces are literal
      {"a{", "a{", true},
      {"x{2}y", "xxy", true},
      {"^a*?b+?c??$", "aabbc", true},
      {"(a*)*b", "aaaa", false},
      {"(a|)+$", "aaa", true},
      {"()", "x", true},
      {"(?i)readme", "/a/README.md", true},
      {"(?i)README", "/a/readme.md", true},
      {"(?i)[a-c]x", "BX", true},
      {"(?i)[^a]", "A", false},
      {"(?i)k", "\xE2\x84\xAA", true},  // U+212A folds to k
      {"a(?i)b", "aB", true},
      {"a(?i)b", "AB", false},
      {"(?i:a)b", "Ab", true},
      {"(?i:a)b", "AB", false},
      {"(?i)a(?-i)b", "Ab", true},
      {"(?i)a(?-i)b", "AB", false},
      {"(x(?i)a)a", "xAa", true},
      {"(x(?i)a)a", "xAA", false},
      {"(.*/)*[.]git$", Deep(24, ".git"), true},
      {"(.*/)*[.]git$", Deep(24, "x.gitx"), false},
      {"(a|aa)+$", std::string(64, 'a') + "b", false},
      {"(a*)*$", std::string(64, 'a') + "b", true},
      {"^(a+)+$", std::string(40, 'a') + "!", false},
      {"^(\\w+\\s?)*$", std::string(40, 'a') + "!", false},
  };
  return cases;
}

class LinearMatcherFinds : public ::testing::TestWithParam<Case> {};

TEST_P(LinearMatcherFinds, AsExpected) {
  const Case& c = GetParam();
  std::string error;
  std::unique_ptr<LinearMatcher> matcher = LinearMatcher::Compile(c.expression, error);
  // Stops here on a refusal, as the next line dereferences the matcher.
  ASSERT_TRUE(matcher) << c.expression << ": " << error;
  EXPECT_EQ(matcher->Finds(c.text), c.finds) << c.expression << " in " << c.text;
}

// Without a name generator the instances are numbered by row, so a row inserted in the middle
// shifts the test names after it.
INSTANTIATE_TEST_SUITE_P(Table, LinearMatcherFinds, ::testing::ValuesIn(Cases()));

#ifndef _WIN32
// Every expression of the table against every text of the table: the same
// answer as RE2's search.
TEST(LinearMatcherTest, FindsWhatRe2FindsOnEveryPairOfTheTable) {
  RE2::Options options;
  options.set_log_errors(false);
  std::vector<std::string> texts;
  for (const Case& c : Cases()) texts.push_back(c.text);
  // Texts no row has to expect an answer for, among them U+017F, which case folding ties to s, and
  // a lone byte that is not UTF-8.
  texts.insert(texts.end(), {"", "\n", "A", "Z", "_", "k", "K", "s", "\xC5\xBF", "\xFF", "/a/.git/x"});
  int compared = 0;
  for (const Case& c : Cases()) {
    RE2 reference(c.expression, options);
    // PartialMatch with an expression RE2 refused just returns false, which could pass for
    // agreement.
    ASSERT_TRUE(reference.ok()) << c.expression << ": " << reference.error();
    std::string error;
    std::unique_ptr<LinearMatcher> matcher = LinearMatcher::Compile(c.expression, error);
    ASSERT_TRUE(matcher) << c.expression << ": " << error;
    for (const std::string& text : texts) {
      EXPECT_EQ(matcher->Finds(text), RE2::PartialMatch(text, reference)) << c.expression << " in " << text;
      ++compared;
    }
  }
  // Guards against loops that compare next to nothing: 88 rows against 88 + 11 texts make 8712
  // pairs.
  EXPECT_GT(compared, 1000);
}

// Expressions and texts made from small pieces by a fixed-seed generator:
// where both compile, both find the same; LinearMatcher accepts nothing RE2
// refuses, and refuses what RE2 accepts only for what it names as not
// supported. (Inline flags are left out of the pieces: RE2 reads `a|(?i)A`
// as finding no "A", where the flag's own meaning says it does.)
TEST(LinearMatcherTest, AgreesWithRe2OnGeneratedExpressions) {
  // Pieces are fragments, so joining them gives broken expressions as well as good ones: "(?:",
  // "a", ")" compiles, while "(?:", "a" lacks its end.
  const char* pieces[] = {"a", "b", "/", ".", "*", "+", "?", "|", "(", ")", "[", "]", "^", "$", "{2}", "{1,}",
                          "{0,2}", "{", "}", "-", "a-z", "\\d", "\\W", "\\S", "\\.", "(?:", "[^", "\\-", "\\]",
                          "[:digit:]", "[:^alpha:]", "x", "A", "\\n", "\xC3\xA9", "\\x{e9}", "??", "+?", "\\A",
                          "\\z", "(?i:", "(?s:", "\n"};
  // Each entry is whole UTF-8, so generated texts hold no stray bytes; those are left to the
  // table.
  const char* letters[] = {"a", "b", "/", ".", "A", "B", "1", "x", " ", "\n", "\xC3\xA9", "_", "-", "{", "}"};
  RE2::Options options;
  options.set_log_errors(false);
  // Every draw depends on the ones before it, so a new piece, letter or call to next changes all
  // the cases that follow.
  std::uint32_t seed = 20270101;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly (the lowest just alternates), hence the
    // shift. The result is 0 to below - 1, and below must not be 0.
    return (seed >> 8) % below;
  };
  int both = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string expression;
    // One to seven pieces; the count is drawn once, before the pieces.
    for (std::uint32_t k = 1 + next(7); k > 0; --k) expression += pieces[next(sizeof pieces / sizeof *pieces)];
    RE2 reference(expression, options);
    std::string error;
    std::unique_ptr<LinearMatcher> matcher = LinearMatcher::Compile(expression, error);
    if (!reference.ok()) {
      EXPECT_FALSE(matcher) << expression << " (RE2: " << reference.error() << ")";
      continue;
    }
    if (!matcher) {
      // RE2 accepted this one, so the refusal has to be for a feature left out; a plain syntax
      // error reported here would be a wrong one.
      EXPECT_NE(error.find("not supported"), std::string::npos) << expression << ": " << error;
      continue;
    }
    ++both;
    for (int t = 0; t < 10; ++t) {
      std::string text;
      // Zero to nine letters, so the empty text is tried too.
      for (std::uint32_t k = next(10); k > 0; --k) text += letters[next(sizeof letters / sizeof *letters)];
      EXPECT_EQ(matcher->Finds(text), RE2::PartialMatch(text, reference)) << expression << " in " << text;
    }
  }
  // Fails if the generator drifts towards expressions that are nearly all refused, which would
  // leave Finds hardly compared.
  EXPECT_GT(both, 5000);
}

// What RE2 refuses, LinearMatcher refuses too.
TEST(LinearMatcherTest, RefusesWhatRe2Refuses) {
  RE2::Options options;
  options.set_log_errors(false);
  // "[]" is refused because a bracket right after the opening one is a member, leaving the class
  // unclosed; the table's "[]a]" is the closed form. "a{1001}" is one past the largest count.
  for (const char* bad : {"[a-", "(x", "x)", "a{2,1}", "*x", "+", "a**", "a{1001}", "[z-a]", "\\", "a\\",
                          "(?=x)", "(?<!x)", "\\1", "[[:foo:]]", "\\xZZ", "\\x{110000}", "(?P<>x)", "a{2}{3}",
                          "\\Z", "\\i", "[]", "(?i", "\xFF"}) {
    RE2 reference(bad, options);
    // Checks the list itself, so an entry that RE2 comes to accept shows up here.
    EXPECT_FALSE(reference.ok()) << bad;
    std::string error;
    EXPECT_FALSE(LinearMatcher::Compile(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}
#endif

// What RE2 knows and this matcher does not: refused with what it is.
TEST(LinearMatcherTest, RefusesWhatItDoesNotSupportNamingIt) {
  const struct {
    const char* expression;
    // Looked for as a part of the error, so the message may say more around it.
    const char* reason;
  } cases[] = {
      {"\\bgit\\b", "\\b (word boundary) is not supported"},
      {"\\pL", "\\p (Unicode character classes) is not supported"},
      {"\\p{Greek}", "\\p (Unicode character classes) is not supported"},
      {"\\Q.*\\E", "\\Q...\\E (quoted text) is not supported"},
      {"(?m)^x$", "the flag (?m) is not supported"},
      {"(?U)a+", "the flag (?U) is not supported"},
      {"\\C", "\\C (any byte) is not supported"},
      {"\\01", "\\0 (back-references and octal escapes) is not supported"},
      {"(?i)caf\xC3\xA9", "case-insensitive matching ((?i)) of characters outside ASCII is not supported"},
      {"(?i)[a-\xC3\xA9]", "case-insensitive matching ((?i)) of characters outside ASCII is not supported"},
      {"(x{100}){100}", "the expression is too large"},
      {"((a{1000}){1000}){1000}", "the expression is too large"},
  };
  // In the last two rows each count is within the bound and only the product is too large: 100 *
  // 100 is 10,000 copies, and 1000 cubed is a billion, too many to write out before checking the
  // size.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(LinearMatcher::Compile(c.expression, error)) << c.expression;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.expression << ": " << error;
  }
}

// Repetitions written out up to the bound still compile, and match.
TEST(LinearMatcherTest, ARepetitionUpToTheBoundCompiles) {
  std::string error;
  // The anchors make the count exact, so 999 digits must fail.
  std::unique_ptr<LinearMatcher> matcher = LinearMatcher::Compile("^[0-9]{1000}$", error);
  ASSERT_TRUE(matcher) << error;
  EXPECT_TRUE(matcher->Finds(std::string(1000, '7')));
  EXPECT_FALSE(matcher->Finds(std::string(999, '7')));
}

// Groups nested past the bound are refused, not recursed into without end.
TEST(LinearMatcherTest, NestingPastTheBoundIsRefused) {
  std::string error;
  EXPECT_TRUE(LinearMatcher::Compile(std::string(200, '(') + "a" + std::string(200, ')'), error)) << error;
  // The same error string is reused, so the check below reads the reason left by this call.
  EXPECT_FALSE(LinearMatcher::Compile(std::string(5000, '(') + "a" + std::string(5000, ')'), error));
  EXPECT_NE(error.find("groups nested more than 200 deep are not supported"), std::string::npos) << error;
}

}  // namespace
