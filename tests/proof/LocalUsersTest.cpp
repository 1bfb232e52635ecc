// Other processes and other local accounts against what is shared between
// processes: the trace file's named mutex attacked by another account while
// eight processes of two accounts trace (a stale object of a killed process,
// junk planted at the name, the lock file truncated, overwritten, held for
// moments and replaced); trace file paths that are a FIFO, a folder, a device
// or another account's link; two processes opening one report file; a torn
// report tail that holds the record marker's bytes.
//
// Tests that need a second account run their children as "nobody" through
// setpriv, which needs root; elsewhere they skip and say why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/jrn.h"
#include "hostsim/hv_remote/HVControl.h"
#include "journal/JrnReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DebugOutput.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "tests/proof/ProofChildRoles.h"
#include "tests/proof/ProofRuntime.h"
#include "tests/proof/ProofSupport.h"

namespace {

const char kSetpriv[] = "/usr/bin/setpriv";
const uid_t kNobody = 65534;
constexpr int kChildTimeoutMs = 120000;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

template <typename Done>
bool WaitFor(Done done, unsigned timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(2);
  }
  return true;
}

// Starts this program in `role`, as this account or as "nobody".
std::unique_ptr<ChildProcess> StartRole(const std::string& role,
                                        const std::vector<std::string>& parameters,
                                        bool asNobody) {
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  std::vector<std::string> environment = ProofRoleEnvironment(role, parameters);
  bool started = asNobody ? child->Start(kSetpriv,
                                         {"--reuid=65534", "--regid=65534", "--clear-groups",
                                          CurrentExecutablePath()},
                                         environment)
                          : child->Start(CurrentExecutablePath(), {}, environment);
  EXPECT_TRUE(started) << role;
  return child;
}

// The lock file behind a trace file's named mutex (its names are letters,
// digits and '_', kept as they are).
std::string LockFileOf(const std::string& trace) {
  // The mutex name: the path in upper case, every byte that is no ASCII
  // letter or digit as '_'.
  std::string name;
  for (unsigned char c : trace) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  return "/dev/shm/qvwin32-lock." + name;
}

