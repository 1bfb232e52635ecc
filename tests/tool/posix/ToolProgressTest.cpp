// The progress line as a user sees it: the real tool in a pseudo-terminal of
// 60 and of 200 columns. Each redraw replaces the last one in place, never
// takes the terminal's width, and once the counting walk knows the total it
// shows the percentage. Without a terminal there is no progress line at all.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tool/ToolEvents.h"
#include "tests/tool/posix/PtyRun.h"
#include "tools/qvondem-host/Progress.h"

namespace {

const char kRedraw[] = "\r\033[K";

// The progress lines drawn: what follows each "\r\033[K" up to the next
// control, when no line end follows it (a line end makes it an ordinary line).
std::vector<std::string> ProgressDraws(const std::string& output) {
  std::vector<std::string> draws;
  for (size_t at = output.find(kRedraw); at != std::string::npos; at = output.find(kRedraw, at)) {
    at += sizeof kRedraw - 1;
    const size_t end = output.find_first_of("\r\n", at);
    const std::string text = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const bool lineEnd = end != std::string::npos && output.compare(end, 2, "\r\n") == 0;
    if (!lineEnd && !text.empty()) draws.push_back(text);
  }
  return draws;
}

class ToolProgressTest : public ToolTestFolder, public ::testing::WithParamInterface<unsigned short> {};

TEST_P(ToolProgressTest, FitsTheTerminalRedrawsInPlaceAndShowsThePercentage) {
  const unsigned short columns = GetParam();
  for (int i = 0; i < 30; ++i) {
    Write("tree/folder-with-a-rather-long-name-" + std::to_string(i % 3) + "/file-" + std::to_string(i) + ".txt",
          std::string(size_t(1000 + i), 'x'));
  }
  WriteTestFile("tree/eicar.com");
  PtyRun run = RunInPty({QV_TOOL_PATH, "scan", "--timeout", "60", "--object-delay-ms", "25", P("tree")},
                        columns, 60);
  ASSERT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(P("tree/eicar.com") + ": EICAR-Test-File FOUND\r\n"), std::string::npos) << run.output;

  std::vector<std::string> draws = ProgressDraws(run.output);
  ASSERT_GE(draws.size(), 3u) << run.output;
  const std::regex percent("^\\[ *[0-9]+%\\] [0-9]+/[0-9]+");
  size_t withPercent = 0;
  for (const std::string& draw : draws) {
    EXPECT_LT(TextColumns(draw), size_t(columns)) << "wider than the terminal: " << draw;
    EXPECT_EQ(draw.find('\n'), std::string::npos);
    if (std::regex_search(draw, percent)) ++withPercent;
  }
  EXPECT_GT(withPercent, 0u) << run.output;
  // The last draws know the total: 31 objects.
  EXPECT_NE(draws.back().find("/31"), std::string::npos) << draws.back();
  if (columns >= 200) {
    const std::string& wide = draws[draws.size() / 2];
    for (const char* part : {"ETA ", "files/s", "MB/s", "/tree/"}) {
      EXPECT_NE(wide.find(part), std::string::npos) << part << " in " << wide;
    }
  }
  // A line printed while the progress line shows wipes it first: the end of
  // the scan comes after many draws.
  const size_t done = run.output.rfind("done\r\n");
  ASSERT_NE(done, std::string::npos) << run.output;
  ASSERT_GE(done, 4u);
  EXPECT_EQ(run.output.compare(done - 4, 4, kRedraw), 0) << run.output.substr(done - 40, 60);
  // After the scan the progress line is gone: the summary follows on a clean line.
  EXPECT_EQ(ProgressDraws(run.output.substr(run.output.find("SCAN SUMMARY"))).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, ToolProgressTest, ::testing::Values(60, 200),
                         [](const ::testing::TestParamInfo<unsigned short>& info) {
                           return std::to_string(info.param) + "Columns";
                         });

TEST_F(ToolTestFolder, QuietShowsNoProgressLineEvenOnATerminal) {
  for (int i = 0; i < 8; ++i) Write("tree/f" + std::to_string(i), "x");
  WriteTestFile("tree/eicar.com");
  PtyRun run = RunInPty({QV_TOOL_PATH, "scan", "--quiet", "--timeout", "60", "--object-delay-ms", "30", P("tree")},
                        80, 60);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output, "") << "nothing but errors, and there are none";
}

