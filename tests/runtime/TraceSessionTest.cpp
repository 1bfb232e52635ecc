// The trace session: the registry key and values it reads, what it sets up on
// the first open and gives back on the last close, its failure table, the
// banner, the mutex name and the system line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/SystemVersion.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "runtime/TraceSessionState.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

const std::string kRule(78, '=');

// The name of the mutex that guards `traceFile`.
std::string TraceMutexName(const std::string& traceFile) {
  // Works without a session, because it takes a heap reference of its own for the time the name is
  // built. The inner braces end the NarrowString while that reference is still held, and the text
  // leaves as a std::string that does not depend on the heap.
  HeapAcquire(nullptr);
  std::string text;
  {
    NarrowString name;
    BuildMutexNameFor(traceFile.c_str(), name);
    text = name.c_str();
  }
  HeapRelease();
  return text;
}

// Whether the mutex that guards `traceFile` exists now: a handle of our own is
// created and given back at once, so asking leaves nothing behind.
bool TraceMutexExists(const std::string& traceFile) {
  // The name is built before the last error is cleared, so that nothing done for it can change the
  // error that is read below.
  const std::string name = TraceMutexName(traceFile);
  SetLastError(0);
  // CreateMutexA succeeds whether or not the mutex exists and only the last error tells the two
  // apart. It is therefore read at once, before the expectation or CloseHandle can overwrite it.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  const DWORD error = GetLastError();
  EXPECT_NE(nullptr, mutex) << name;
  if (mutex) CloseHandle(mutex);
  return error == ERROR_ALREADY_EXISTS;
}

// The fixture for tests that write a trace file. The mutex name is built from the path, so a test
// that needs a fresh mutex can get one by changing path.
class TraceSessionTest : public RuntimeTest {
 protected:
  // A line without the trace prefix becomes an empty string and is not dropped, so the indices
  // match those of the raw file. "old line" at index 0, for example, comes back as "" at index 0.
  std::vector<std::string> FileLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(ReadFileBytes(path), "\r\n")) {
      lines.push_back(AfterPrefix(line));
    }
    return lines;
  }
  // Must stay declared before path, whose initialiser calls dir.File; members are initialised in
  // the order of their declaration.
  TempDir dir;
  std::string path = dir.File("session.log");
};

// ---------------------------------------------------------------------------
// Registry

TEST_F(TraceSessionTest, ReadsTheKeyOfTheComponentIdInHexadecimal) {
  struct Case {
    unsigned long id;
    const char* key;
  };
  // 257 is 0x101, 0xABC keeps its letters in lower case and 0 gives a single digit, so the id is
  // written without padding or a 0x prefix. No values are stored here: the name of the opened key
  // is all that is compared.
  const Case cases[] = {
      {257, "Software\\QuenvarLab\\Components\\101"},
      {0xABC, "Software\\QuenvarLab\\Components\\abc"},
      {0, "Software\\QuenvarLab\\Components\\0"},
  };
  for (const Case& c : cases) {
    HVControlReset();
    TraceSessionOpen(c.id);
    EXPECT_EQ(c.key, HVControlRegistryLastOpenedKey()) << c.id;
    TraceSessionClose();
  }
}

