// The scan job: what it posts for a folder, how the answers to its
// questions decide what becomes of a detection, and how it obeys control calls.
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "scanner/engines/Signatures.h"
#include "tests/scanner/ScanFixture.h"
#include "tests/support/UnreadableFile.h"

namespace fs = std::filesystem;

namespace {

using Codes = std::vector<uint32_t>;

// Posted texts are UTF-16; as UTF-8 they can be compared with plain literals and turned back into
// paths with u8path.
std::string Text(const std::u16string& text) { return Utf16ToUtf8(text); }

class ScanJobTest : public ScanFixture {};

// RunScan returns only after the scan's end, so everything read from the poster below is the
// complete record and no longer changes.
TEST_F(ScanJobTest, CleanAndInfectedFilesGiveTheirEventsBetweenStartAndFinish) {
  fs::path clean = WriteFile("docs/readme.txt", "nothing to see here\n");
  fs::path virus = WriteTestVirus("docs/sub/test.com");
  m_poster.answers[SCAN_MSG_ASK_DISINFECT] = SCAN_ACTION_SKIP;

  ASSERT_EQ(RunScan(SettingsFor({m_root})), SCAN_OK);

  Codes codes = m_poster.Codes();
  // Guards front() and back(), which are undefined on an empty vector.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes.front(), uint32_t(SCAN_EV_TASK_STARTED));
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_FINISHED));
  EXPECT_EQ(m_poster.CodesFor(clean), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  EXPECT_EQ(m_poster.CodesFor(virus), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED}));
  // Six is the start, two events for each of the two files, and the finish. The folders docs and
  // docs/sub therefore post nothing, and neither does the skip.
  EXPECT_EQ(codes.size(), 6u);
  EXPECT_FALSE(m_poster.Malformed());

  // The detection event: path, the code again in item 1, the detection name.
  for (const ScanEventRecord& e : m_poster.Events()) {
    // The loop alone would pass with no detection at all; the exact codes required for the virus
    // above make sure there is one to look at.
    if (e.code != SCAN_EV_INFECTED) continue;
    ASSERT_EQ(e.items.size(), 3u);
    EXPECT_EQ(e.items[0].tag, uint32_t(SCAN_ITEM_OBJECT));
    EXPECT_EQ(e.items[0].value, uint32_t(SCAN_OBJECT_FILE));
    // u8path is needed because Text gives UTF-8, which the plain path constructor on Windows would
    // read in the native narrow encoding.
    EXPECT_EQ(PathKey(fs::u8path(Text(e.items[0].text))), PathKey(virus));
    EXPECT_EQ(e.items[1].value, uint32_t(SCAN_EV_INFECTED));
    EXPECT_EQ(Text(e.items[2].text), "EICAR-Test-File");
    EXPECT_EQ(e.param2, 1u);
  }
  // One question, skipped: the file stays.
  ASSERT_EQ(m_poster.Questions().size(), 1u);
  EXPECT_EQ(m_poster.Questions()[0].msgId, uint32_t(SCAN_MSG_ASK_DISINFECT));
  EXPECT_EQ(Text(m_poster.Questions()[0].question.detection), "EICAR-Test-File");
  EXPECT_TRUE(fs::exists(virus));

  // The last statistics are final and count what was seen.
  std::vector<ScanStatistics> stats = m_poster.Statistics();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back().flags & SCAN_STAT_FINAL, uint32_t(SCAN_STAT_FINAL));
  EXPECT_EQ(stats.back().objects, 2u);
  EXPECT_EQ(stats.back().infected, 1u);
  EXPECT_EQ(stats.back().errors, 0u);
  // The readme's text is 20 bytes with its newline and the test string 68, so both files count in
  // full, the infected one included. Changing the text written above changes this sum.
  EXPECT_EQ(stats.back().bytes, uint64_t(20 + 68));
}