TEST_F(ToolTestFolder, NoProgressLineWithoutATerminal) {
  for (int i = 0; i < 5; ++i) Write("tree/f" + std::to_string(i), "x");
  ToolRun run = Run({"scan", "--timeout", "60", "--object-delay-ms", "30", P("tree")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\033["), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("%]"), std::string::npos) << run.out;
}

TEST(ProgressFormat, EveryWidthFitsAndThePathIsShortenedInTheMiddle) {
  ProgressView view;
  view.done = 456;
  view.bytes = 45600000;
  view.seconds = 12.0;
  view.totalKnown = true;
  view.total = 1200;
  view.totalBytes = 120000000;
  view.path = "/home/user/a-very-long-folder-name/another-long-folder-name/\xC3\xA9t\xC3\xA9-file.bin";
  for (size_t width = 0; width <= 220; ++width) {
    const std::string line = FormatProgress(view, width);
    EXPECT_LT(TextColumns(line), std::max<size_t>(width, 1)) << width << ": " << line;
  }
  const std::string wide = FormatProgress(view, 200);
  EXPECT_EQ(wide.compare(0, 15, "[ 38%] 456/1200"), 0) << wide;
  EXPECT_NE(wide.find("ETA 0:20"), std::string::npos) << wide;  // 12 s for 45.6 of 120 MB: 19.6 s left
  EXPECT_NE(wide.find("38.0 files/s"), std::string::npos) << wide;
  EXPECT_NE(wide.find("3.8 MB/s"), std::string::npos) << wide;
  EXPECT_NE(wide.find(view.path), std::string::npos) << "the whole path fits at 200 columns";
  const std::string narrow = FormatProgress(view, 80);
  EXPECT_NE(narrow.find("..."), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("file.bin"), std::string::npos) << "the end of the path stays: " << narrow;
  EXPECT_NE(narrow.find("/home/"), std::string::npos) << "the start of the path stays: " << narrow;

  view.totalKnown = false;
  EXPECT_EQ(FormatProgress(view, 200).compare(0, 11, "456 objects"), 0);
  view.paused = true;
  EXPECT_NE(FormatProgress(view, 200).find("paused (r resumes)"), std::string::npos);

  EXPECT_EQ(ShortenMiddle("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(ShortenMiddle("abcdefghij", 9), "abc...hij");
  EXPECT_EQ(ShortenMiddle("abcdefghij", 4), "");
  EXPECT_EQ(TextColumns("\xC3\xA9" "a"), 3u);  // a character outside ASCII counts two
}

// The rate and the time left are over scanning time: a pause is left out,
// from its first paused statistics to the first one after it.
TEST(ProgressTime, PausedTimeIsLeftOut) {
  const struct {
    std::vector<std::pair<uint32_t, bool>> stats;  // elapsed ms, paused
    double seconds;
  } cases[] = {
      {{{100, false}, {2000, false}}, 2.0},
      {{{1000, false}, {1100, true}, {7100, true}, {7200, false}, {8000, false}}, 1.9},
      {{{1000, false}, {1100, true}, {4100, true}}, 1.1},  // still paused
      {{{1000, false}, {1100, true}, {1200, false}, {2000, true}, {3000, false}, {3500, false}}, 2.4},
      {{{3000, false}, {2000, false}}, 3.0},  // a message out of order does not go back in time
  };
  for (const auto& c : cases) {
    ScanningTime time;
    for (const auto& s : c.stats) time.Add(s.first, s.second);
    EXPECT_DOUBLE_EQ(time.Seconds(), c.seconds) << c.stats.size();
  }
}

}  // namespace