TEST_F(TraceSessionTest, FirstOpenReadsLevelAndFileAndClosesTheRegistry) {
  ConfigureTrace(3, path);
  HVControlReset();  // count only the open's own calls; the values are set again below
  ConfigureTrace(3, path);
  // Recording covers the open alone, so the list compared below holds no call made by the set-up
  // or by TestRoot.
  HVControlRecordCalls(true);
  TraceSessionOpen(257);
  HVControlRecordCalls(false);
  const TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_EQ(1, info.openCount);
  EXPECT_EQ(3, info.level);
  EXPECT_STREQ(path.c_str(), info.fileName);
  EXPECT_TRUE(info.hasTraceFile);
  EXPECT_TRUE(info.hasMutex);
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::ObjectCreate));
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::PropertySetDWord));
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::ObjectCreateDone));
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::RegistryOpenKey));
  // One read for each value, "TraceLevel" and "TraceFile"; both come from the same opened key.
  EXPECT_EQ(2ul, HVControlCallCount(HVOp::RegistryGetValue));
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::RegistryCloseKey));
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::ObjectClose));  // the registry object

  // The calls in their order, with their arguments; the heap object is made
  // on the root before the registry object.
  hOBJECT root = TestRoot();
  // GetRoot calls are left out, so the test does not depend on how often or when the root is asked
  // for. Nine calls remain: one for the heap, one that creates the registry object and seven on
  // that object.
  std::vector<HVCall> calls;
  for (const HVCall& call : HVControlCalls())
    if (call.op != HVOp::GetRoot) calls.push_back(call);
  ASSERT_EQ(9u, calls.size());
  typedef std::vector<uint64_t> Args;
  EXPECT_EQ(HVOp::ObjectCreateQuick, calls[0].op);
  EXPECT_EQ(root, calls[0].object);
  EXPECT_EQ(Args({HV_IID_HEAP, HV_PID_HEAP, 0}), calls[0].args);
  EXPECT_EQ(HVOp::ObjectCreate, calls[1].op);
  EXPECT_EQ(root, calls[1].object);
  EXPECT_EQ(Args({13, 6, 0}), calls[1].args);
  // The record of ObjectCreate shows the parent, not the new handle. The handle is taken from the
  // next call, and the checks below then require the later registry calls to use the same one.
  hOBJECT registry = calls[2].object;
  // These five calls are calls[2] to calls[6]. The arguments 4 and 260 of the two reads are the
  // sizes in bytes offered for the level and for the file name. The two closing calls are checked
  // separately after the loop, the key before the object.
  const struct {
    HVOp op;
    Args args;
    const char* text;
  } expected[] = {
      {HVOp::PropertySetDWord, {0x20601000u, 1}, ""},
      {HVOp::ObjectCreateDone, {}, ""},
      {HVOp::RegistryOpenKey, {0x80000002u, 0}, "Software\\QuenvarLab\\Components\\101"},
      {HVOp::RegistryGetValue, {4}, "TraceLevel"},
      {HVOp::RegistryGetValue, {260}, "TraceFile"},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expected[i].op, calls[2 + i].op) << i;
    EXPECT_EQ(registry, calls[2 + i].object) << i;
    EXPECT_EQ(expected[i].args, calls[2 + i].args) << i;
    EXPECT_EQ(expected[i].text, calls[2 + i].text) << i;
  }
  EXPECT_EQ(HVOp::RegistryCloseKey, calls[7].op);
  EXPECT_EQ(registry, calls[7].object);
  EXPECT_EQ(HVOp::ObjectClose, calls[8].op);
  EXPECT_EQ(registry, calls[8].object);

  // Further opens only count: the registry is not read again.
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", 1);
  // The registry now says 1 but the level must stay 3, which shows that a second open does not
  // take up new values.
  TraceSessionOpen(257);
  EXPECT_EQ(2, TraceSessionSnapshot().openCount);
  EXPECT_EQ(3, TraceSessionSnapshot().level);
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::RegistryOpenKey));
  TraceSessionClose();
  TraceSessionClose();
}

// One row of the failure table: the call that fails and what the open must still achieve. `skip`
// is the number of calls of `op` that succeed first, so RegistryGetValue with 0 fails the level
// and with 1 fails the file name. The two close counts follow how far the open got: when
// ObjectCreateDone fails there is an object to close but no key, and when ObjectCreate fails there
// is neither.
struct FailureCase {
  const char* what;
  HVOp op;
  int skip;
  bool levelRead;
  bool traceFile;
  unsigned long closeKeyCalls;
  unsigned long objectCloseCalls;  // during the open
};

