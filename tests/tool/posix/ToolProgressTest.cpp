// The progress line as a user sees it: the real tool in a pseudo-terminal of
// 60 and of 200 columns. Each redraw replaces the last one in place, never
// takes the terminal's width, and once the counting walk knows the total it
// shows the percentage. Without a terminal there is no progress line at all.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tool/ToolEvents.h"
#include "tests/tool/posix/PtyRun.h"
#include "protocol/ScanSettings.h"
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

namespace {

// The progress line as the tool draws it from the scan's statistics, each
// message (elapsed ms, paused, objects done, bytes read) in turn: the
// statistics' own clock is the only clock.
struct Statistic {
  uint32_t elapsedMs;
  bool paused;
  uint64_t done, bytes;
};

class ProgressLine {
 public:
  explicit ProgressLine(uint64_t total, uint64_t totalBytes) : m_total(total), m_totalBytes(totalBytes) {}
  std::string Draw(const Statistic& s) {
    m_time.Add(s.elapsedMs, s.paused);
    m_rate.Add(m_time.Seconds(), s.done, s.bytes);
    ProgressView view;
    view.done = s.done;
    view.bytes = s.bytes;
    view.seconds = m_time.Seconds();
    view.paused = s.paused;
    view.pausedSeconds = m_time.InPause() ? m_time.PauseSeconds() : m_time.PausedSeconds();
    view.totalKnown = true;
    view.total = m_total;
    view.totalBytes = m_totalBytes;
    view.rateKnown = m_rate.Known();
    view.objectsPerSecond = m_rate.ObjectsPerSecond();
    view.bytesPerSecond = m_rate.BytesPerSecond();
    return FormatProgress(view, 200);
  }
  const ScanRate& Rate() const { return m_rate; }

 private:
  uint64_t m_total, m_totalBytes;
  ScanningTime m_time;
  ScanRate m_rate;
};

// "ETA m:ss" of a line, in seconds; -1 when it has none.
int EtaSeconds(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("ETA ([0-9]+):([0-9]{2})"))) return -1;
  return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

}  // namespace

// A steady scan's time left is what is left over its rate, from the first
// statistics on; the rate follows a change of pace over a few seconds, two
// thirds of the way after ScanRate::kRateSeconds, and the time left moves
// step by step instead of jumping.
TEST(ProgressRate, TheTimeLeftFollowsTheRateWithoutJumping) {
  ProgressLine line(1000, 0);  // sizes unknown: by objects
  // 20 files a second for 10 s: 800 left at 20/s is 40 s.
  std::string drawn;
  for (uint32_t s = 1; s <= 10; ++s) drawn = line.Draw({s * 1000, false, s * 20, 0});
  EXPECT_DOUBLE_EQ(line.Rate().ObjectsPerSecond(), 20.0);
  EXPECT_EQ(EtaSeconds(drawn), 40) << drawn;
  // Then 5 files a second. At 200 done the truth is 800/5 = 160 s left; the
  // average over all the time so far would say 50 s at once, the last second
  // alone 160 s. The smoothed estimate climbs: each second by less than the
  // whole way, two thirds of the way to 5/s after 5 s, nearly all of it after
  // 25 s.
  int last = EtaSeconds(drawn);
  uint64_t done = 200;
  for (uint32_t s = 11; s <= 35; ++s) {
    done += 5;
    drawn = line.Draw({s * 1000, false, done, 0});
    const int eta = EtaSeconds(drawn);
    ASSERT_GE(eta, 0) << drawn;
    EXPECT_GE(eta, last - 1) << "second " << s << ": " << drawn;  // never a drop while the pace is slower
    const double truth = double(1000 - done) / 5.0;
    EXPECT_LT(eta, truth) << "second " << s << ": it climbs toward the truth, never past it";
    if (s == 15) {
      // 20 - (20 - 5) * (1 - e^-1) = 10.5 files a second.
      EXPECT_NEAR(line.Rate().ObjectsPerSecond(), 20.0 - 15.0 * (1.0 - std::exp(-1.0)), 0.01);
    }
    last = eta;
  }
  EXPECT_NEAR(line.Rate().ObjectsPerSecond(), 5.0, 0.2);
}

