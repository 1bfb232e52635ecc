// The trace file shared between processes: a line dropped while another process
// holds the mutex too long, an abandoned mutex, and two processes appending to
// one file. The other process is this program again, in a child role.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "runtime/TraceSessionState.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

const char kRoleVariable[] = "QV_RUNTIME_CHILD_ROLE";

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

bool WaitForFile(const std::string& path, unsigned timeoutMs) {
  for (unsigned waited = 0; waited < timeoutMs; waited += 10) {
    if (std::ifstream(path).good()) return true;
    Sleep(10);
  }
  return false;
}

// The mutex name that every process derives from a trace file path, written out
// independently here: upper case, every byte that is no ASCII letter or digit "_".
std::string ExpectedMutexName(const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return name;
}

bool StartChild(ChildProcess& child, const std::vector<std::string>& environment) {
  return child.Start(CurrentExecutablePath(), {"--gtest_filter=RuntimeChild.Role"}, environment);
}

// ---------------------------------------------------------------------------
// The child roles

// hold-mutex: takes the named mutex, says so with a file, holds it for a while.
// abandon-mutex: takes it, says so, and ends without releasing it.
// trace: opens its own session on the trace file, waits for a start file, traces
// a number of numbered lines, closes.
TEST(RuntimeChild, Role) {
  const std::string role = Environment(kRoleVariable);
  if (role.empty()) GTEST_SKIP() << "runs only as the child of a multi-process test";

  if (role == "hold-mutex" || role == "abandon-mutex") {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, Environment("QV_CHILD_MUTEX").c_str());
    ASSERT_NE(nullptr, mutex);
    const DWORD wait = WaitForSingleObject(mutex, 10000);
    ASSERT_TRUE(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED);
    WriteFileBytes(Environment("QV_CHILD_READY"), "ready");
    if (role == "abandon-mutex") return;  // the process ends owning the mutex
    Sleep(static_cast<DWORD>(atoi(Environment("QV_CHILD_HOLD_MS").c_str())));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return;
  }

  ASSERT_EQ("trace", role);
  HVControlRegistryUseMemory();
  ConfigureTrace(1, Environment("QV_CHILD_TRACE_FILE"));
  TraceSessionOpen(257);
  ASSERT_TRUE(TraceSessionSnapshot().hasTraceFile);
  ASSERT_TRUE(WaitForFile(Environment("QV_CHILD_START"), 20000));
  const std::string tag = Environment("QV_CHILD_TAG");
  const int lines = atoi(Environment("QV_CHILD_LINES").c_str());
  for (int i = 0; i < lines; ++i) {
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("%hs line %d\n"), tag.c_str(), i);
  }
  TraceSessionClose();
  const std::string dropped = Environment("QV_CHILD_DROPPED");
  if (!dropped.empty()) WriteFileBytes(dropped, std::to_string(g_traceSession.droppedLines.load()));
}

// ---------------------------------------------------------------------------

class TraceSharingTest : public RuntimeTest {
 protected:
  TempDir dir;
  std::string path = dir.File("shared.log");
};