// A registry failure does not fail the open: it still counts and still holds its heap reference,
// so it needs its close like any other. The two values are independent, since a level that cannot
// be read does not stop the file name from being used, nor the other way round.
TEST_F(TraceSessionTest, FailuresLeaveLessConfigurationButTheOpenCounts) {
  const FailureCase cases[] = {
      {"registry object cannot be created", HVOp::ObjectCreate, 0, false, false, 0, 0},
      {"ObjectCreateDone fails", HVOp::ObjectCreateDone, 0, false, false, 0, 1},
      {"OpenKey fails", HVOp::RegistryOpenKey, 0, false, false, 0, 1},
      {"TraceLevel cannot be read", HVOp::RegistryGetValue, 0, false, true, 1, 1},
      {"TraceFile cannot be read", HVOp::RegistryGetValue, 1, true, false, 1, 1},
  };
  int round = 0;
  for (const FailureCase& c : cases) {
    // The open starts from 2 while the registry holds 4, so the level found afterwards tells
    // whether the value was read.
    UseTraceLevel(2);  // the level the open starts from
    // Comes after UseTraceLevel because that helper makes an open of its own, whose calls would
    // otherwise be in the counts. The values are stored after the reset for the same reason as in
    // the test above: it takes them away.
    HVControlReset();
    path = dir.File("session" + std::to_string(++round) + ".log");  // a fresh file: a fresh mutex
    ConfigureTrace(4, path);
    HVControlFail(c.op, -1, c.skip, 1);
    TraceSessionOpen(257);
    // The fault is lifted before the close, so the close is tested as it normally runs.
    HVControlClearFaults();

    const TraceSessionInfo info = TraceSessionSnapshot();
    EXPECT_EQ(1, info.openCount) << c.what;
    EXPECT_EQ(1, ModuleHeapSnapshot().refCount) << c.what;
    EXPECT_EQ(c.levelRead ? 4 : 2, info.level) << c.what;
    EXPECT_EQ(c.traceFile, info.hasTraceFile) << c.what;
    EXPECT_EQ(c.traceFile, info.hasMutex) << c.what;
    EXPECT_EQ(c.traceFile, info.hasFileName) << c.what;
    EXPECT_EQ(c.closeKeyCalls, HVControlCallCount(HVOp::RegistryCloseKey)) << c.what;
    EXPECT_EQ(c.objectCloseCalls, HVControlCallCount(HVOp::ObjectClose)) << c.what;

    TraceSessionClose();
    EXPECT_EQ(0, TraceSessionSnapshot().openCount) << c.what;
    EXPECT_EQ(0, ModuleHeapSnapshot().refCount) << c.what;
  }
}

// No root, whether the call fails or succeeds without giving one.
TEST_F(TraceSessionTest, NoRootMeansNothingHappensAndTheOpenDoesNotCount) {
  // The two ways differ only in what HVGetRoot reports; the open must treat both alike and stop
  // before it makes a heap or reads a key. The registry holds level 5, so a level of 0 afterwards
  // shows that it was not read.
  for (bool callFails : {true, false}) {
    SCOPED_TRACE(callFails ? "HVGetRoot fails" : "HVGetRoot succeeds with a null root");
    HVControlReset();
    ConfigureTrace(5, path);
    if (callFails) {
      HVControlFail(HVOp::GetRoot, -1);
    } else {
      HVControlGetRootGivesNull(1);
    }
    TraceSessionOpen(257);
    HVControlClearFaults();
    EXPECT_EQ(0, TraceSessionSnapshot().openCount);
    EXPECT_EQ(0, ModuleHeapSnapshot().refCount);
    EXPECT_EQ(0, TraceSessionSnapshot().level);
    EXPECT_EQ(0ul, HVControlCallCount(HVOp::RegistryOpenKey));
    EXPECT_EQ(0ul, HVControlCallCount(HVOp::ObjectCreateQuick));
    TraceSessionClose();  // nothing open: nothing happens
    EXPECT_EQ(0, ModuleHeapSnapshot().refCount);
  }
}

// The level is read as raw bytes into a 32-bit value preset to 0, and the type of the registry
// value plays no part. The single byte 7 therefore gives 07 00 00 00, which is 7, and the text "5"
// gives 35 00 00 00, which is 0x35 and not 5.
TEST_F(TraceSessionTest, TheLevelIsTheFourBytesReadWhateverTheValueType) {
  struct Case {
    const char* what;
    const char* text;                  // stored as a text value when set
    std::vector<unsigned char> bytes;  // stored as a binary value otherwise
    long level;
  };
  const Case cases[] = {
      {"four binary bytes, little-endian", nullptr, {5, 0, 0, 0}, 5},
      {"one byte: the rest stays as preset, 0", nullptr, {7}, 7},
      {"all bits set: a negative level", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"text \"5\": its bytes and zero are taken as they are", "5", {}, 0x35},
  };
  for (const Case& c : cases) {
    // 2 is none of the expected levels, so a value that was not taken up would show.
    UseTraceLevel(2);
    if (c.text) {
      HVControlRegistrySetString(kComponentKey, "TraceLevel", c.text);
    } else {
      HVControlRegistrySetBinary(kComponentKey, "TraceLevel", c.bytes.data(),
                                 static_cast<unsigned>(c.bytes.size()));
    }
    TraceSessionOpen(257);
    EXPECT_EQ(c.level, TraceSessionSnapshot().level) << c.what;
    TraceSessionClose();
  }
}

