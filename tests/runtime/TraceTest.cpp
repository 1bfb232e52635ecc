// The trace writer: the level gate, the line layout in the trace file and in the
// debugger output, the message bounds, and memory failures.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/File.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "runtime/TraceSessionState.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

// ---------------------------------------------------------------------------
// TraceEnabled

TEST_F(RuntimeTest, TraceEnabledComparesWithTheStoredLevel) {
  struct Case {
    unsigned stored;
    int level;
    int enabled;
  };
  const Case cases[] = {
      {0, 0, 0},  {0, 1, 0},  {0, -1, 0},  {5, 1, 1},  {5, 5, 1},
      {5, 6, 0},  {5, 0, 1},  {1, 1, 1},   {1, 2, 0},
      {0xFFFFFFFFu, 1, 0},  // a negative stored level enables no positive level
      {0xFFFFFFFFu, -1, 1},
  };
  for (const Case& c : cases) {
    UseTraceLevel(c.stored);
    EXPECT_EQ(c.enabled, TraceEnabled(c.level))
        << "stored " << static_cast<int>(c.stored) << ", asked " << c.level;
  }
}

// ---------------------------------------------------------------------------
// Line layout

std::string TimeText(time_t when) {
  char text[32];
  strftime(text, sizeof text, "[%d.%m.%y] [%H:%M:%S", localtime(&when));
  return text;
}

std::string ThreadText() {
  char text[32];
  snprintf(text, sizeof text, "[%03x] ", static_cast<unsigned>(GetCurrentThreadId()));
  return text;
}

// A session at level 5 with a trace file; the banner is already written when a
// test starts.
class TraceFileTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (HasFatalFailure()) return;
    path = dir.File("trace.log");
    ConfigureTrace(5, path);
    TraceSessionOpen(257);
    ASSERT_TRUE(TraceSessionSnapshot().hasTraceFile);
    banner = ReadFileBytes(path);
  }
  void TearDown() override {
    TraceSessionClose();
    RuntimeTest::TearDown();
  }
  // What the trace file received after the banner.
  std::string Written() const { return ReadFileBytes(path).substr(banner.size()); }

  TempDir dir;
  std::string path;
  std::string banner;
};

// Checks the date/time and thread prefix of `line` against the clock readings
// around the call and gives back the rest of the line.
std::string CheckPrefix(const std::string& line, time_t before, time_t after) {
  static const std::regex shape(
      R"(^(\[\d\d\.\d\d\.\d\d\] \[\d\d:\d\d:\d\d)\.\d\d\d\] (\[[0-9a-f]{3,8}\] ))");
  std::smatch match;
  if (!std::regex_search(line, match, shape)) {
    ADD_FAILURE() << "no date/time and thread prefix: " << line;
    return std::string();
  }
  const std::string seconds = match[1].str();
  EXPECT_TRUE(seconds == TimeText(before) || seconds == TimeText(after))
      << seconds << " is not " << TimeText(before) << " or " << TimeText(after);
  EXPECT_EQ(ThreadText(), match[2].str());
  return line.substr(match.length(0));
}

struct LayoutCase {
  const char* what;
  const WideChar* tag;
  const WideChar* message;
  std::string debugRest;  // the debugger text after the prefix
  std::string fileRest;   // the file's bytes after the prefix
};

TEST_F(TraceFileTest, LinesHaveTheLayoutInBothOutputs) {
  const LayoutCase cases[] = {
      {"message ending with a line feed", QV_TAG_COMPONENT, QV_W("Component deinit started\n"),
       " QVONDEMAND : Component deinit started\n", " QVONDEMAND : Component deinit started\r\n"},
      // The thread part ends with a blank, then come the separator blank, the empty tag, " : ".
      {"null tag", nullptr, QV_W("message\n"), "  : message\n", "  : message\r\n"},
      {"empty message", QV_TAG_RUNTIME, QV_W(""), " COMMON : ", " COMMON :\r\n"},
      {"message without a line feed", QV_TAG_COMPONENT, QV_W("abc"), " QVONDEMAND : abc",
       " QVONDEMAND : ab\r\n"},
  };
  for (const LayoutCase& c : cases) {
    const std::string fileBefore = ReadFileBytes(path);
    DebugLog log;
    const time_t before = time(nullptr);
    Trace(1, c.tag, QV_W("%ls"), c.message);
    const time_t after = time(nullptr);

    EXPECT_EQ(c.debugRest, CheckPrefix(log.Text(), before, after)) << c.what;
    const std::string fileLine = ReadFileBytes(path).substr(fileBefore.size());
    EXPECT_EQ(c.fileRest, CheckPrefix(fileLine, before, after)) << c.what;
  }
}