// By bytes when the sizes are known: a run of small files and then a large
// one (the bytes come unevenly) gives a time left that moves less each step
// than the bytes of the last step alone would make it.
TEST(ProgressRate, UnevenBytesMoveTheEstimateGradually) {
  ProgressLine line(100, 100000000);
  const Statistic stats[] = {
      {1000, false, 10, 10000000}, {2000, false, 20, 20000000}, {3000, false, 30, 30000000},
      {4000, false, 31, 30500000},  // a slow second: 0.5 MB
      {5000, false, 40, 40000000},
  };
  std::vector<int> etas;
  for (const Statistic& s : stats) etas.push_back(EtaSeconds(line.Draw(s)));
  EXPECT_EQ(etas[0], 9);  // 90 MB at 10 MB/s
  EXPECT_EQ(etas[2], 7);
  // The slow second alone says 69.5 MB at 0.5 MB/s, 139 s; the smoothed rate
  // (at least 10 - 9.5 * (1 - e^-0.2) = 8.28 MB/s) says under 9 s.
  EXPECT_GE(etas[3], 7);
  EXPECT_LE(etas[3], 9);
  EXPECT_LE(etas[4], etas[3]);
}

// A pause is shown with how long it lasts, leaves the rate and the time left
// as they were, and once over is named on the line as the time left out.
TEST(ProgressRate, APauseIsShownAndLeavesTheEstimateAlone) {
  ProgressLine line(1000, 0);
  std::string drawn;
  for (uint32_t s = 1; s <= 5; ++s) drawn = line.Draw({s * 1000, false, s * 10, 0});
  const int before = EtaSeconds(drawn);
  EXPECT_EQ(before, 95);  // 950 left at 10/s
  // Paused by the 6th second's statistics (a pause counts from its first
  // paused statistics to the first one after it).
  drawn = line.Draw({6000, true, 60, 0});
  EXPECT_NE(drawn.find("paused (r resumes)"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("paused (r resumes) for"), std::string::npos) << "not yet a second: " << drawn;
  drawn = line.Draw({12000, true, 60, 0});
  EXPECT_NE(drawn.find("paused (r resumes) for 0:06"), std::string::npos) << drawn;
  EXPECT_EQ(EtaSeconds(drawn), -1) << "no time left is shown while paused: " << drawn;
  // Resumed: 7 s paused in all, 6 s of scanning at 10 files a second; what
  // the scan did between the last paused statistics and this one is no rate.
  drawn = line.Draw({13000, false, 65, 0});
  EXPECT_NEAR(line.Rate().ObjectsPerSecond(), 10.0, 1e-9);
  EXPECT_EQ(EtaSeconds(drawn), 94) << drawn;  // 935 left at 10/s: 93.5 s
  EXPECT_NE(drawn.find("paused 0:07"), std::string::npos) << drawn;
  drawn = line.Draw({14000, false, 75, 0});
  EXPECT_NEAR(line.Rate().ObjectsPerSecond(), 10.0, 1e-9);
  EXPECT_NE(drawn.find("ETA 1:33"), std::string::npos) << drawn;  // 925 left at 10/s: 92.5 s
  EXPECT_EQ(drawn.find("r resumes"), std::string::npos) << drawn;
}

// The progress line's total counts the objects the scan will report as done:
// what the expressions leave out is named but never done, so it is not in it.
TEST_F(ToolTestFolder, TheProgressTotalLeavesOutWhatTheFiltersExclude) {
  Write("tree/keep.txt", "keep");
  Write("tree/drop.log", "drop");
  Write("tree/skip/inner.txt", "inner");
  ScanSettings settings;
  settings.roots = {P("tree")};
  settings.excludes = {"[.]log$"};
  settings.excludeFolders = {"skip$"};
  settings.walkFlags = SCAN_WALK_NAME_EXCLUDED;
  CountingWalk walk(settings);
  uint64_t objects = 0;
  uint64_t bytes = 0;
  for (int i = 0; i < 500 && !walk.Totals(objects, bytes); ++i) usleep(10000);
  ASSERT_TRUE(walk.Totals(objects, bytes));
  EXPECT_EQ(objects, 1u);
  EXPECT_EQ(bytes, 4u);
}