// One scripted conversation and its outcome. The answers are keyed by message id, so a row fixes
// the reply to the first question (disinfect) and to the second (delete) independently.
struct AnswerCase {
  const char* name;
  std::map<uint32_t, uint32_t> answers;
  bool quarantineFolder;
  Codes expected;          // object events after "infected"
  // In the rows below a skip or a missing answer ends the matter after one question. Any other
  // first answer leads to a second question, even when the first already said delete or
  // quarantine.
  size_t questions;
  bool fileStays;
  bool inQuarantine;
};

class AnswerTest : public ScanFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheAnswersDecideWhatBecomesOfTheDetection) {
  const AnswerCase& c = GetParam();
  fs::path virus = WriteTestVirus("in/eicar.com");
  fs::path quarantine = Path("quarantine");
  m_poster.answers = c.answers;
  // Only "in" is scanned; the quarantine folder lies beside it, so a file moved there cannot show
  // up as another object.
  ScanSettings settings = SettingsFor({Path("in")});
  if (c.quarantineFolder) settings.quarantineDir = quarantine.u8string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  // Each row begins with the same two events, so the table lists only what the answers add.
  Codes expected{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_INFECTED};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(m_poster.CodesFor(virus), expected);
  EXPECT_EQ(m_poster.Questions().size(), c.questions);
  EXPECT_EQ(fs::exists(virus), c.fileStays);
  // Checked in every row, so a skipped, deleted or refused file must also leave no copy behind in
  // quarantine.
  EXPECT_EQ(fs::exists(quarantine / "eicar.com"), c.inQuarantine);
  if (c.inQuarantine) {
    // Binary mode keeps Windows from translating line ends or stopping at a 0x1A byte. On the next
    // line, the extra parentheses around the first iterator keep the declaration from being parsed
    // as a function.
    std::ifstream in(quarantine / "eicar.com", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, TestVirusString());
  }
  EXPECT_EQ(m_poster.Codes().back(), uint32_t(SCAN_EV_TASK_FINISHED));
}

// Take DisinfectCannotThenDelete: the first answer, disinfect, gives SCAN_EV_NOT_DISINFECTED and a
// second question; its answer, delete, gives SCAN_EV_DELETED. That makes two extra events, two
// questions and no file left. The row's name becomes part of the test name, so it must be unique
// and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Skip", {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_SKIP}}, true, {}, 1, true, false},
        AnswerCase{"NoAnswerIsSkip", {}, true, {}, 1, true, false},
        AnswerCase{"Delete",
                   {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_DELETE}, {SCAN_MSG_ASK_DELETE, SCAN_ACTION_DELETE}},
                   true, {SCAN_EV_DELETED}, 2, false, false},
        AnswerCase{"Quarantine",
                   {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                    {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}},
                   true, {SCAN_EV_QUARANTINED}, 2, false, true},
        AnswerCase{"QuarantineWithoutFolder",
                   {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                    {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}},
                   false, {SCAN_EV_NOT_QUARANTINED}, 2, true, false},
        AnswerCase{"DisinfectCannotThenSkip",
                   {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_DISINFECT}, {SCAN_MSG_ASK_DELETE, SCAN_ACTION_SKIP}},
                   true, {SCAN_EV_NOT_DISINFECTED}, 2, true, false},
        AnswerCase{"DisinfectCannotThenDelete",
                   {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_DISINFECT}, {SCAN_MSG_ASK_DELETE, SCAN_ACTION_DELETE}},
                   true, {SCAN_EV_NOT_DISINFECTED, SCAN_EV_DELETED}, 2, false, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ScanJobTest, QuarantineKeepsEarlierFilesOfTheSameName) {
  fs::path first = WriteTestVirus("a/eicar.com");
  fs::path second = WriteTestVirus("b/eicar.com");
  fs::path quarantine = Path("q");
  m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                      {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}};
  // Two roots, each with an eicar.com, make the names collide within a single scan. The test does
  // not say which of the two files gets the ".1" suffix.
  ScanSettings settings = SettingsFor({Path("a"), Path("b")});
  settings.quarantineDir = quarantine.u8string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(quarantine / "eicar.com"));
  EXPECT_TRUE(fs::exists(quarantine / "eicar.com.1"));
  EXPECT_EQ(m_poster.Statistics().back().quarantined, 2u);
}