TEST_F(TraceSessionTest, AFileNameOfTheWholeBufferIsCutWithinIt) {
  // Stored as a binary value so that no zero is added to it. Of the 260 bytes the last gives way
  // to the terminating zero, which leaves 259 letters.
  const std::string name(260, 'a');  // no terminating zero within 260 bytes
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", 1);
  HVControlRegistrySetBinary(kComponentKey, "TraceFile", name.data(), 260);
  TraceSessionOpen(257);
  const TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_TRUE(info.hasFileName);
  EXPECT_EQ(std::string(259, 'a'), info.fileName);
  TraceSessionClose();
}

// ---------------------------------------------------------------------------
// Trace file, mutex and banner

TEST_F(TraceSessionTest, FirstOpenWritesTheBannerEvenAtLevelZero) {
  HVControlRegistrySetString(kComponentKey, "TraceFile", path.c_str());  // no TraceLevel
  TraceSessionOpen(257);
  EXPECT_EQ(0, TraceSessionSnapshot().level);
  // TraceEnabled(1) is 0 here, yet two lines reach the file: the banner does not depend on the
  // level.
  EXPECT_EQ(0, TraceEnabled(1));
  TraceSessionClose();

  const std::vector<std::string> lines = FileLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" START_SESSION : " + kRule, lines[0]);
  // Only the start of the line is compared, because the rest names the system the test runs on.
  EXPECT_EQ(0u, lines[1].find(" SYSTEM_INFO : Microsoft Windows ")) << lines[1];
}

TEST_F(TraceSessionTest, BannerCarriesTheSystemLine) {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwPlatformId = VER_PLATFORM_WIN32_NT;
  version.dwMajorVersion = 5;
  version.dwMinorVersion = 1;
  strcpy(version.szCSDVersion, "Service Pack 2");
  // Must be set before the open, which is when the system line is written. The skip comes before
  // any session is opened, so it leaves nothing for TearDown to find.
  if (!SetSystemVersionOverride(&version)) GTEST_SKIP() << "the system version cannot be set here";
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  SetSystemVersionOverride(nullptr);
  TraceSessionClose();
  EXPECT_EQ((std::vector<std::string>{" START_SESSION : " + kRule,
                                      " SYSTEM_INFO : Microsoft Windows XP, Service Pack 2"}),
            FileLines());
}

// The last close gives the mutex back, so the next first open creates it again and writes another
// banner. The seven lines are the old one and, for each of the two sessions, two banner lines and
// one trace.
TEST_F(TraceSessionTest, AnExistingFileIsAppendedToAndANewFirstOpenWritesANewBanner) {
  WriteFileBytes(path, "old line\r\n");
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  Trace(1, QV_TAG_COMPONENT, QV_W("first\n"));
  TraceSessionClose();

  // The second trace is made at level 5, which the first session's level of 1 would have held
  // back. It reaches the file only because the new first open reads the level again.
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", 5);
  TraceSessionOpen(257);
  EXPECT_EQ(5, TraceSessionSnapshot().level);  // read again
  Trace(5, QV_TAG_COMPONENT, QV_W("second\n"));
  TraceSessionClose();

  const std::vector<std::string> raw = SplitLines(ReadFileBytes(path), "\r\n");
  ASSERT_EQ(7u, raw.size());
  EXPECT_EQ("old line", raw[0]);
  // lines[0] is empty because "old line" has no trace prefix; that line is checked in its raw form
  // above.
  const std::vector<std::string> lines = FileLines();
  EXPECT_EQ(" START_SESSION : " + kRule, lines[1]);
  EXPECT_EQ(0u, lines[2].find(" SYSTEM_INFO : ")) << lines[2];
  EXPECT_EQ(" QVONDEMAND : first", lines[3]);
  EXPECT_EQ(" START_SESSION : " + kRule, lines[4]);
  EXPECT_EQ(0u, lines[5].find(" SYSTEM_INFO : ")) << lines[5];
  EXPECT_EQ(" QVONDEMAND : second", lines[6]);
}