TEST_F(TraceFileTest, FormatsItsArguments) {
  DebugLog log;
  Trace(1, QV_TAG_COMPONENT, QV_W("Exception \"%ls\". Module \"%hs\". Line %d, %#x\n"),
        QV_W("Not enough memory"), "O:\\Components", -272, 0x1a4u);
  EXPECT_EQ(" QVONDEMAND : Exception \"Not enough memory\". Module \"O:\\Components\". Line -272, 0x1a4\n",
            AfterPrefix(log.Text()));
  EXPECT_EQ(" QVONDEMAND : Exception \"Not enough memory\". Module \"O:\\Components\". Line -272, 0x1a4\r\n",
            AfterPrefix(Written()));
}

TEST_F(TraceFileTest, MessagesOf4096CharactersOrMoreAreNotWritten) {
  struct Case {
    size_t length;
    bool written;
  };
  for (const Case& c : {Case{4095, true}, Case{4096, false}, Case{6000, false}}) {
    const std::string body(c.length - 1, 'x');  // and the "\n"
    const std::string fileBefore = ReadFileBytes(path);
    DebugLog log;
    Trace(1, QV_TAG_COMPONENT, QV_W("%hs\n"), body.c_str());
    const std::string fileLine = ReadFileBytes(path).substr(fileBefore.size());
    if (c.written) {
      EXPECT_EQ(" QVONDEMAND : " + body + "\n", AfterPrefix(log.Text())) << c.length;
      EXPECT_EQ(" QVONDEMAND : " + body + "\r\n", AfterPrefix(fileLine)) << c.length;
    } else {
      EXPECT_EQ("", log.Text()) << c.length;
      EXPECT_EQ("", fileLine) << c.length;
    }
  }
}

TEST_F(TraceFileTest, AMessageThatGrowsInTheCodePageIsWrittenWhole) {
  // 3000 characters of U+20AC take more bytes in the narrow text than the line
  // reserves for them, so the line has to grow.
  std::u16string euros(3000, u'\u20ac');
  std::vector<WideChar> message(euros.begin(), euros.end());
  message.push_back('\n');
  message.push_back(0);
  NarrowString narrow;
  ToNarrow(message.data(), narrow);

  DebugLog log;
  Trace(1, QV_TAG_COMPONENT, QV_W("%ls"), message.data());
  EXPECT_EQ(std::string(" QVONDEMAND : ") + narrow.c_str(), AfterPrefix(log.Text()));
  std::string fileRest = narrow.c_str();
  fileRest.back() = '\r';
  EXPECT_EQ(" QVONDEMAND : " + fileRest + "\n", AfterPrefix(Written()));
}

TEST_F(TraceFileTest, LinesOfSeveralThreadsAreWrittenWhole) {
  const int kThreads = 4;
  const int kLines = 50;
  std::vector<std::thread> threads;
  const long droppedBefore = g_traceSession.droppedLines.load();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Trace(5, QV_TAG_COMPONENT, QV_W("thread %d line %d\n"), t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Lines given up after the 1000 ms wait for the mutex (which the trace
  // allows when the machine is so loaded that a holder keeps it that long);
  // any other missing line was lost.
  const long dropped = g_traceSession.droppedLines.load() - droppedBefore;

  const std::vector<std::string> lines = SplitLines(Written(), "\r\n");
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines - dropped), lines.size())
      << dropped << " lines dropped by the mutex wait";
  std::vector<int> next(kThreads, 0);
  long gaps = 0;
  static const std::regex body(R"( QVONDEMAND : thread (\d) line (\d+))");
  for (const std::string& line : lines) {
    std::smatch match;
    const std::string rest = AfterPrefix(line);
    ASSERT_TRUE(std::regex_match(rest, match, body)) << line;
    const int t = std::stoi(match[1].str());
    const int number = std::stoi(match[2].str());
    if (dropped == 0) {
      EXPECT_EQ(next[t], number) << "lines of one thread keep their order";
    } else {
      EXPECT_LE(next[t], number) << "lines of one thread keep their order";
    }
    gaps += number - next[t];
    next[t] = number + 1;
  }
  for (int t = 0; t < kThreads; ++t) gaps += kLines - next[t];
  EXPECT_EQ(gaps, dropped) << "every line missing is one the mutex wait dropped";
}