TEST_F(TraceSharingTest, ALineIsDroppedFromBothOutputsWhenTheMutexStaysTaken) {
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  ASSERT_TRUE(TraceSessionSnapshot().hasMutex);

  const std::string ready = dir.File("ready");
  ChildProcess holder;
  ASSERT_TRUE(StartChild(holder, {std::string(kRoleVariable) + "=hold-mutex",
                                  "QV_CHILD_MUTEX=" + ExpectedMutexName(path),
                                  "QV_CHILD_READY=" + ready, "QV_CHILD_HOLD_MS=3000"}));
  ASSERT_TRUE(WaitForFile(ready, 20000)) << "the child did not take the mutex";

  const std::string before = ReadFileBytes(path);
  DebugLog log;
  const DWORD start = GetTickCount();
  Trace(1, QV_TAG_COMPONENT, QV_W("dropped line\n"));
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 900u) << "Trace waits about one second for the mutex";
  EXPECT_LT(waited, 2900u) << "and no longer";
  EXPECT_EQ("", log.Text());
  EXPECT_EQ(before, ReadFileBytes(path));

  // The owner keeps it: later lines only try the mutex, so that an owner who
  // never lets go cannot hold every line up for a second each.
  const long droppedBefore = g_traceSession.droppedLines.load();
  const DWORD laterStart = GetTickCount();
  for (int i = 0; i < 5; ++i) Trace(1, QV_TAG_COMPONENT, QV_W("dropped at once\n"));
  EXPECT_LT(GetTickCount() - laterStart, 900u) << "five lines without a second wait";
  EXPECT_EQ(5, g_traceSession.droppedLines.load() - droppedBefore);
  EXPECT_EQ("", log.Text());
  EXPECT_EQ(before, ReadFileBytes(path));

  int exitCode = -1;
  ASSERT_TRUE(holder.Wait(20000, &exitCode));
  EXPECT_EQ(0, exitCode);
  Trace(1, QV_TAG_COMPONENT, QV_W("kept line\n"));
  EXPECT_EQ(" QVONDEMAND : kept line\n", AfterPrefix(log.Text()));
  EXPECT_EQ(" QVONDEMAND : kept line\r\n", AfterPrefix(ReadFileBytes(path).substr(before.size())));
  // Had once, the mutex is waited for again in full.
  EXPECT_FALSE(g_traceSession.output.load()->keptElsewhere.load());
  TraceSessionClose();
}

TEST_F(TraceSharingTest, AnAbandonedMutexCountsAsObtained) {
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  const std::string ready = dir.File("ready");
  ChildProcess owner;
  ASSERT_TRUE(StartChild(owner, {std::string(kRoleVariable) + "=abandon-mutex",
                                 "QV_CHILD_MUTEX=" + ExpectedMutexName(path),
                                 "QV_CHILD_READY=" + ready}));
  int exitCode = -1;
  ASSERT_TRUE(owner.Wait(20000, &exitCode));
  ASSERT_EQ(0, exitCode);
  ASSERT_TRUE(std::ifstream(ready).good()) << "the child did not take the mutex";

  const std::string before = ReadFileBytes(path);
  Trace(1, QV_TAG_COMPONENT, QV_W("after the owner ended\n"));
  EXPECT_EQ(" QVONDEMAND : after the owner ended\r\n",
            AfterPrefix(ReadFileBytes(path).substr(before.size())));

  // The abandoned mutex, once taken, is released again: another thread and
  // another process get it in their turn and write their lines.
  std::thread other([] { Trace(1, QV_TAG_COMPONENT, QV_W("from another thread\n")); });
  other.join();
  const std::string start = dir.File("start");
  WriteFileBytes(start, "go");
  ChildProcess tracer;
  ASSERT_TRUE(StartChild(tracer, {std::string(kRoleVariable) + "=trace", "QV_CHILD_TRACE_FILE=" + path,
                                  "QV_CHILD_START=" + start, "QV_CHILD_TAG=child",
                                  "QV_CHILD_LINES=1"}));
  ASSERT_TRUE(tracer.Wait(20000, &exitCode));
  EXPECT_EQ(0, exitCode);
  const std::vector<std::string> lines =
      SplitLines(ReadFileBytes(path).substr(before.size()), "\r\n");
  std::vector<std::string> messages;
  for (const std::string& line : lines)
    if (!line.empty()) messages.push_back(AfterPrefix(line));
  EXPECT_EQ((std::vector<std::string>{" QVONDEMAND : after the owner ended",
                                      " QVONDEMAND : from another thread",
                                      " QVONDEMAND : child line 0"}),
            messages);
  TraceSessionClose();
}

std::atomic<bool> g_closeDraining{false};
void NoteDraining() { g_closeDraining.store(true); }