// The banner is written by whoever creates the mutex. An open that finds it already there joins a
// file in use: it adds no banner, but its traces are appended as usual.
TEST_F(TraceSessionTest, AMutexThatAlreadyExistsGivesNoBannerAndStaysFree) {
  // Another user of the same trace file holds the mutex open (not owned).
  HANDLE other = CreateMutexA(nullptr, FALSE, TraceMutexName(path).c_str());
  ASSERT_NE(nullptr, other);

  WriteFileBytes(path, "old line\r\n");
  ConfigureTrace(1, path);
  TraceSessionOpen(257);
  const TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_TRUE(info.hasTraceFile);
  EXPECT_TRUE(info.hasMutex);
  EXPECT_EQ("old line\r\n", ReadFileBytes(path)) << "no banner";

  // The opening thread does not own the mutex: another thread takes it at once.
  DWORD wait = WAIT_FAILED;
  // The wait has to be on another thread. A Windows mutex can be taken again by the thread that
  // owns it, so a wait here would succeed even if the open had kept it. The timeout of 0 makes an
  // owned mutex show as a failure at once, and the release must come from the thread that took it.
  std::thread taker([&] {
    wait = WaitForSingleObject(other, 0);
    if (wait == WAIT_OBJECT_0) ReleaseMutex(other);
  });
  taker.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), wait);

  Trace(1, QV_TAG_COMPONENT, QV_W("appended\n"));
  TraceSessionClose();
  CloseHandle(other);
  const std::vector<std::string> raw = SplitLines(ReadFileBytes(path), "\r\n");
  ASSERT_EQ(2u, raw.size());
  EXPECT_EQ("old line", raw[0]);
  EXPECT_EQ(" QVONDEMAND : appended", AfterPrefix(raw[1]));
}

TEST_F(TraceSessionTest, WithoutTraceFileValueTracesGoToTheDebuggerOnly) {
  HVControlRegistrySetDWord(kComponentKey, "TraceLevel", 5);
  TraceSessionOpen(257);
  const TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_FALSE(info.hasFileName);
  EXPECT_FALSE(info.hasTraceFile);
  EXPECT_FALSE(info.hasMutex);
  // Begins after the open, so the comparison below finds exactly the one trace and nothing that
  // the open itself may have sent.
  DebugLog log;
  Trace(5, QV_TAG_COMPONENT, QV_W("to the debugger\n"));
  EXPECT_EQ(" QVONDEMAND : to the debugger\n", AfterPrefix(log.Text()));
  TraceSessionClose();
}

// The name is kept although its file could not be opened, and goes only with the last close. The
// mutex must not outlive the failed open; otherwise a later user of the same name would take the
// file as in use and write no banner.
TEST_F(TraceSessionTest, ATraceFileThatCannotBeOpenedLeavesNoFileAndNoMutex) {
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {
      {"empty name", ""},
      {"folder does not exist", dir.File("missing") + "/trace.log"},
  };
  for (const Case& c : cases) {
    ConfigureTrace(5, c.name);
    // Begins before the open, unlike in the test above, so that a banner sent to the debugger
    // would be caught too.
    DebugLog log;
    TraceSessionOpen(257);
    const TraceSessionInfo info = TraceSessionSnapshot();
    EXPECT_TRUE(info.hasFileName) << c.what;  // kept until the last close
    EXPECT_EQ(c.name, info.fileName) << c.what;
    EXPECT_FALSE(info.hasTraceFile) << c.what;
    EXPECT_FALSE(info.hasMutex) << c.what;
    if (!c.name.empty()) {
      EXPECT_FALSE(TraceMutexExists(c.name)) << c.what << ": the handle is closed";
    }
    EXPECT_EQ(std::string::npos, log.Text().find("START_SESSION")) << c.what;
    TraceSessionClose();
    EXPECT_FALSE(TraceSessionSnapshot().hasFileName) << c.what;
  }
}