// True under Wine, whose handles opened for appending only do not append
// atomically between threads as Windows' do.
bool RunningUnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A session whose mutex could not be created still has its trace file, and
// a second handle on it for appending (the session opens one with the file):
// lines reach the file whole, unguarded, and the debugger output as well.
class NoMutexTraceTest : public TraceFileTest {
 protected:
  void SetUp() override {
    TraceFileTest::SetUp();
    if (HasFatalFailure()) return;
    output = g_traceSession.output.load();
    ASSERT_NE(nullptr, output);
    ASSERT_NE(nullptr, output->mutex);
    mutex = output->mutex;
    output->mutex = nullptr;  // as when CreateMutexA failed
    ASSERT_NE(INVALID_HANDLE_VALUE, output->append) << "the session opens its append handle with the file";
  }
  void TearDown() override {
    if (output != nullptr && mutex != nullptr) output->mutex = mutex;
    TraceFileTest::TearDown();
  }

  // Traces kLines lines on each of `threads` threads and checks the file and
  // the debugger output got every line whole, each thread's in order.
  void TraceAndCheck(int threads) {
    const int kLines = 50;
    {
      DebugLog log;
      std::vector<std::thread> running;
      for (int t = 0; t < threads; ++t) {
        running.emplace_back([t] {
          for (int i = 0; i < kLines; ++i)
            Trace(5, QV_TAG_COMPONENT, QV_W("unguarded %d line %d\n"), t, i);
        });
      }
      for (std::thread& thread : running) thread.join();
      EXPECT_EQ(static_cast<size_t>(threads * kLines), log.Lines().size());
    }
    const std::string written = Written();
    const std::vector<std::string> lines = SplitLines(written, "\r\n");
    ASSERT_EQ(static_cast<size_t>(threads * kLines), lines.size());
    EXPECT_EQ("\r\n", written.substr(written.size() - 2));
    std::vector<int> next(threads, 0);
    static const std::regex body(R"( QVONDEMAND : unguarded (\d) line (\d+))");
    for (const std::string& line : lines) {
      std::smatch match;
      const std::string rest = AfterPrefix(line);
      ASSERT_TRUE(std::regex_match(rest, match, body)) << line;
      const int t = std::stoi(match[1].str());
      EXPECT_EQ(next[t], std::stoi(match[2].str())) << "lines of one thread keep their order";
      next[t] += 1;
    }
  }

  TraceOutput* output = nullptr;
  HANDLE mutex = nullptr;
};

TEST_F(NoMutexTraceTest, LinesStillReachTheFileWhole) { TraceAndCheck(1); }

// A mutex whose wait fails outright (not a time-out) leaves the line to go
// out unguarded, as one append, not dropped and not written over another.
TEST_F(NoMutexTraceTest, LinesWhoseMutexWaitFailsStillReachTheFileWhole) {
  output->mutex = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ffffff0));
  ASSERT_EQ(WAIT_FAILED, WaitForSingleObject(output->mutex, 0));
  if (RunningUnderWine()) {
    TraceAndCheck(1);
    return;  // Wine's appends are not atomic between threads (see below)
  }
  TraceAndCheck(4);
}

TEST_F(NoMutexTraceTest, LinesOfSeveralThreadsStillReachTheFileWhole) {
  if (RunningUnderWine())
    GTEST_SKIP() << "Wine does not append atomically between threads through an append-only handle";
  TraceAndCheck(4);
}

// The date/time prefix follows the clock across a second boundary on one
// thread: a second traced before and one after it carry their own seconds.
TEST_F(TraceFileTest, TheTimeFollowsTheClockAcrossASecond) {
  for (int round = 0; round < 2; ++round) {
    // Wait for the start of a second, so that both lines fall well inside theirs.
    const time_t start = time(nullptr);
    while (time(nullptr) == start) Sleep(5);
    const std::string fileBefore = ReadFileBytes(path);
    const time_t before = time(nullptr);
    Trace(1, QV_TAG_COMPONENT, QV_W("second %d\n"), round);
    const time_t after = time(nullptr);
    const std::string line = ReadFileBytes(path).substr(fileBefore.size());
    EXPECT_EQ(" QVONDEMAND : second " + std::to_string(round) + "\r\n",
              CheckPrefix(line, before, after))
        << round;
  }
}