TEST_F(ScanJobTest, QuarantineFolderInsideTheTreeIsNotScannedAgain) {
  WriteTestVirus("tree/eicar.com");
  fs::path quarantine = Path("tree/quarantine");
  // Without the exclusion of the quarantine folder this file would be a second detection, and the
  // infected count below would be 2 instead of 1.
  WriteTestVirus("tree/quarantine/old.com");  // quarantined by an earlier scan
  m_poster.answers = {{SCAN_MSG_ASK_DISINFECT, SCAN_ACTION_QUARANTINE},
                      {SCAN_MSG_ASK_DELETE, SCAN_ACTION_QUARANTINE}};
  ScanSettings settings = SettingsFor({Path("tree")});
  settings.quarantineDir = quarantine.u8string();

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  EXPECT_TRUE(m_poster.CodesFor(quarantine / "old.com").empty());
  EXPECT_EQ(m_poster.Statistics().back().infected, 1u);
  EXPECT_EQ(m_poster.Statistics().back().quarantined, 1u);
}

TEST_F(ScanJobTest, MissingRootAndVanishedFileAreProcessingErrors) {
  fs::path vanishing = WriteFile("tree/vanishing.txt", "here now");
  fs::path missing = Path("no-such-folder");
  // The file goes away once its scan has begun, before it is opened.
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    // The handler runs on the scan thread, so the removal is complete before the scan goes on to
    // open the file. The missing root posts no start event and cannot trigger it.
    if (e.code == SCAN_EV_START_SCAN_OBJECT) fs::remove(vanishing);
  };

  ASSERT_EQ(RunScan(SettingsFor({missing, Path("tree")})), SCAN_OK);

  EXPECT_EQ(m_poster.CodesFor(missing), (Codes{SCAN_EV_PROCESSING_ERROR}));
  EXPECT_EQ(m_poster.CodesFor(vanishing), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_PROCESSING_ERROR}));
  for (const ScanEventRecord& e : m_poster.Events()) {
    if (e.code != SCAN_EV_PROCESSING_ERROR) continue;
    // Stops the test before items[2] is read from a shorter list. That item must say something,
    // but its wording is left open.
    ASSERT_EQ(e.items.size(), 3u);
    EXPECT_NE(Text(e.items[2].text), "");
  }
  // One error for the missing root and one for the vanished file; neither ends the scan early.
  EXPECT_EQ(m_poster.Statistics().back().errors, 2u);
  EXPECT_EQ(m_poster.Codes().back(), uint32_t(SCAN_EV_TASK_FINISHED));
}

TEST_F(ScanJobTest, UnreadableFilesAreProcessingErrorsAndTheScanGoesOn) {
  std::vector<fs::path> roots;
  std::vector<fs::path> unreadable;
  fs::path locked = WriteFile("tree/locked.txt", "secret");
  fs::permissions(locked, fs::perms::none);
  // Tries to open the file rather than asking who runs the test. If it opens all the same, the
  // file stays in the tree but is not checked.
  if (!std::ifstream(locked).is_open()) unreadable.push_back(locked);  // not when run as root
  const std::string failing = UnreadableSystemFile();  // opens, reads fail
  if (!failing.empty()) unreadable.push_back(failing);
  if (unreadable.empty()) GTEST_SKIP() << "no way to make an unreadable file here";
  fs::path after = WriteFile("tree/zz-after.txt", "fine");
  roots.push_back(Path("tree"));
  // This root is a file, not a folder, and lies outside the scratch tree. Its reads fail after a
  // successful open, while locked.txt fails at the open; both must give the same two events.
  if (!failing.empty()) roots.push_back(failing);

  ASSERT_EQ(RunScan(SettingsFor(roots)), SCAN_OK);

  for (const fs::path& path : unreadable) {
    EXPECT_EQ(m_poster.CodesFor(path), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_PROCESSING_ERROR}))
        << path;
  }
  EXPECT_EQ(m_poster.CodesFor(after), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  EXPECT_EQ(m_poster.Codes().back(), uint32_t(SCAN_EV_TASK_FINISHED));
}

