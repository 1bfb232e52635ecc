// Several processes share one trace file under its named mutex: every line
// of every process arrives exactly once, whole and in its writer's order,
// after one session banner; a process killed while it owns the mutex leaves
// it abandoned, the others obtain it within the time-out and nothing written
// after the kill is lost.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "tests/proof/ProofChildRoles.h"
#include "tests/proof/ProofRuntime.h"
#include "tests/proof/ProofSupport.h"

namespace {

constexpr int kChildTimeoutMs = 120000;

std::unique_ptr<ChildProcess> StartWriter(const std::string& trace, int id, int lines) {
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  bool started = child->Start(CurrentExecutablePath(), {},
                              ProofRoleEnvironment("trace-writer",
                                                   {"QV_PROOF_TRACE=" + trace,
                                                    "QV_PROOF_ID=" + std::to_string(id),
                                                    "QV_PROOF_LINES=" + std::to_string(lines)}));
  EXPECT_TRUE(started);
  return child;
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Waits up to `timeoutMs` for `done`; false on time-out.
template <typename Done>
bool WaitFor(Done done, unsigned timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(2);
  }
  return true;
}

// Checks that writer `id`'s `lines` lines each appear exactly once, whole and
// in the order written.
void ExpectWriterComplete(const std::vector<std::string>& all, int id, int lines) {
  std::string prefix = "PROOF : writer " + std::to_string(id) + " line ";
  std::vector<int> seen(size_t(lines), 0);
  int previous = -1;
  int outOfOrder = 0;
  for (const std::string& line : all) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    int number = atoi(line.c_str() + at + prefix.size());
    if (number < 0 || number >= lines ||
        line.compare(at + prefix.size(), std::string::npos, std::to_string(number)) != 0) {
      ADD_FAILURE() << "damaged line: " << line;
      continue;
    }
    ++seen[size_t(number)];
    if (number < previous) ++outOfOrder;
    previous = number;
  }
  int missing = 0;
  int duplicated = 0;
  for (int count : seen) {
    if (count == 0) ++missing;
    if (count > 1) ++duplicated;
  }
  EXPECT_EQ(missing, 0) << "writer " << id << " lost lines";
  EXPECT_EQ(duplicated, 0) << "writer " << id << " has lines twice";
  EXPECT_EQ(outOfOrder, 0) << "writer " << id << " has lines out of order";
}

class MultiProcessTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    ProofRuntimeSetUp();
    trace = dir.File("shared-trace.log");
    HVControlReset();
    ConfigureTraceRegistry(trace);
    // The parent's own session creates the mutex and writes the banner; it
    // stays open while the children write, so theirs find the mutex existing.
    TraceSessionOpen(257);
  }
  void TearDown() override { TraceSessionClose(); }

  std::vector<std::string> Lines(std::string* torn) const {
    return SplitTraceLines(ReadWholeFile(trace), torn);
  }
  size_t ProofLines() const { return CountContaining(Lines(nullptr), "PROOF : writer "); }

  TempDir dir;
  std::string trace;
};

TEST_F(MultiProcessTrace, EightProcessesAppendEveryLineOnceAndWhole) {
  constexpr int kProcesses = 8;
  constexpr int kLines = 2000;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int id = 0; id < kProcesses; ++id) children.push_back(StartWriter(trace, id, kLines));
  for (auto& child : children) {
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(kChildTimeoutMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
  }

  std::string torn;
  std::vector<std::string> lines = Lines(&torn);
  EXPECT_TRUE(torn.empty()) << "torn tail: " << torn;
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
  EXPECT_EQ(CountContaining(lines, "  START_SESSION : "), 1u);
  EXPECT_EQ(CountContaining(lines, "  SYSTEM_INFO : "), 1u);
  EXPECT_EQ(lines.size(), size_t(2 + kProcesses * kLines));
  for (int id = 0; id < kProcesses; ++id) ExpectWriterComplete(lines, id, kLines);
  std::cout << "[ processes] " << kProcesses << " writers, " << lines.size()
            << " lines in the shared file\n";
}

TEST_F(MultiProcessTrace, OwnerKilledWhileHoldingTheMutexLeavesItAbandoned) {
  constexpr int kWriters = 3;
  constexpr int kLines = 1500;
  // One process takes the mutex and keeps it...
  std::string marker = dir.File("owned");
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(CurrentExecutablePath(), {},
                           ProofRoleEnvironment("mutex-holder", {"QV_PROOF_TRACE=" + trace,
                                                                 "QV_PROOF_MARKER=" + marker})));
  ASSERT_TRUE(WaitFor([&] { return FileExists(marker); }, 20000));
  // ...while the writers start and wait for it...
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int id = 0; id < kWriters; ++id) writers.push_back(StartWriter(trace, id, kLines));
  Sleep(300);
  EXPECT_EQ(ProofLines(), 0u) << "a writer went on while the mutex was owned";
  // ...and is killed owning it, well within the writers' 1000 ms time-out.
  holder.Kill();
  int holderExit = 0;
  EXPECT_TRUE(holder.Wait(10000, &holderExit));

  for (auto& writer : writers) {
    int exitCode = -1;
    ASSERT_TRUE(writer->Wait(kChildTimeoutMs, &exitCode));
    EXPECT_EQ(exitCode, 0);
  }
  std::string torn;
  std::vector<std::string> lines = Lines(&torn);
  EXPECT_TRUE(torn.empty());
  for (const std::string& line : lines) ASSERT_TRUE(WellFormedTraceLine(line)) << line;
  // Every line the writers traced after the kill is in the file.
  for (int id = 0; id < kWriters; ++id) ExpectWriterComplete(lines, id, kLines);
  std::cout << "[ processes] " << kWriters << " writers behind 1 killed owner, " << lines.size()
            << " lines in the file\n";
}

TEST_F(MultiProcessTrace, NextWaiterAfterAKilledOwnerGetsTheMutexAbandoned) {
  std::string marker = dir.File("owned");
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(CurrentExecutablePath(), {},
                           ProofRoleEnvironment("mutex-holder", {"QV_PROOF_TRACE=" + trace,
                                                                 "QV_PROOF_MARKER=" + marker})));
  ASSERT_TRUE(WaitFor([&] { return FileExists(marker); }, 20000));
  holder.Kill();
  int holderExit = 0;
  ASSERT_TRUE(holder.Wait(10000, &holderExit));

  NarrowString name;
  BuildMutexNameFor(trace.c_str(), name);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_LT(GetTickCount() - start, 1000u);
  ReleaseMutex(mutex);
  CloseHandle(mutex);

  // The parent's session goes on writing to the file.
  Trace(1, QV_W("PROOF"), QV_W("writer 99 line 0\n"));
  std::vector<std::string> lines = Lines(nullptr);
  EXPECT_EQ(CountContaining(lines, "PROOF : writer 99 line 0"), 1u);
}

}  // namespace
