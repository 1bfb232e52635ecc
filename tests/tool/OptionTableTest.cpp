// The spellings the command line takes (clamscan's: short switches together,
// values after "=" or as the next argument, switches with =yes/no), the
// messages for the ones it refuses, and the README's option list made from
// the same rows as the parser.
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanSettings.h"
#include "tools/qvondem-host/CommandLine.h"

namespace {

TEST(OptionSpellings, EachFormGivesTheSameOptions) {
  struct Case {
    std::vector<std::string> args;
    bool infected, recurse, allMatch;
    std::string database, log;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{"-i", "-r", "p"}, true, true, false, "", "", {"p"}},
      {{"-ri", "p"}, true, true, false, "", "", {"p"}},
      {{"--no-recurse", "-irz", "p"}, true, true, true, "", "", {"p"}},
      {{"-izd", "db", "p"}, true, true, true, "db", "", {"p"}},
      {{"-ddb", "-lout.log", "p"}, false, true, false, "db", "out.log", {"p"}},
      {{"--database=db", "--log", "out.log", "p"}, false, true, false, "db", "out.log", {"p"}},
      {{"--infected=yes", "--allmatch=no", "p"}, true, true, false, "", "", {"p"}},
      {{"-i", "--infected=no", "--all-match", "p"}, false, true, true, "", "", {"p"}},
      {{"--recursive=no", "p"}, false, false, false, "", "", {"p"}},
      {{"--no-recurse", "--recursive", "p"}, false, true, false, "", "", {"p"}},
      // A lone "-" is a PATH, and so is everything after "--".
      {{"-", "--", "-i", "--x"}, false, true, false, "", "", {"-", "-i", "--x"}},
      // A value may be a lone "-" or a negative number, never another option.
      {{"--log", "-", "p"}, false, true, false, "", "-", {"p"}},
  };
  for (const Case& c : cases) {
    ScanOptions o;
    std::string error;
    ASSERT_TRUE(ParseScanOptions(c.args, o, error)) << c.args[0] << ": " << error;
    EXPECT_EQ(o.infectedOnly, c.infected) << c.args[0];
    EXPECT_EQ(o.recurse, c.recurse) << c.args[0];
    EXPECT_EQ(o.allMatch, c.allMatch) << c.args[0];
    EXPECT_EQ(o.databases, c.database.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.database})
        << c.args[0];
    EXPECT_EQ(o.logFile, c.log) << c.args[0];
    EXPECT_EQ(o.paths, c.paths) << c.args[0];
  }
}

// Each refusal is one line naming the option, the value and what it takes.
TEST(OptionSpellings, RefusalsNameTheOptionTheValueAndWhatIsAllowed) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-i=yes", "p"}, "option -i takes no value: -i=yes (write --infected=yes)"},
      {{"-ri=no", "p"}, "option -i takes no value: -ri=no (write --infected=no)"},
      {{"-l=out.log", "p"}, "option -l takes its value as the next argument: -l=out.log (write -l out.log or --log=out.log)"},
      {{"-iQ", "p"}, "unknown option -Q (in -iQ)"},
      {{"--frobnicate=3", "p"}, "unknown option --frobnicate"},
      {{"--alert-encrypted=maybe", "p"}, "option --alert-encrypted: expected yes or no, not maybe"},
      {{"-z", "--allmatch=2", "p"}, "option --allmatch: expected yes or no, not 2"},
      {{"--threads", "-1", "p"}, "option --threads: expected 1 to 256, not -1"},
      {{"--threads=8x", "p"}, "option --threads: expected 1 to 256, not 8x"},
      {{"--object-delay-ms", "soon", "p"}, "option --object-delay-ms: expected a whole number, 0 or more, not soon"},
      {{"--stop-after-objects", "4294967296", "p"},
       "option --stop-after-objects: expected a whole number, 0 or more, not 4294967296"},
      {{"--report", "--quiet", "p"}, "option --report needs a value"},
      {{"p", "-d"}, "option --database needs a value"},
      {{"--cross-fs=", "p"}, "option --cross-fs needs a value"},
  };
  for (const auto& c : cases) {
    ScanOptions o;
    std::string error;
    EXPECT_FALSE(ParseScanOptions(c.args, o, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// --help and --version answer alone: the values beside them are not checked,
// an unknown option still is.
TEST(OptionSpellings, HelpAnswersAlone) {
  ScanOptions o;
  std::string error;
  ASSERT_TRUE(ParseScanOptions({"--threads", "0", "--help"}, o, error)) << error;
  EXPECT_TRUE(o.help);
  EXPECT_FALSE(ParseScanOptions({"--help", "--frobnicate"}, o, error));
  EXPECT_EQ(error, "unknown option --frobnicate");
  ReportOptions r;
  ASSERT_TRUE(ParseReportOptions({"-h"}, r, error)) << error;
  EXPECT_TRUE(r.help);
}

TEST(OptionHelp, EveryOptionIsShownOnceWithItsValue) {
  const std::string help = UsageText();
  for (const char* line : {"  -l, --log FILE ", "  --answer skip|delete|quarantine\n", "  -z, --all-match, --allmatch\n",
                           "  --cross-fs yes|no ", "  --before-action COMMAND ", "\ntest options "}) {
    const size_t at = help.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(help.find(line, at + 1), std::string::npos) << line;
  }
  EXPECT_EQ(ReportUsageText().find("--answer"), std::string::npos);
  EXPECT_NE(ReportUsageText().find("  --csv "), std::string::npos);
}

// A PATH is named as given, without separators at its end, as clamscan names it.
TEST(PathAsGiven, KeepsThePathButNotItsEndingSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"tree", "tree"},         {"tree/", "tree"},           {"tree//", "tree"},
      {"./tree", "./tree"},     {"../pt/tree/", "../pt/tree"}, {"tree/./", "tree/."},
      {"/", "/"},               {"/data/", "/data"},          {"-", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathAsGiven(c.first), c.second) << c.first;
}

#ifdef QV_TOOL_README
// The README's option lists are the tables the rows make. With
// QV_UPDATE_README=1 in the environment the test writes them into the README.
TEST(OptionReadme, TheListsAreMadeFromTheRows) {
  std::ifstream in(QV_TOOL_README, std::ios::binary);
  ASSERT_TRUE(in) << QV_TOOL_README;
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  const std::string original = readme;
  for (const char* block : {"scan", "test", "report"}) {
    const std::string begin = std::string("<!-- option list \"") + block + "\" -->\n";
    const std::string end = std::string("<!-- end of option list \"") + block + "\" -->\n";
    const size_t from = readme.find(begin);
    ASSERT_NE(from, std::string::npos) << begin;
    const size_t to = readme.find(end, from);
    ASSERT_NE(to, std::string::npos) << end;
    readme.replace(from + begin.size(), to - from - begin.size(), ReadmeOptionTable(block));
  }
  const char* update = getenv("QV_UPDATE_README");
  if (update != nullptr && std::string(update) == "1" && readme != original) {
    std::ofstream(QV_TOOL_README, std::ios::binary) << readme;
    return;
  }
  EXPECT_EQ(readme, original) << "the README's option lists differ from the rows; run this test "
                                 "with QV_UPDATE_README=1 to write them";
}
#endif

}  // namespace
