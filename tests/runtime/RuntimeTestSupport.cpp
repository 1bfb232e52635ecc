/*
 * Puts the runtime into a known state for each test and takes back what a test leaves behind. One
 * static object sets up the heap lock and the trace lock before any test runs. The fixtures reset
 * the simulated host around each test, then count the sessions and heap references still held.
 * HeapHeldTest adds a reference and a block count, so its SetUp runs the base first and its
 * TearDown runs the base last. The free functions store the trace values and cut trace output into
 * comparable lines.
 */
#include "tests/runtime/RuntimeTestSupport.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/DebugOutput.h"
#include "runtime/ModuleHeap.h"
#include "runtime/TraceSession.h"

// 101 is 257 in hexadecimal, the id that UseTraceLevel opens, so the key and that id must change
// together.
const char kComponentKey[] = "Software\\QuenvarLab\\Components\\101";

namespace {

// The runtime's static set-up, in the order the component's static initialisers
// run it: the module heap's lock, then the trace lock.
struct RuntimeStaticSetUp {
  RuntimeStaticSetUp() {
    ModuleHeapSetUp();
    TraceSessionSetUp();
  }
  ~RuntimeStaticSetUp() {
    TraceSessionTearDown();
    ModuleHeapTearDown();
  }
};
RuntimeStaticSetUp g_runtimeSetUp;

}  // namespace

hOBJECT TestRoot() {
  hOBJECT root = nullptr;
  HVGetRoot(&root);
  return root;
}

void ConfigureTrace(unsigned level, const std::string& traceFile) {
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", level);
  HVControlRegistrySetString(kComponentKey, "TraceFile", traceFile.c_str());
}

// Must run with no session open, since a further open only counts and would not read the level.
void UseTraceLevel(unsigned level) {
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", level);
  HVControlRegistryDelete(kComponentKey, "TraceFile");
  TraceSessionOpen(257);
  TraceSessionClose();
  HVControlRegistryDelete(kComponentKey, "TraceLevel");
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The terminator must not be empty: find would match at start each time and the loop would not
// advance.
std::vector<std::string> SplitLines(const std::string& text, const std::string& terminator) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(terminator, start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + terminator.size();
  }
  // Text that ends with the terminator gives no empty last piece: "a\n\nb\n" becomes "a", "" and
  // "b".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string AfterPrefix(const std::string& line) {
  // The pattern takes one space after the thread id; the space that starts " TAG : message" is a
  // second one.
  static const std::regex prefix(R"(^\[\d\d\.\d\d\.\d\d\] \[\d\d:\d\d:\d\d\.\d\d\d\] \[[0-9a-f]{3,8}\] )");
  std::smatch match;
  if (!std::regex_search(line, match, prefix)) return std::string();
  return line.substr(match.length(0));
}

// ---------------------------------------------------------------------------

struct DebugLog::Impl {
  DebugOutputCapture capture;
};

DebugLog::DebugLog() : m_impl(new Impl) {}
DebugLog::~DebugLog() = default;

std::string DebugLog::Text() const { return m_impl->capture.Text(); }

std::vector<std::string> DebugLog::Lines() const { return SplitLines(Text(), "\n"); }

// ---------------------------------------------------------------------------

void RuntimeTest::SetUp() {
  HVControlReset();
  HVControlRegistryUseMemory();
  // The level outlives the last close, so without this a test would start with the level of the
  // one before.
  UseTraceLevel(0);
  ASSERT_EQ(0, ModuleHeapSnapshot().refCount);
  ASSERT_EQ(0, TraceSessionSnapshot().openCount);
}

void RuntimeTest::TearDown() {
  long sessions = 0;
  // Sessions go first: the last close gives back the sessions' own heap reference, so the loop
  // below counts only those the test took itself.
  while (TraceSessionSnapshot().openCount > 0) {
    TraceSessionClose();
    ++sessions;
  }
  long references = 0;
  while (ModuleHeapSnapshot().refCount > 0) {
    HeapRelease();
    ++references;
  }
  EXPECT_EQ(0, sessions) << "sessions left open by the test";
  EXPECT_EQ(0, references) << "heap references left by the test";
  HVControlReset();
}

void HeapHeldTest::SetUp() {
  RuntimeTest::SetUp();
  // A failed ASSERT in the base SetUp returns only from that function, so it has to be asked for
  // here.
  if (HasFatalFailure()) return;
  HeapAcquire(TestRoot());
  ASSERT_NE(nullptr, ModuleHeapSnapshot().frameworkHeap);
  m_liveBlocksBefore = HVControlHeapLiveBlocks();
}

void HeapHeldTest::TearDown() {
  // Counted while the fixture still holds its reference, the same state in which the first count
  // was taken.
  EXPECT_EQ(m_liveBlocksBefore, HVControlHeapLiveBlocks()) << "blocks not given back";
  if (ModuleHeapSnapshot().refCount > 0) HeapRelease();
  RuntimeTest::TearDown();
}