void RemoveLockFiles(const std::string& lock) {
  for (int i = 0; i < 4; ++i) {
    std::string path = i == 0 ? lock : lock + "~" + std::to_string(i);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

std::set<int> ReadNumbers(const std::string& path) {
  std::set<int> numbers;
  std::ifstream in(path);
  int n = 0;
  while (in >> n) numbers.insert(n);
  return numbers;
}

// Writer `id`'s lines: each exactly once, whole, in order; a line may be
// missing only when its call waited out the mutex (listed in `slow`).
void ExpectWriterLines(const std::vector<std::string>& all, int id, int lines,
                       const std::set<int>& slow, int* missingTotal) {
  std::string prefix = "PROOF : writer " + std::to_string(id) + " line ";
  std::vector<int> seen(size_t(lines), 0);
  int previous = -1;
  for (const std::string& line : all) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    int number = atoi(line.c_str() + at + prefix.size());
    ASSERT_TRUE(number >= 0 && number < lines &&
                line.compare(at + prefix.size(), std::string::npos, std::to_string(number)) == 0)
        << "damaged line: " << line;
    ++seen[size_t(number)];
    EXPECT_GT(number, previous) << "writer " << id << " out of order: " << line;
    previous = number;
  }
  for (int i = 0; i < lines; ++i) {
    EXPECT_LE(seen[size_t(i)], 1) << "writer " << id << " line " << i << " twice";
    if (seen[size_t(i)] == 0) {
      ++*missingTotal;
      EXPECT_TRUE(slow.count(i) != 0)
          << "writer " << id << " lost line " << i << " without waiting out the mutex";
    }
  }
}

enum class Setup { kStaleObjectOfAKilledProcess, kJunkPlantedAtTheName };

struct AttackCase {
  const char* name;
  Setup setup;
};

class MutexUnderAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(MutexUnderAttack, EightProcessesOfTwoAccountsTraceWholeLines) {
  std::string why;
  if (!CanRunThisProgramAsNobody(&why)) GTEST_SKIP() << why;
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm here";
  constexpr int kWriters = 8;
  constexpr int kLines = 3000;
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
  std::string trace = dir.File("shared-trace.log");
  WriteText(trace, "");
  ASSERT_EQ(chmod(trace.c_str(), 0666), 0);
  std::string lock = LockFileOf(trace);
  RemoveLockFiles(lock);
  // Gone at the end however the test ends: they belong to no process then.
  struct Cleanup {
    std::string lock;
    ~Cleanup() { RemoveLockFiles(lock); }
  } cleanup{lock};

  if (GetParam().setup == Setup::kStaleObjectOfAKilledProcess) {
    // Another account's process takes the mutex and is killed holding it: its
    // lock file stays, and this account cannot remove it from /dev/shm.
    std::string marker = dir.File("owned");
    std::unique_ptr<ChildProcess> holder = StartRole(
        "mutex-holder", {"QV_PROOF_TRACE=" + trace, "QV_PROOF_MARKER=" + marker}, true);
    ASSERT_TRUE(WaitFor([&] { return Exists(marker); }, 20000));
    holder->Kill();
    int exitCode = 0;
    ASSERT_TRUE(holder->Wait(10000, &exitCode));
  } else {
    ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
    ASSERT_EQ(lchown(lock.c_str(), kNobody, kNobody), 0);
  }
  struct stat planted;
  ASSERT_EQ(lstat(lock.c_str(), &planted), 0);
  ASSERT_EQ(planted.st_uid, kNobody);

  ProofRuntimeSetUp();
  HVControlReset();
  ConfigureTraceRegistry(trace);
  TraceSessionOpen(257);
  EXPECT_TRUE(TraceSessionSnapshot().hasMutex) << "a mutex can be had, so there must be one";

  std::vector<std::unique_ptr<ChildProcess>> writers;
  std::string go = dir.File("go");
  for (int id = 0; id < kWriters; ++id) {
    std::string n = std::to_string(id);
    writers.push_back(StartRole(
        "trace-writer",
        {"QV_PROOF_TRACE=" + trace, "QV_PROOF_ID=" + n, "QV_PROOF_LINES=" + std::to_string(kLines),
         "QV_PROOF_READY=" + dir.File("ready-" + n), "QV_PROOF_GO=" + go,
         "QV_PROOF_SLOW=" + dir.File("slow-" + n)},
        id % 2 == 1));
  }
  for (int id = 0; id < kWriters; ++id) {
    ASSERT_TRUE(WaitFor([&] { return Exists(dir.File("ready-" + std::to_string(id))); }, 30000))
        << "writer " << id << " did not open its session";
  }
  // The file in use: the name itself, or the next one when junk holds the name.
  std::string active = GetParam().setup == Setup::kJunkPlantedAtTheName ? lock + "~1" : lock;
  ASSERT_TRUE(Exists(active));
  std::string stop = dir.File("stop");
  std::unique_ptr<ChildProcess> attacker = StartRole(
      "lock-attacker",
      {"QV_PROOF_LOCK=" + active, "QV_PROOF_STOP=" + stop, "QV_PROOF_REPLACE=1",
       "QV_PROOF_COUNTS=" + dir.File("attacks")},
      true);
  Sleep(20);
  WriteText(go, "go\n");
  for (int id = 0; id < kWriters; ++id) {
    int exitCode = -1;
    ASSERT_TRUE(writers[size_t(id)]->Wait(kChildTimeoutMs, &exitCode)) << "writer " << id;
    EXPECT_EQ(exitCode, 0) << "writer " << id << " did not end normally";
  }
  WriteText(stop, "stop\n");
  int attackerExit = -1;
  EXPECT_TRUE(attacker->Wait(20000, &attackerExit));
  EXPECT_EQ(attackerExit, 0);
  TraceSessionClose();
  long overwritten = 0, held = 0, replaced = 0;
  std::ifstream(dir.File("attacks")) >> overwritten >> held >> replaced;
  // The attack did happen while the writers traced.
  EXPECT_GT(overwritten, 0);
  EXPECT_GT(held, 0);
  if (GetParam().setup == Setup::kStaleObjectOfAKilledProcess) {
    EXPECT_GT(replaced, 0) << "the other account owns the stale file and can replace it";
  }


  std::string torn;
  std::vector<std::string> lines = SplitTraceLines(ReadWholeFile(trace), &torn);
  EXPECT_TRUE(torn.empty()) << "torn tail: " << torn;
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
  // The stale or junk object did not stop this process from being first.
  EXPECT_EQ(CountContaining(lines, "  START_SESSION : "), 1u);
  int missing = 0;
  for (int id = 0; id < kWriters; ++id) {
    ExpectWriterLines(lines, id, kLines, ReadNumbers(dir.File("slow-" + std::to_string(id))),
                      &missing);
  }
  std::cout << "[ accounts ] " << kWriters << " writers of 2 accounts under attack, "
            << lines.size() << " lines, " << missing << " dropped after the 1000 ms wait; lock file "
            << overwritten << " times overwritten, " << held << " bytes held, " << replaced
            << " times replaced\n";
}

INSTANTIATE_TEST_SUITE_P(
    Setups, MutexUnderAttack,
    ::testing::Values(AttackCase{"StaleObjectOfAKilledProcess", Setup::kStaleObjectOfAKilledProcess},
                      AttackCase{"JunkPlantedAtTheName", Setup::kJunkPlantedAtTheName}),
    [](const ::testing::TestParamInfo<AttackCase>& info) { return std::string(info.param.name); });

// --- trace file paths that are no regular file ------------------------------

struct TracePathCase {
  const char* name;
  bool needsRoot;
};

class TracePathRefused : public ::testing::TestWithParam<TracePathCase> {};

// The session opens at once, keeps no trace file, and the lines reach the
// debugger output only; nothing is written through another account's link.
TEST_P(TracePathRefused, TheSessionOpensAtOnceAndWritesNothingThere) {
  const std::string kind = GetParam().name;
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  TempDir dir;
  std::string victim = dir.File("victim.log");
  WriteText(victim, "not for the trace\n");
  std::string path;
  if (kind == "Fifo") {
    path = dir.File("trace.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  } else if (kind == "Folder") {
    path = dir.File("trace.folder");
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  } else if (kind == "Device") {
    path = "/dev/null";
  } else {
    std::string shared = dir.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    path = shared + "/trace.log";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
  }
  ProofRuntimeSetUp();
  HVControlReset();
  ConfigureTraceRegistry(path);
  DebugOutputCapture debugger;
  TraceSessionOpen(257);
  TraceSessionInfo info = TraceSessionSnapshot();
  EXPECT_FALSE(info.hasTraceFile);
  EXPECT_FALSE(info.hasMutex);
  if (TraceEnabled(1)) Trace(1, QV_W("PROOF"), QV_W("a line for the debugger only\n"));
  TraceSessionClose();
  EXPECT_NE(debugger.Text().find("PROOF : a line for the debugger only\n"), std::string::npos)
      << debugger.Text();
  EXPECT_EQ(ReadWholeFile(victim), "not for the trace\n");
  if (kind == "Fifo") {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_LE(read(fd, &byte, 1), 0) << "something was written into the FIFO";
    close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TracePathRefused,
    ::testing::Values(TracePathCase{"Fifo", false}, TracePathCase{"Folder", false},
                      TracePathCase{"Device", false},
                      TracePathCase{"AnotherAccountsLinkInAStickyFolder", true}),
    [](const ::testing::TestParamInfo<TracePathCase>& info) { return std::string(info.param.name); });

// --- the report journal ------------------------------------------------------

const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

long LastNumber(const std::string& path) {
  std::ifstream in(path);
  long last = -1;
  long n = 0;
  while (in >> n) last = n;
  return last;
}

// A second process given the report file another process writes is refused
// (the component traces "Report creation FAILED"), and every insert the first
// one was told succeeded is in the file afterwards.
TEST(ReportFileOfTwoProcesses, TheSecondIsRefusedAndTheFirstLosesNothing) {
  ComponentRig rig(1);
  ASSERT_TRUE(rig.Loaded()) << rig.Host().Error();
  std::string journal = rig.TempFile("report.jrn");
  std::string progress = rig.TempFile("progress");
  std::unique_ptr<ChildProcess> writer = StartRole(
      "journal-writer",
      {"QV_PROOF_JOURNAL=" + journal, "QV_PROOF_PROGRESS=" + progress, "QV_PROOF_FIRST=0"}, false);
  ASSERT_TRUE(WaitFor([&] { return LastNumber(progress) >= 200; }, 30000));

  CJrnDB second;
  EXPECT_FALSE(second.Create(journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
  size_t traced = rig.TraceSize();
  RGCTaskInstance* instance = rig.Host().Init("second-writer");
  ASSERT_NE(instance, nullptr);
  Bytes settings = rig.Settings({}, "report.jrn");
  EXPECT_EQ(rig.Host().Start(instance, settings.data()), 1) << "the scan goes on without a report";
  std::vector<std::string> lines = SplitTraceLines(rig.TraceText(traced));
  EXPECT_EQ(CountContaining(lines, "QVONDEMAND : Report creation FAILED"), 1u);
  rig.Host().Stop(instance);
  rig.Host().Term(instance);

  writer->Kill();
  int exitCode = 0;
  ASSERT_TRUE(writer->Wait(10000, &exitCode));
  long acknowledged = LastNumber(progress);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(journal.c_str())) << reader.Error();
  EXPECT_TRUE(reader.Damage().empty());
  const std::vector<JrnRecord>& records = reader.Records();
  ASSERT_GE(records.size(), size_t(acknowledged + 1)) << "an acknowledged insert was lost";
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].fields, JournalRecordFields(uint32_t(i))) << "record " << i;
  }
  std::cout << "[ journal  ] " << acknowledged + 1 << " acknowledged inserts of the first writer, "
            << records.size() << " records read back\n";
}

// A crash in the middle of a record whose text holds the bytes of the record
// marker: the next writer cuts the tear and appends; the component's Start
// opens the report without "Report creation FAILED".
TEST(ReportTornTail, MarkerBytesInTheTearDoNotStopTheNextOpen) {
  ComponentRig rig(1);
  ASSERT_TRUE(rig.Loaded()) << rig.Host().Error();
  std::string journal = rig.TempFile("report.jrn");
  // U+524A U+4345: UTF-16LE 4A 52 45 43, the marker "JREC".
  const std::vector<uint8_t> path = {'C', 0, ':', 0, 0x4A, 0x52, 0x45, 0x43, 'x', 0, 0, 0};
  {
    CJrnDB db;
    ASSERT_TRUE(db.Create(journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t code = 104;
      const void* data[6] = {&i, &code, &i, path.data(), &i, path.data()};
      uint32_t sizes[6] = {4, 4, 4, uint32_t(path.size()), 4, uint32_t(path.size())};
      ASSERT_EQ(db.Insert(data, sizes, 1), 0);
    }
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(JrnReadFileBytes(journal.c_str(), bytes));
  JrnReader whole;
  ASSERT_TRUE(whole.Open(journal.c_str()));
  // Cut inside the last record, after the marker bytes of its first text.
  size_t last = size_t(whole.Records()[2].offset);
  bytes.resize(last + 20 + 3 * 8 + path.size());
  WriteText(journal, std::string(bytes.begin(), bytes.end()));
  JrnReader torn;
  ASSERT_TRUE(torn.Open(journal.c_str()));
  ASSERT_EQ(torn.Records().size(), 2u);
  EXPECT_EQ(torn.Tail(), JrnTail::Torn);
  EXPECT_TRUE(torn.Damage().empty());

  size_t traced = rig.TraceSize();
  RGCTaskInstance* instance = rig.Host().Init("after-the-crash");
  ASSERT_NE(instance, nullptr);
  Bytes settings = rig.Settings({}, "report.jrn");
  EXPECT_EQ(rig.Host().Start(instance, settings.data()), 1);
  std::vector<std::string> lines = SplitTraceLines(rig.TraceText(traced));
  EXPECT_EQ(CountContaining(lines, "Report creation FAILED"), 0u);
  rig.Host().Stop(instance);
  rig.Host().Term(instance);

  CJrnDB next;
  ASSERT_TRUE(next.Create(journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
  uint32_t n = 7;
  const void* data[6] = {&n, &n, &n, nullptr, &n, nullptr};
  uint32_t sizes[6] = {4, 4, 4, 0, 4, 0};
  ASSERT_EQ(next.Insert(data, sizes, 1), 0);
  next.Close();
  JrnReader after;
  ASSERT_TRUE(after.Open(journal.c_str()));
  ASSERT_GE(after.Records().size(), 3u);
  EXPECT_EQ(after.Records().back().fields[0], U32Bytes({7}));
  EXPECT_EQ(after.Tail(), JrnTail::Clean);
  EXPECT_TRUE(after.Damage().empty());
}

}  // namespace