// The last close waits for a Trace that is still using the trace file: with a
// writer held in its mutex wait by another owner of the mutex, the close waits
// (its drain hook runs and it does not return), an open meanwhile is not held
// up behind it, and once the writer gets the mutex its line reaches the file.
TEST_F(TraceSharingTest, TheLastCloseWaitsForATraceInProgress) {
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  TraceOutput* output = g_traceSession.output.load();
  ASSERT_NE(nullptr, output);
  HANDLE holder = CreateMutexA(nullptr, FALSE, ExpectedMutexName(path).c_str());
  ASSERT_NE(nullptr, holder);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder, 1000));

  std::atomic<bool> traced{false};
  std::thread writer([&traced] {
    Trace(1, QV_TAG_COMPONENT, QV_W("in progress\n"));
    traced.store(true);
  });
  // The writer is counted on the output while it waits for the mutex.
  while (output->users.load() == 0) Sleep(0);

  g_closeDraining.store(false);
  g_traceSession.drainHook = NoteDraining;
  std::atomic<bool> closed{false};
  std::thread closer([&closed] {
    TraceSessionClose();
    closed.store(true);
  });
  while (!g_closeDraining.load() && !closed.load()) Sleep(0);
  EXPECT_TRUE(g_closeDraining.load());
  EXPECT_FALSE(closed.load()) << "the close returned while a Trace was using the file";

  std::thread opener([] { TraceSessionOpen(257); });
  opener.join();
  EXPECT_FALSE(traced.load()) << "the open waited for the writer";
  EXPECT_FALSE(closed.load());

  ReleaseMutex(holder);
  writer.join();
  closer.join();
  g_traceSession.drainHook = nullptr;
  CloseHandle(holder);
  EXPECT_TRUE(traced.load());
  const std::string text = ReadFileBytes(path);
  EXPECT_NE(std::string::npos, text.find(" QVONDEMAND : in progress\r\n"));
  EXPECT_EQ(1, TraceSessionSnapshot().openCount) << "the open made meanwhile";
  TraceSessionClose();
}

std::atomic<bool> g_writerHeld{false};
std::atomic<bool> g_writerGo{false};
void HoldWriter() {
  g_writerHeld.store(true);
  while (!g_writerGo.load()) Sleep(1);
}

// A writer that has loaded the output but not yet counted itself among its
// users: the last close waits for it as well (its drain hook runs and it does
// not return), and once the writer goes on its line reaches the file.
TEST_F(TraceSharingTest, TheLastCloseWaitsForAWriterNotYetCounted) {
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  ASSERT_NE(nullptr, g_traceSession.output.load());
  g_writerHeld.store(false);
  g_writerGo.store(false);
  g_traceSession.writerHook = HoldWriter;
  std::thread writer([] { Trace(1, QV_TAG_COMPONENT, QV_W("loaded, not yet counted\n")); });
  while (!g_writerHeld.load()) Sleep(0);
  g_traceSession.writerHook = nullptr;

  g_closeDraining.store(false);
  g_traceSession.drainHook = NoteDraining;
  std::atomic<bool> closed{false};
  std::thread closer([&closed] {
    TraceSessionClose();
    closed.store(true);
  });
  while (!g_closeDraining.load() && !closed.load()) Sleep(0);
  EXPECT_TRUE(g_closeDraining.load());
  EXPECT_FALSE(closed.load()) << "the close returned while a writer held the output uncounted";

  g_writerGo.store(true);
  writer.join();
  closer.join();
  g_traceSession.drainHook = nullptr;
  EXPECT_TRUE(closed.load());
  EXPECT_NE(std::string::npos, ReadFileBytes(path).find(" QVONDEMAND : loaded, not yet counted\r\n"));
  EXPECT_EQ(0, TraceSessionSnapshot().openCount);
}