TEST_F(ScanJobTest, SymbolicLinksAreNotFollowedOutOfTheTree) {
  fs::path outsideFile = WriteTestVirus("outside/eicar.com");
  fs::path insideFile = WriteFile("tree/plain.txt", "plain");
  std::error_code ec;
  // The first link doubles as a probe: where links cannot be made the test is skipped. Once it has
  // worked, the folder links must work too, hence the assertions after them.
  fs::create_symlink(outsideFile, Path("tree/file-link"), ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  fs::create_directory_symlink(Path("outside"), Path("tree/folder-link"), ec);
  ASSERT_FALSE(ec);
  // The link points at the folder that contains it, so a walk that followed it would come back to
  // the same folder again and again.
  fs::create_directory_symlink(Path("tree"), Path("tree/loop"), ec);
  ASSERT_FALSE(ec);

  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);

  EXPECT_EQ(m_poster.CodesFor(insideFile), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  for (const char* link : {"tree/file-link", "tree/folder-link", "tree/loop"}) {
    // A link is reported under its own path with a single event and no start event, and it counts
    // as not processed, not as an object. That gives 1 object, plain.txt, and 3 not processed.
    EXPECT_EQ(m_poster.CodesFor(Path(link)), (Codes{SCAN_EV_NOT_PROCESSED})) << link;
  }
  EXPECT_TRUE(m_poster.CodesFor(Path("tree/folder-link/eicar.com")).empty());
  EXPECT_EQ(m_poster.Statistics().back().infected, 0u);
  EXPECT_EQ(m_poster.Statistics().back().objects, 1u);
  EXPECT_EQ(m_poster.Statistics().back().notProcessed, 3u);
}

TEST_F(ScanJobTest, WithoutRecursionSubfoldersAreLeftOut) {
  fs::path top = WriteFile("tree/top.txt", "top");
  fs::path deep = WriteFile("tree/sub/deep.txt", "deep");
  ScanSettings settings = SettingsFor({Path("tree")});
  // Clears all flags, recursion with them. SettingsFor's own settings do recurse, as the first
  // test shows by reaching docs/sub.
  settings.flags = 0;

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  EXPECT_EQ(m_poster.CodesFor(top).size(), 2u);
  EXPECT_TRUE(m_poster.CodesFor(deep).empty());
}

TEST_F(ScanJobTest, ADeepTreeIsWalkedCompletely) {
  std::string folder = "tree";
  for (int depth = 0; depth < 40; ++depth) {
    // Each folder is nested in the one before: tree/d0, then tree/d0/d1, down to d39. The deepest
    // relative path is 4 + 10 x 3 + 30 x 4 characters for the folders plus 6 for "/f.txt", 160 in
    // all.
    folder += "/d" + std::to_string(depth);
    WriteFile(folder + "/f.txt", "x");
  }
  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);
  EXPECT_EQ(m_poster.Statistics().back().objects, 40u);
}