TEST_F(TraceSessionTest, LastCloseGivesEverythingBackButKeepsTheLevel) {
  ConfigureTrace(5, path);
  TraceSessionOpen(257);
  TraceSessionOpen(257);
  EXPECT_EQ(1, ModuleHeapSnapshot().refCount);  // one reference for the sessions together
  const std::string beforeClose = ReadFileBytes(path);
  TraceSessionClose();
  EXPECT_EQ(1, ModuleHeapSnapshot().refCount);
  // A close that is not the last writes nothing, not even a heap line.
  EXPECT_EQ(beforeClose, ReadFileBytes(path));
  EXPECT_TRUE(TraceSessionSnapshot().hasTraceFile);  // still one session open
  EXPECT_TRUE(TraceMutexExists(path));
  TraceSessionClose();
  EXPECT_FALSE(TraceMutexExists(path)) << "the last close gives the mutex back";

  const TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_EQ(0, info.openCount);
  EXPECT_FALSE(info.hasFileName);
  EXPECT_FALSE(info.hasTraceFile);
  EXPECT_FALSE(info.hasMutex);
  EXPECT_EQ(0, ModuleHeapSnapshot().refCount);
  EXPECT_EQ(5, info.level);
  // The level stays in the session state after the last close, so tracing remains enabled although
  // no session is open.
  EXPECT_EQ(1, TraceEnabled(5));

  // With the heap back and no file, a trace reaches the debugger only.
  const std::string before = ReadFileBytes(path);
  // Taken before the log begins and given back while it still runs. That is why the trace must be
  // the first line of the log, and why only that line is compared.
  HeapAcquire(nullptr);
  DebugLog log;
  Trace(5, QV_TAG_COMPONENT, QV_W("after the session\n"));
  HeapRelease();
  // Lines() takes the "\n" away; it is added again to compare the message as it was traced.
  EXPECT_EQ(" QVONDEMAND : after the session\n", AfterPrefix(log.Lines().at(0) + "\n"));
  EXPECT_EQ(before, ReadFileBytes(path));
}

// A memory failure differs from a registry failure: the exception leaves the open, and the open
// does not count. Each round moves the failure one allocation further, so the undoing is tested
// from every point the open can reach.
TEST_F(TraceSessionTest, AMemoryFailureInTheFirstOpenIsUndone) {
  // Make the n-th allocation of the first open fail, for every n until the open
  // gets through: each failed open must leave nothing behind.
  ConfigureTrace(1, path);
  const long objectsBefore = HVControlHeapObjectsOpen();
  bool succeeded = false;
  // The limit only ends the loop if the open does not get through; the check after the loop then
  // fails the test.
  for (int skip = 0; skip < 100 && !succeeded; ++skip) {
    const std::string fileBefore = ReadFileBytes(path);
    HVControlHeapFailAlloc(skip, 1);
    int code = 0;
    try {
      TraceSessionOpen(257);
      succeeded = true;
    } catch (const CLMemoryException& e) {
      code = e.code;
    }
    // In the last round the open makes fewer allocations than are skipped, so the failure is still
    // waiting. It is switched off here before it can hit a later allocation.
    HVControlHeapFailAlloc(0, 0);
    if (succeeded) {
      EXPECT_EQ(1, TraceSessionSnapshot().openCount);
      TraceSessionClose();
      break;
    }
    EXPECT_TRUE(code == 1 || code == 5) << "allocation " << skip << ": code " << code;
    const TraceSessionInfo info = TraceSessionSnapshot();
    EXPECT_EQ(0, info.openCount) << "allocation " << skip;
    EXPECT_FALSE(info.hasFileName) << "allocation " << skip;
    EXPECT_FALSE(info.hasTraceFile) << "allocation " << skip;
    EXPECT_EQ(0, ModuleHeapSnapshot().refCount) << "allocation " << skip;
    EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen()) << "allocation " << skip;
    // The counts add up over the rounds because nothing resets them in the loop, so they are
    // compared with each other and not with a number. Wherever the failure came, a key that was
    // opened must have been closed.
    EXPECT_EQ(HVControlCallCount(HVOp::RegistryOpenKey), HVControlCallCount(HVOp::RegistryCloseKey))
        << "allocation " << skip;

    // The mutex is gone too: the next open creates it afresh and writes a banner.
    TraceSessionOpen(257);
    TraceSessionClose();
    // Cuts off what the file held when the round began, so a banner from an earlier round is not
    // found again.
    const std::string added = ReadFileBytes(path).substr(fileBefore.size());
    EXPECT_NE(std::string::npos, added.find(" START_SESSION : " + kRule)) << "allocation " << skip;
  }
  EXPECT_TRUE(succeeded);
}

