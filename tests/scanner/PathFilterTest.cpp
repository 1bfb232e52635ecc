// The path filters: what an expression finds in a path, and what it refuses.
#include <string>

#include <gtest/gtest.h>

#include "scanner/PathFilter.h"

namespace {

// `expression` only points at its text, which the string literals below keep alive. `path` owns
// its text because some cases build it at run time.
struct FindCase {
  const char* expression;
  std::string path;
  bool finds;
};

std::string Deep(int levels, const std::string& last) {
  std::string path;
  for (int i = 0; i < levels; ++i) path += "/d" + std::to_string(i);
  return path + "/" + last;
}

class PathFilterFinds : public ::testing::TestWithParam<FindCase> {};

TEST_P(PathFilterFinds, SearchesAnywhereInThePath) {
  const FindCase& c = GetParam();
  std::string error;
  std::unique_ptr<PathFilter> filter = PathFilter::Make(c.expression, error);
  // Has to be an ASSERT: a refused expression leaves `filter` null, and the next line dereferences
  // it.
  ASSERT_TRUE(filter) << c.expression << ": " << error;
  EXPECT_EQ(filter->Finds(c.path), c.finds) << c.expression << " in " << c.path;
}

// Unanchored text may match anywhere, so "tmp" is found in "/var/tmp/x", while "^/tmp/" is not
// because the path starts with "/var". Likewise "[.]log$" needs the path to end in ".log", which
// "x.log.1" does not.
INSTANTIATE_TEST_SUITE_P(Cases, PathFilterFinds,
                         ::testing::Values(FindCase{"[.]log$", "/var/app/x.log", true},
                                           FindCase{"[.]log$", "/var/app/x.log.1", false},
                                           FindCase{"/node_modules$", "/src/node_modules", true},
                                           FindCase{"^/tmp/", "/var/tmp/x", false},
                                           FindCase{"tmp", "/var/tmp/x", true},
                                           FindCase{"\\.txt$", "/a/b.txt", true},
                                           FindCase{"é", "/docs/café", true}));

// A flag of RE2's syntax, and expressions on which a backtracking matcher
// takes time doubling with each level or letter (minutes at this depth).
INSTANTIATE_TEST_SUITE_P(Linear, PathFilterFinds,
                         ::testing::Values(FindCase{"(?i)readme", "/a/README.md", true},
                                           FindCase{"(.*/)*[.]git$", Deep(24, ".git"), true},
                                           FindCase{"(.*/)*[.]git$", Deep(24, "x.gitx"), false},
                                           FindCase{"(a|aa)+$", std::string(64, 'a') + "b", false}));

TEST(PathFilterTest, AnExpressionThatDoesNotCompileIsRefusedWithItsReason) {
  for (const char* bad : {"[a-", "(x", "a{2,1}", "*x"}) {
    // Declared inside the loop so that each expression must supply its own reason; a message left
    // by the one before would satisfy the second check.
    std::string error;
    EXPECT_FALSE(PathFilter::Make(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