// Control calls made from inside the scan's own messages land at a known point.
TEST_F(ScanJobTest, StopWhilePausedEndsWithTaskStopped) {
  for (int i = 0; i < 3; ++i) WriteFile("tree/f" + std::to_string(i) + ".txt", "data");
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 == 1) m_scan->Pause();
    // Nothing here calls Resume, so this stop is what ends the pause. Issued from the paused
    // message itself, it cannot arrive before the pause does.
    if (e.code == SCAN_EV_TASK_PAUSED) m_scan->Stop();
  };

  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);

  Codes codes = m_poster.Codes();
  ASSERT_GE(codes.size(), 2u);
  // Paused directly followed by stopped means that no file event slipped in between and that the
  // scan did not run on to its finish.
  EXPECT_EQ(codes[codes.size() - 2], uint32_t(SCAN_EV_TASK_PAUSED));
  EXPECT_EQ(codes.back(), uint32_t(SCAN_EV_TASK_STOPPED));
}

TEST_F(ScanJobTest, StatisticsArriveDuringTheScanAndGrow) {
  for (int i = 0; i < 5; ++i) WriteFile("tree/f" + std::to_string(i) + ".txt", std::string(1000, 'a'));
  ScanSettings settings = SettingsFor({Path("tree")});
  // Five objects at 40 ms each take about 200 ms, room for some twenty intervals of 10 ms. Asking
  // for only three statistics leaves slack for a slow or busy machine.
  settings.objectDelayMs = 40;
  settings.statisticsIntervalMs = 10;

  ASSERT_EQ(RunScan(settings), SCAN_OK);

  std::vector<ScanStatistics> stats = m_poster.Statistics();
  ASSERT_GE(stats.size(), 3u);
  // Compares neighbours, so the last entry is never tested for a missing final flag. Equal values
  // are allowed because several statistics can fall within one object. Writing i + 1 avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < stats.size(); ++i) {
    EXPECT_EQ(stats[i].flags & SCAN_STAT_FINAL, 0u) << i;
    EXPECT_LE(stats[i].objects, stats[i + 1].objects);
    EXPECT_LE(stats[i].bytes, stats[i + 1].bytes);
    EXPECT_LE(stats[i].elapsedMs, stats[i + 1].elapsedMs);
  }
  EXPECT_EQ(stats.back().flags, uint32_t(SCAN_STAT_FINAL));
  EXPECT_EQ(stats.back().bytes, 5000u);
}

TEST_F(ScanJobTest, ReloadReplacesTheRootsNotYetBegun) {
  WriteFile("first/a.txt", "a");
  fs::path dropped = WriteFile("second/b.txt", "b");
  fs::path added = WriteFile("third/c.txt", "c");
  // "first" is listed again although the scan is already inside it. It must not be walked twice:
  // the total of 2 objects below is a.txt and c.txt.
  ScanSettings reloaded = SettingsFor({Path("first"), Path("third")});
  std::vector<uint8_t> data = EncodeScanSettings(reloaded);
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 == 1) {
      // Called on the scan thread in the middle of an object, so Reload has to return without
      // waiting for that thread. The buffer is captured by reference and outlives the scan, since
      // RunScan waits for the end.
      EXPECT_EQ(m_scan->Reload(data.data(), uint32_t(data.size())), SCAN_OK);
    }
  };

  ASSERT_EQ(RunScan(SettingsFor({Path("first"), Path("second")})), SCAN_OK);

  EXPECT_TRUE(m_poster.CodesFor(dropped).empty());
  EXPECT_EQ(m_poster.CodesFor(added).size(), 2u);
  EXPECT_EQ(m_poster.Statistics().back().objects, 2u);
}