// The first open keeps the session alive throughout, so the 120 opens and closes on the three
// threads only move the count. They must not close the file under the two tracing threads, and the
// count must be back at 1 once all threads have ended.
TEST_F(TraceSessionTest, OpensAndClosesOnManyThreadsWhileOthersTrace) {
  ConfigureTrace(5, path);
  TraceSessionOpen(257);  // held by the tracing threads
  // The counter is not reset by a new session, so only its increase during this test is used.
  const long droppedBefore = g_traceSession.droppedLines.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 40; ++i) {
        TraceSessionOpen(257);
        TraceSessionClose();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) Trace(5, QV_TAG_COMPONENT, QV_W("tracer %d line %d\n"), t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, TraceSessionSnapshot().openCount);
  EXPECT_EQ(1, ModuleHeapSnapshot().refCount);
  TraceSessionClose();

  int traced = 0;
  for (const std::string& line : FileLines()) {
    // The file also holds the banner, so only the tracers' own lines are counted: two threads with
    // 40 lines each give the 80 expected below.
    if (line.find(" QVONDEMAND : tracer ") == 0) ++traced;
  }
  // Lines given up after the mutex's wait (a machine so loaded that a holder
  // keeps it that long) are counted; any other missing line was lost.
  const long dropped = g_traceSession.droppedLines.load() - droppedBefore;
  EXPECT_EQ(80 - dropped, traced) << dropped << " lines dropped by the mutex wait";
}

// The close may come before, between or after the tracer's lines, so how many of them reach the
// file is not fixed and not checked. What must hold is that each line in the file is whole: a torn
// line loses its prefix or its text and matches none of the three forms.
TEST_F(TraceSessionTest, LastCloseRacingWithTracesLeavesOnlyWholeLines) {
  ConfigureTrace(5, path);
  for (int round = 0; round < 20; ++round) {
    TraceSessionOpen(257);
    // Keeps the heap in place for traces made after the last close. It is given back only after
    // the join, when the tracer can no longer use it.
    HeapAcquire(TestRoot());  // the tracers' own reference, as an instance holds one
    std::thread tracer([] {
      for (int i = 0; i < 20; ++i) Trace(5, QV_TAG_COMPONENT, QV_W("racing line\n"));
    });
    TraceSessionClose();
    tracer.join();
    HeapRelease();
  }
  EXPECT_EQ(0, TraceSessionSnapshot().openCount);
  for (const std::string& line : FileLines()) {
    EXPECT_TRUE(line == " QVONDEMAND : racing line" || line.find(" START_SESSION : ") == 0 ||
                line.find(" SYSTEM_INFO : ") == 0)
        << line;
  }
}

// ---------------------------------------------------------------------------
// Text builders