// Lines a few milliseconds apart, from several threads: each line carries the
// milliseconds of the clock at its call and the id of the thread that traced it.
TEST_F(TraceFileTest, EveryLineCarriesItsOwnMillisecondsAndThread) {
  const int kThreads = 3;
  const int kLines = 6;
  struct Call {
    struct _timeb before;
    struct _timeb after;
  };
  std::vector<std::string> threadTexts(kThreads);
  std::vector<std::vector<Call>> calls(kThreads, std::vector<Call>(kLines));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &threadTexts, &calls] {
      threadTexts[t] = ThreadText();
      for (int i = 0; i < kLines; ++i) {
        _ftime(&calls[t][i].before);
        Trace(5, QV_TAG_COMPONENT, QV_W("thread %d line %d\n"), t, i);
        _ftime(&calls[t][i].after);
        Sleep(3);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = SplitLines(Written(), "\r\n");
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  static const std::regex shape(
      R"(^\[\d\d\.\d\d\.\d\d\] \[\d\d:\d\d:\d\d\.(\d\d\d)\] (\[[0-9a-f]{3,8}\] ) QVONDEMAND : thread (\d) line (\d+)$)");
  int millisecondsChecked = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int t = std::stoi(match[3].str());
    const int i = std::stoi(match[4].str());
    ASSERT_TRUE(t < kThreads && i < kLines) << line;
    EXPECT_EQ(threadTexts[t], match[2].str()) << line;
    const Call& call = calls[t][i];
    if (call.before.time != call.after.time) continue;  // the clock passed a second
    const unsigned ms = static_cast<unsigned>(std::stoi(match[1].str()));
    EXPECT_LE(call.before.millitm, ms) << line;
    EXPECT_GE(call.after.millitm, ms) << line;
    ++millisecondsChecked;
  }
  EXPECT_GT(millisecondsChecked, kThreads * kLines / 2);
}

TEST_F(TraceFileTest, AFailedAllocationPassesOutAndLeavesNothingBehind) {
  // Trace takes three blocks: the line, the converted tag, the converted message.
  for (int skip = 0; skip < 3; ++skip) {
    const long liveBefore = HVControlHeapLiveBlocks();
    const std::string fileBefore = ReadFileBytes(path);
    HVControlHeapFailAlloc(skip, 1);
    int code = 0;
    try {
      Trace(1, QV_TAG_COMPONENT, QV_W("never written\n"));
    } catch (const CLMemoryException& e) {
      code = e.code;
    }
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(1, code) << "failing allocation " << skip;
    EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks()) << "failing allocation " << skip;
    const std::string written = ReadFileBytes(path).substr(fileBefore.size());
    EXPECT_EQ(std::string::npos, written.find("never written")) << "failing allocation " << skip;
    // The heap's own failure line still gets out.
    EXPECT_EQ(" COMMON : Memory allocation error - given pointer = NULL\r\n", AfterPrefix(written))
        << "failing allocation " << skip;
  }
}

// ---------------------------------------------------------------------------
// Without a trace file

TEST_F(RuntimeTest, WithoutATraceFileOnlyTheDebuggerGetsTheLine) {
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", 5);
  TraceSessionOpen(257);
  ASSERT_FALSE(TraceSessionSnapshot().hasTraceFile);
  DebugLog log;
  Trace(5, QV_TAG_COMPONENT, QV_W("only here %d\n"), 7);
  EXPECT_EQ(" QVONDEMAND : only here 7\n", AfterPrefix(log.Text()));
  TraceSessionClose();
}

// The heap's own failure lines, built on the stack: the line of Trace for a
// short message; a message longer than the line is cut at whole characters and
// the line still ends with "\n".
// A text as the ANSI code page writes it: "\u00e9" is two bytes in UTF-8 (the
// POSIX layer's code page), one in Windows-1252.
std::string InAnsiCodePage(const std::u16string& text) {
  std::vector<WideChar> wide(text.begin(), text.end());
  const int size = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? static_cast<size_t>(bytes) : 0u, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), size, &out[0], bytes, nullptr, nullptr);
  return out;
}