// A reload's walk options apply to what is walked after it; what the scan was
// started with (the engine, the scan threads) stays for the rest of the scan.
TEST_F(ScanJobTest, AReloadsWalkOptionsApplyToWhatIsWalkedAfterIt) {
  WriteFile("first/a.txt", "a");
  fs::path kept = WriteFile("second/keep.txt", "k");
  fs::path left = WriteFile("second/leave.txt", "l");
  ScanSettings reloaded = SettingsFor({Path("first"), Path("second")});
  // The expression fits leave.txt but not keep.txt in the same folder, so the one dropped and the
  // other scanned show that the new option took effect for "second".
  reloaded.excludes = {"leave"};
  // The thread count and the engine are changed only to show that a reload leaves them alone.
  reloaded.threads = 4;
  reloaded.engine = SCAN_ENGINE_CLAMAV;
  std::vector<uint8_t> data = EncodeScanSettings(reloaded);
  std::set<std::thread::id> posters;
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    // A set keeps each thread id once, however many events that thread posts, so its size is the
    // number of posting threads.
    posters.insert(std::this_thread::get_id());
    if (e.code == SCAN_EV_START_SCAN_OBJECT && e.param1 == 1) {
      EXPECT_EQ(m_scan->Reload(data.data(), uint32_t(data.size())), SCAN_OK);
    }
  };

  ASSERT_EQ(RunScan(SettingsFor({Path("first"), Path("second")})), SCAN_OK);

  EXPECT_TRUE(m_poster.CodesFor(left).empty());
  EXPECT_EQ(m_poster.CodesFor(kept), (Codes{SCAN_EV_START_SCAN_OBJECT, SCAN_EV_OK}));
  EXPECT_EQ(m_poster.Statistics().back().objects, 2u);
  EXPECT_EQ(posters.size(), 1u);  // still the one thread it started with
}

TEST_F(ScanJobTest, ControlCallsOutsideAScanFail) {
  EXPECT_EQ(m_scan->Stop(), SCAN_E_NOT_RUNNING);
  EXPECT_EQ(m_scan->Pause(), SCAN_E_NOT_RUNNING);
  EXPECT_EQ(m_scan->Resume(), SCAN_E_NOT_RUNNING);
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(m_scan->Start(junk, sizeof junk), SCAN_E_BAD_SETTINGS);
  EXPECT_EQ(m_scan->Start(nullptr, 0), SCAN_E_BAD_SETTINGS);
  // Refused calls leave no trace: a start with bad settings fails before any started event is
  // posted.
  EXPECT_TRUE(m_poster.Codes().empty());
}

TEST_F(ScanJobTest, StartWhileRunningIsRefused) {
  WriteFile("tree/a.txt", "a");
  std::vector<uint8_t> data = EncodeScanSettings(SettingsFor({Path("tree")}));
  m_poster.onEvent = [&](const ScanEventRecord& e) {
    if (e.code == SCAN_EV_TASK_STARTED) {
      // The same settings are accepted by RunScan, so the running scan is the only reason for the
      // refusal. At the started event the scan is certain to be under way.
      EXPECT_EQ(m_scan->Start(data.data(), uint32_t(data.size())), SCAN_E_BUSY);
    }
  };
  ASSERT_EQ(RunScan(SettingsFor({Path("tree")})), SCAN_OK);
  Codes codes = m_poster.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(SCAN_EV_TASK_STARTED)), 1);
}

TEST_F(ScanJobTest, ClosingDuringAScanEndsItWithoutFurtherMessages) {
  for (int i = 0; i < 50; ++i) WriteFile("tree/f" + std::to_string(i) + ".txt", "x");
  ScanSettings settings = SettingsFor({Path("tree")});
  settings.objectDelayMs = 20;
  std::vector<uint8_t> data = EncodeScanSettings(settings);
  // Started directly because RunScan would wait for the scan's end, leaving nothing to interrupt.
  ASSERT_EQ(m_scan->Start(data.data(), uint32_t(data.size())), SCAN_OK);
  m_scan.reset();  // waits for the thread; must not take the full 50 x 20 ms
  size_t count = m_poster.Codes().size();
  // A full scan would post two events for each of the 50 files, 100 without the start and finish.
  // Fewer shows that files were left out.
  EXPECT_LT(count, 50u * 2);
  Codes codes = m_poster.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), uint32_t(SCAN_EV_TASK_FINISHED)), 0);
}

}  // namespace