TEST_F(TraceSharingTest, ProcessesSharingATraceFileWriteOneBannerAndEveryLineWhole) {
  const int kLines = 100;
  ConfigureTrace(1, path);
  TraceSessionOpen(257);  // the first user of the mutex: the banner is ours

  const std::string start = dir.File("start");
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* tag : {"first", "second"}) {
    children.emplace_back(new ChildProcess);
    ASSERT_TRUE(StartChild(*children.back(),
                           {std::string(kRoleVariable) + "=trace", "QV_CHILD_TRACE_FILE=" + path,
                            "QV_CHILD_START=" + start, std::string("QV_CHILD_TAG=") + tag,
                            "QV_CHILD_LINES=" + std::to_string(kLines),
                            "QV_CHILD_DROPPED=" + dir.File(std::string(tag) + ".dropped")}));
  }
  const long droppedBefore = g_traceSession.droppedLines.load();
  WriteFileBytes(start, "go");
  for (int i = 0; i < kLines; ++i) Trace(1, QV_TAG_COMPONENT, QV_W("parent line %d\n"), i);
  for (auto& child : children) {
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(60000, &exitCode));
    EXPECT_EQ(0, exitCode);
  }
  TraceSessionClose();
  // Lines whose Trace call gave up its wait for the mutex (another process held
  // it past the wait), per process: a missing line that none of these counts
  // explains was lost.
  std::map<std::string, long> dropped = {{"parent", g_traceSession.droppedLines.load() - droppedBefore}};
  for (const char* tag : {"first", "second"}) {
    const std::string count = ReadFileBytes(dir.File(std::string(tag) + ".dropped"));
    ASSERT_FALSE(count.empty()) << "the " << tag << " child did not say how many lines it dropped";
    dropped[tag] = std::stol(count);
  }
  const std::string droppedText = "lines dropped by the mutex wait: parent " +
                                  std::to_string(dropped["parent"]) + ", first " +
                                  std::to_string(dropped["first"]) + ", second " +
                                  std::to_string(dropped["second"]);

  const std::string content = ReadFileBytes(path);
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ("\r\n", content.substr(content.size() - 2));
  const std::vector<std::string> lines = SplitLines(content, "\r\n");
  // Every line is there but those their own process counted as dropped (which
  // the trace allows when the mutex stays taken past the wait, as it can under
  // heavy load); a line missing beyond those counts was lost.
  const long droppedAll = dropped["parent"] + dropped["first"] + dropped["second"];
  ASSERT_EQ(static_cast<size_t>(2 + 3 * kLines - droppedAll), lines.size()) << droppedText;
  EXPECT_EQ(" START_SESSION : " + std::string(78, '='), AfterPrefix(lines[0]));
  EXPECT_EQ(0u, AfterPrefix(lines[1]).find(" SYSTEM_INFO : Microsoft Windows ")) << lines[1];

  static const std::regex shape(R"( QVONDEMAND : (parent|first|second) line (\d+))");
  std::map<std::string, int> next;
  std::map<std::string, int> seen;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch match;
    const std::string rest = AfterPrefix(lines[i]);
    ASSERT_TRUE(std::regex_match(rest, match, shape)) << "not a whole line: " << lines[i];
    int& expected = next[match[1].str()];
    const int number = std::stoi(match[2].str());
    // In order; a gap only as wide as that process's drops (checked below).
    EXPECT_LE(expected, number) << lines[i] << "; " << droppedText;
    EXPECT_LE(number - expected, dropped[match[1].str()]) << lines[i] << "; " << droppedText;
    expected = number + 1;
    seen[match[1].str()] += 1;
  }
  for (const char* tag : {"parent", "first", "second"}) {
    EXPECT_EQ(kLines - dropped[tag], seen[tag]) << tag << "; " << droppedText;
    if (dropped[tag] == 0) {
      EXPECT_EQ(kLines, next[tag]) << tag;
    }
  }
}

}  // namespace