TEST_F(RuntimeTest, LinesWithoutTheHeapAreCutNotDropped) {
  struct Case {
    const char* what;
    std::u16string message;
    std::string expectedStart;  // of the text after " COMMON : "
    bool cut;
    std::string unit;  // one character of the message, as the line carries it
  };
  const Case cases[] = {
      {"short", u"Memory allocation error\n", "Memory allocation error\n", false, ""},
      {"no line feed", u"no line feed", "no line feed", false, ""},
      {"long ASCII", std::u16string(3000, u'x') + u"\n", std::string(900, 'x'), true, "x"},
      {"long, not ASCII", std::u16string(1500, u'\u00e9') + u"\n",
       InAnsiCodePage(u"\u00e9\u00e9\u00e9"), true, InAnsiCodePage(u"\u00e9")},
  };
  for (const Case& c : cases) {
    DebugLog log;
    std::vector<WideChar> message(c.message.begin(), c.message.end());
    message.push_back(0);
    TraceWithoutHeap(QV_TAG_RUNTIME, message.data());
    const std::string text = log.Text();
    ASSERT_FALSE(text.empty()) << c.what;
    EXPECT_LT(text.size(), static_cast<size_t>(kLineWithoutHeapBytes)) << c.what;
    const std::string after = AfterPrefix(text);
    ASSERT_EQ(0u, after.find(" COMMON : ")) << c.what;
    const std::string body = after.substr(10);
    EXPECT_EQ(0u, body.find(c.expectedStart)) << c.what;
    if (!c.cut) {
      EXPECT_EQ(c.expectedStart, body) << c.what;
      continue;
    }
    ASSERT_EQ('\n', text.back()) << c.what;
    const std::string kept = body.substr(0, body.size() - 1);
    // Only whole characters of the message are kept, and most of the line is used.
    EXPECT_GT(kept.size(), 800u) << c.what;
    const std::string& unit = c.unit;
    ASSERT_FALSE(unit.empty()) << c.what;
    EXPECT_EQ(0u, kept.size() % unit.size()) << c.what;
    for (size_t at = 0; at + unit.size() <= kept.size(); at += unit.size())
      ASSERT_EQ(unit, kept.substr(at, unit.size())) << c.what << " at " << at;
  }
}

TEST_F(RuntimeTest, FailingWritesToTheTraceFileStillLeaveTheDebuggerLine) {
  // A device that opens but refuses every write as a full disk.
  ConfigureTrace(5, "/dev/full");
  TraceSessionOpen(257);
  if (!TraceSessionSnapshot().hasTraceFile) {
    TraceSessionClose();
    GTEST_SKIP() << "no full-disk device to open here";
  }
  DebugLog log;
  Trace(5, QV_TAG_COMPONENT, QV_W("still shown\n"));
  EXPECT_EQ(4, LastFileError()) << "the line's writes failed with a full disk";
  EXPECT_EQ(" QVONDEMAND : still shown\n", AfterPrefix(log.Text()));
  TraceSessionClose();
}

TEST_F(RuntimeTest, ATraceFileThatCouldNotBeOpenedLeavesTracesFreeOfItsMutex) {
  // Another thread holds the mutex of the configured path for as long as the
  // line takes: a writer that still waited for it would time out and drop the
  // line, so the line reaching the debugger shows that nobody waits.
  TempDir dir;
  const std::string path = dir.File("missing") + "/trace.log";
  ConfigureTrace(5, path);
  TraceSessionOpen(257);
  ASSERT_FALSE(TraceSessionSnapshot().hasTraceFile);

  std::string mutexName;
  {
    NarrowString name;
    BuildMutexNameFor(path.c_str(), name);
    mutexName = name.c_str();
  }
  std::promise<void> holderReady;
  std::promise<void> lineDone;
  std::shared_future<void> done = lineDone.get_future().share();
  DWORD holderWait = WAIT_FAILED;
  std::thread holder([&] {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
    holderWait = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
    holderReady.set_value();
    done.wait_for(std::chrono::seconds(10));
    if (mutex) {
      if (holderWait == WAIT_OBJECT_0) ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  });
  holderReady.get_future().wait();

  DebugLog log;
  Trace(5, QV_TAG_COMPONENT, QV_W("not held up\n"));
  lineDone.set_value();
  holder.join();

  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), holderWait) << "the holder owns the mutex";
  EXPECT_EQ(" QVONDEMAND : not held up\n", AfterPrefix(log.Text()));
  TraceSessionClose();
}

}  // namespace