TEST_F(RuntimeTest, MutexNamesAreUpperCaseWithEveryOtherByteAnUnderscore) {
  HeapAcquire(nullptr);
  struct Case {
    const char* fileName;
    const char* mutexName;
  };
  // Letters and digits are kept, as "01" shows. The first three names differ in case, slash or
  // punctuation and still give one name, so such spellings share a mutex. The rule works on bytes:
  // in "caf\xc3\xa9.log" the two bytes of the last letter and the dot make three underscores.
  const Case cases[] = {
      {"C:\\Logs\\trace.log", "C__LOGS_TRACE_LOG"},
      {"c:\\logs\\TRACE.LOG", "C__LOGS_TRACE_LOG"},
      {"c:/logs/trace-log", "C__LOGS_TRACE_LOG"},
      {"/tmp/qv 01/x.txt", "_TMP_QV_01_X_TXT"},
      {"D:\\caf\xc3\xa9.log", "D__CAF___LOG"},  // bytes above 0x7f are no letters
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    NarrowString name;
    BuildMutexNameFor(c.fileName, name);
    EXPECT_STREQ(c.mutexName, name.c_str()) << (c.fileName ? c.fileName : "(null)");
  }
  NarrowString none;
  BuildMutexName(none);  // no session: no file name
  EXPECT_STREQ("", none.c_str());
  HeapRelease();
}

struct VersionCase {
  unsigned long platform;
  unsigned long major;
  unsigned long minor;
  const char* servicePack;
  const char* text;
};

TEST_F(RuntimeTest, SystemLineNamesTheWindowsVersion) {
  // On the WINDOWS platform the letter in the service pack field picks the edition: " C" makes 4.0
  // OSR2 and " A" makes 4.10 Second Edition, while " B" adds nothing to Me. 4.20 has no name, but
  // its " A" still adds the edition, hence the double space. On NT a service pack follows after a
  // comma when there is one, and 3.10 also reads as 3.51. Other platforms get neither a name nor a
  // service pack.
  const VersionCase cases[] = {
      {VER_PLATFORM_WIN32_WINDOWS, 4, 0, "", "Microsoft Windows 95\n"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 0, " C", "Microsoft Windows 95 OSR2\n"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 10, "", "Microsoft Windows 98\n"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 10, " A", "Microsoft Windows 98 Second Edition\n"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 90, " B", "Microsoft Windows Me\n"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 20, " A", "Microsoft Windows  Second Edition\n"},
      {VER_PLATFORM_WIN32_NT, 3, 10, "", "Microsoft Windows NT 3.51\n"},
      {VER_PLATFORM_WIN32_NT, 4, 0, "Service Pack 6", "Microsoft Windows NT 4.0, Service Pack 6\n"},
      {VER_PLATFORM_WIN32_NT, 5, 0, "", "Microsoft Windows 2000\n"},
      {VER_PLATFORM_WIN32_NT, 5, 1, "Service Pack 2", "Microsoft Windows XP, Service Pack 2\n"},
      {VER_PLATFORM_WIN32_NT, 5, 2, "", "Microsoft Windows 2003 Server\n"},
      {VER_PLATFORM_WIN32_NT, 5, 3, "", "Microsoft Windows future version\n"},
      {VER_PLATFORM_WIN32_NT, 6, 1, "Service Pack 1", "Microsoft Windows future version, Service Pack 1\n"},
      {0, 3, 1, "x", "Microsoft Windows \n"},
      {0x100, 1, 0, "Linux", "Microsoft Windows \n"},
  };
  HeapAcquire(nullptr);
  for (const VersionCase& c : cases) {
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwPlatformId = c.platform;
    version.dwMajorVersion = c.major;
    version.dwMinorVersion = c.minor;
    strcpy(version.szCSDVersion, c.servicePack);
    if (!SetSystemVersionOverride(&version)) {
      // GTEST_SKIP returns from the test, so the reference has to be given back first or TearDown
      // would report it as left.
      HeapRelease();
      GTEST_SKIP() << "the system version cannot be set here";
    }
    NarrowString text;
    // AppendOsVersion replaces what the string holds, whatever its name says; this text must not
    // appear in the result.
    text.Assign("replaced");
    AppendOsVersion(text);
    EXPECT_STREQ(c.text, text.c_str()) << c.platform << " " << c.major << "." << c.minor;
  }
  SetSystemVersionOverride(nullptr);

  // When the version cannot be asked for, the line is the same as for an unknown platform: the
  // product name with nothing after it.
  ASSERT_TRUE(SetSystemVersionFailure(true));
  NarrowString failed;
  AppendOsVersion(failed);
  // The failure is set for the whole process, so it is switched off again before the test ends.
  SetSystemVersionFailure(false);
  EXPECT_STREQ("Microsoft Windows \n", failed.c_str());
  HeapRelease();
}

}  // namespace
