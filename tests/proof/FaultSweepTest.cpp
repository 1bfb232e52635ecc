// Fault sweeps over every public path of the component: the exports, each
// operation of the task instance and each kind of message. The k-th
// module-heap allocation of the path is made to fail, for every k until the
// path completes; then each framework operation the path calls is made to
// fail in turn. Every run must end in a defined outcome (return value, states,
// trace lines), no exception may reach the host or the framework, and the
// framework heap's live blocks must come back to where they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/proof/ProofSupport.h"

namespace {

enum class PathKind { FirstInit, Init, Term, TermStarted, Start, Stop, Pause, Resume, Reload, ScanEvent, Statistics, Request };

struct SweepPath {
  const char* name;
  PathKind kind;
  // The exception line of the path's own memory handler, 0 when it has none.
  int exceptionLine;
  // The path's first trace line, written outside its handler.
  const char* firstLine;
  // A line written only when the path did all its work.
  const char* successLine;
  // The states a complete run sends to the host.
  std::vector<unsigned long> states;
};

const SweepPath kPaths[] = {
    // The first export of a process: the module heap and the trace session
    // (registry, mutex, trace file, banner) are made on the way.
    {"first-init", PathKind::FirstInit, 817, "Component init started", "Component instance created", {}},
    {"init", PathKind::Init, 817, "Component init started", "Component instance created", {}},
    {"term", PathKind::Term, 842, "Component deinit started", "Component deinit finished", {}},
    {"term-started", PathKind::TermStarted, 842, "Component deinit started",
     "Component deinit finished", {}},
    {"start", PathKind::Start, 375, "Start task started.", "Redaraz task started.", {6}},
    {"stop", PathKind::Stop, 442, "Stop task started.", "Redaraz task stopped.", {7}},
    {"pause", PathKind::Pause, 471, "Pause task started.", "Redaraz task paused.", {}},
    {"resume", PathKind::Resume, 500, "Continue task started.", "Redaraz task resumed.", {}},
    {"reload", PathKind::Reload, 410, "Reload task settings started.", "Redaraz task restarted.", {9, 1}},
    {"scan-event", PathKind::ScanEvent, 620, "Redaraz event \"RG_OM_INFECTED\" started.",
     "Redaraz event \"RG_OM_INFECTED\" finished.", {}},
    {"statistics", PathKind::Statistics, 0, "", "", {}},
    {"request", PathKind::Request, 671, "Redaraz request \"ODS_PASSWORDDIALOG\".",
     "Command finished. Size = 14", {}},
};

void PrintTo(const SweepPath& path, std::ostream* out) { *out << path.name; }

const char kQuestion[] = "password?";  // 10 bytes with its NUL
const Bytes kAnswerPayload = {'s', 'e', 'c', 'r', 'e', 't'};

// Calls the receive procedure that the instance registered for the scan
// task's messages, on this thread, as the framework would: an exception that
// left it would reach the caller here (and count as escaped).
int Deliver(hOBJECT scanTask, uint32_t msgId, hOBJECT context, void* buffer, uint32_t* length) {
  std::vector<std::pair<hOBJECT, uint32_t>> receivers = HVControlRegistrations(scanTask);
  EXPECT_EQ(receivers.size(), 1u);
  if (receivers.empty()) return -1;
  uintptr_t value = 0;
  EXPECT_TRUE(HVControlProperty(receivers[0].first, HV_PROP_RECEIVE_PROC, &value));
  HVReceiveProc procedure = reinterpret_cast<HVReceiveProc>(value);
  if (procedure == nullptr) return -1;
  return procedure(receivers[0].first, HV_MSG_CLASS_TASK, msgId, scanTask, context, nullptr,
                   buffer, length);
}

// What one run of a path left behind.
struct Outcome {
  int result = -1;             // the operation's return value; 1/0 for a created instance
  bool escaped = false;        // an exception reached the caller
  unsigned long allocations = 0;
  std::vector<unsigned long> opCalls;  // calls of each framework operation during the path
  std::vector<unsigned long> states;
  std::vector<RGCHostEvent> commands;
  std::vector<RGCHostEvent> statistics;
  std::vector<std::string> lines;
  std::string torn;
  Bytes ioContent;
  long liveBefore = 0;
  long liveAfter = 0;
  long instancesBefore = 0;
  long instancesAfter = 0;
  bool scanTaskLeftOpen = false;
  long heapObjectsBefore = 0;  // framework heap objects open
  long heapObjectsAfter = 0;  // the instance's scan task outlived its ending
};

bool Has(const Outcome& o, const std::string& text) { return CountContaining(o.lines, text) > 0; }

std::string ExceptionLine(int line) {
  return "Exception \"Not enough memory\". Module "
         "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line " +
         std::to_string(line);
}

class FaultSweep : public ::testing::TestWithParam<SweepPath> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Loaded()) << rig.Host().Error();
    settings = rig.Settings({104, 1}, "report.jrn");
    if (GetParam().kind == PathKind::FirstInit) return;
    // The anchor keeps the module heap and the trace session open for the
    // whole sweep, so that every run is measured against one live heap.
    anchor = rig.Host().Init("anchor");
    ASSERT_NE(anchor, nullptr);
  }
  void TearDown() override {
    if (anchor != nullptr) rig.Host().Term(anchor);
  }

  // A new anchor after a run that closed the shared trace session.
  void RenewAnchor() {
    rig.Host().Term(anchor);
    anchor = rig.Host().Init("anchor");
    ASSERT_NE(anchor, nullptr);
  }

  // One run: prepares an instance as far as the path needs, arms the fault,
  // runs the path, disarms, observes, and ends the instance.
  Outcome Run(const SweepPath& path, const std::function<void()>& arm) {
    Outcome o;
    RGCTaskHost& host = rig.Host();
    o.liveBefore = HVControlHeapLiveBlocks();
    o.heapObjectsBefore = HVControlHeapObjectsOpen();
    o.instancesBefore = RGCLiveInstances();

    RGCTaskInstance* instance = nullptr;
    hOBJECT scanTask = nullptr;
    if (path.kind == PathKind::FirstInit) {
      // A fresh load: no root, no property id, no heap, no session yet.
      host.Unload();
      EXPECT_TRUE(host.Load(ComponentLibraryPath())) << host.Error();
    }
    if (path.kind != PathKind::Init && path.kind != PathKind::FirstInit) {
      instance = host.Init("sweep");
      EXPECT_NE(instance, nullptr);
      if (instance == nullptr) return o;
    }
    if (path.kind != PathKind::Init && path.kind != PathKind::FirstInit &&
        path.kind != PathKind::Term && path.kind != PathKind::Start) {
      // (TermStarted ends a started instance: scan task, receiver and report open.)
      EXPECT_EQ(host.Start(instance, settings.data()), 1);
      scanTask = HVControlLastScanTask();
    }
    hOBJECT io = nullptr;
    if (path.kind == PathKind::Request) io = HVControlCreateIO(TextBytes(kQuestion));
    rig.Sink().Clear();
    rig.Sink().SetResponder([](const uint8_t*, unsigned long, Bytes& reply) {
      reply = CommandBytes(0x1004, kAnswerPayload);
      return true;
    });

    size_t traceFrom = rig.TraceSize();
    unsigned long allocBefore = HVControlCallCount(HVOp::HeapAllocMem);
    std::vector<unsigned long> callsBefore(size_t(HVOp::Count));
    for (size_t i = 0; i < callsBefore.size(); ++i) callsBefore[i] = HVControlCallCount(HVOp(i));
    arm();
    try {
      switch (path.kind) {
        case PathKind::FirstInit:
        case PathKind::Init:
          instance = host.Init("sweep");
          o.result = instance != nullptr ? 1 : 0;
          break;
        case PathKind::Term:
        case PathKind::TermStarted:
          host.Term(instance);
          instance = nullptr;
          break;
        case PathKind::Start: o.result = host.Start(instance, settings.data()); break;
        case PathKind::Stop: o.result = host.Stop(instance); break;
        case PathKind::Pause: o.result = host.Pause(instance); break;
        case PathKind::Resume: o.result = host.Resume(instance); break;
        case PathKind::Reload: o.result = host.ReloadSettings(instance, settings.data()); break;
        case PathKind::ScanEvent: {
          Bytes event = EventBuffer(104, 7, 8, {{1, u"C:\\eicar.com"}, {2, u""}, {3, u"EICAR"}});
          uint32_t length = uint32_t(event.size());
          o.result = Deliver(scanTask, kMsgScanEvent, nullptr, event.data(), &length);
          break;
        }
        case PathKind::Statistics: {
          Bytes stats = {1, 2, 3, 4, 5, 6, 7, 8};
          uint32_t length = uint32_t(stats.size());
          o.result = Deliver(scanTask, kMsgStatistics, nullptr, stats.data(), &length);
          break;
        }
        case PathKind::Request: {
          uint32_t length = 0;
          o.result = Deliver(scanTask, kMsgPasswordRequest, io, nullptr, &length);
          break;
        }
      }
    } catch (...) {
      o.escaped = true;
    }
    HVControlClearFaults();
    HVControlHeapFailAlloc(0, 0);
    o.allocations = HVControlCallCount(HVOp::HeapAllocMem) - allocBefore;
    for (size_t i = 0; i < callsBefore.size(); ++i)
      o.opCalls.push_back(HVControlCallCount(HVOp(i)) - callsBefore[i]);

    rig.Sink().SetResponder(nullptr);
    o.states = ReceivedStates(rig.Sink());
    for (const RGCHostEvent& event : rig.Sink().Events()) {
      if (event.kind == RGCHostEvent::Command) o.commands.push_back(event);
      if (event.kind == RGCHostEvent::Statistics) o.statistics.push_back(event);
    }
    o.lines = SplitTraceLines(rig.TraceText(traceFrom), &o.torn);
    if (io != nullptr) {
      o.ioContent = HVControlIOContent(io);
      HVControlCloseIO(io);
    }
    if (instance != nullptr || path.kind == PathKind::Init || path.kind == PathKind::FirstInit)
      host.Term(instance);
    o.scanTaskLeftOpen = scanTask != nullptr && HVControlObjectOpen(scanTask);
    o.liveAfter = HVControlHeapLiveBlocks();
    o.heapObjectsAfter = HVControlHeapObjectsOpen();
    o.instancesAfter = RGCLiveInstances();
    return o;
  }

  ComponentRig rig;
  RGCTaskInstance* anchor = nullptr;
  Bytes settings;
};

// What holds after every run, whatever failed.
void CheckCommon(const SweepPath& path, const Outcome& o, const std::string& what,
                 bool sessionKept = true, bool closeWorks = true) {
  SCOPED_TRACE(what);
  EXPECT_FALSE(o.escaped) << "an exception reached the caller";
  // Ending the instance closes its scan task, whatever failed before (unless
  // closing itself is what the framework refuses).
  if (closeWorks) {
    EXPECT_FALSE(o.scanTaskLeftOpen) << "the scan task was not closed";
    EXPECT_EQ(o.heapObjectsAfter, o.heapObjectsBefore) << "a framework heap object outlived its run";
  }
  // (A run that closed the shared trace session gave the session's blocks back too.)
  if (sessionKept) {
    EXPECT_EQ(o.liveAfter, o.liveBefore) << "framework-heap blocks not given back";
  } else {
    EXPECT_LE(o.liveAfter, o.liveBefore) << "framework-heap blocks not given back";
  }
  EXPECT_EQ(o.instancesAfter, o.instancesBefore) << "a task instance outlived its run";
  EXPECT_TRUE(o.torn.empty()) << "torn trace line: " << o.torn;
  for (const std::string& line : o.lines) EXPECT_TRUE(WellFormedTraceLine(line)) << line;
  for (unsigned long state : o.states) EXPECT_LE(state, 9u);
  if (path.kind >= PathKind::ScanEvent) {
    EXPECT_EQ(o.result, 1) << "the receive procedure returns 1 for every message";
  }
}

// The outcome of a complete run of the path.
void CheckComplete(const SweepPath& path, const Outcome& o, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(o.states, path.states);
  if (*path.successLine) {
    EXPECT_TRUE(Has(o, path.successLine)) << path.successLine;
  }
  switch (path.kind) {
    case PathKind::FirstInit:
    case PathKind::Init:
    case PathKind::Start:
    case PathKind::Stop:
    case PathKind::Pause:
    case PathKind::Resume:
    case PathKind::Reload:
      EXPECT_EQ(o.result, 1);
      break;
    case PathKind::ScanEvent:
      ASSERT_EQ(o.commands.size(), 1u);
      EXPECT_EQ(LittleEndian32(o.commands[0].bytes.data()), 104u);
      EXPECT_TRUE(Has(o, path.successLine));
      break;
    case PathKind::Statistics:
      ASSERT_EQ(o.statistics.size(), 1u);
      EXPECT_EQ(o.statistics[0].bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
      break;
    case PathKind::Request: {
      ASSERT_EQ(o.commands.size(), 1u);
      EXPECT_EQ(o.commands[0].bytes, CommandBytes(0x1004, TextBytes(kQuestion)));
      Bytes answer = TextBytes(kQuestion);
      std::copy(kAnswerPayload.begin(), kAnswerPayload.end(), answer.begin());
      EXPECT_EQ(o.ioContent, answer);
      EXPECT_TRUE(Has(o, "Redaraz request \"ODS_PASSWORDDIALOG\" finished."));
      break;
    }
    case PathKind::Term:
    case PathKind::TermStarted:
      break;
  }
}

// The outcome of a run in which one module-heap allocation gave no block.
void CheckMemoryFailure(const SweepPath& path, const Outcome& o, const std::string& what) {
  SCOPED_TRACE(what);
  // A memory failure never turns into "TS_FAILED".
  EXPECT_EQ(std::count(o.states.begin(), o.states.end(), 3ul), 0);
  bool handled = path.exceptionLine != 0 && Has(o, ExceptionLine(path.exceptionLine));
  bool firstLineLost = *path.firstLine && !Has(o, path.firstLine);
  switch (path.kind) {
    case PathKind::Start:
    case PathKind::Stop:
    case PathKind::Pause:
    case PathKind::Resume:
    case PathKind::Reload:
      if (o.result == 1) {
        EXPECT_TRUE(Has(o, path.successLine));
        EXPECT_EQ(o.states, path.states);
      } else {
        EXPECT_EQ(o.result, 0);
        // Either the operation's handler traced the failure, or the failing
        // line was the operation's first one and nothing else happened.
        EXPECT_TRUE(handled || firstLineLost);
        if (firstLineLost) {
          EXPECT_TRUE(o.states.empty());
        }
        EXPECT_LE(o.states.size(), path.states.size());
        for (size_t i = 0; i < o.states.size(); ++i) EXPECT_EQ(o.states[i], path.states[i]);
      }
      break;
    case PathKind::Init:
      if (o.result == 0) {
        EXPECT_TRUE(handled) << "a failed init traces its exception";
      } else {
        EXPECT_TRUE(Has(o, path.successLine)) << "an instance given out was traced as created";
      }
      break;
    case PathKind::FirstInit:
      // The session may have been left without its file: what the failure
      // leaves is judged by the blocks, the heap object and the instances.
      break;
    case PathKind::Term:
    case PathKind::TermStarted:
      break;
    case PathKind::ScanEvent:
      // The event is dropped where the memory ran out: traced, no closing line.
      if (!Has(o, path.successLine)) {
        EXPECT_TRUE(handled || firstLineLost);
      }
      EXPECT_LE(o.commands.size(), 1u);
      break;
    case PathKind::Statistics:
      break;
    case PathKind::Request: {
      EXPECT_LE(o.commands.size(), 1u);
      Bytes answer = TextBytes(kQuestion);
      std::copy(kAnswerPayload.begin(), kAnswerPayload.end(), answer.begin());
      EXPECT_TRUE(o.ioContent == TextBytes(kQuestion) || o.ioContent == answer);
      // The reply block comes from the component's allocator inside the host
      // library's call; the library gets no block instead of an exception
      // and answers with no reply, so the question stays unanswered.
      bool noReply = o.commands.size() == 1 && Has(o, "Command finished. Size = 0");
      if (o.ioContent != answer) {
        EXPECT_TRUE(handled || firstLineLost || noReply);
      }
      break;
    }
  }
}

TEST_P(FaultSweep, EveryHeapAllocationFailingInTurn) {
  const SweepPath& path = GetParam();
  unsigned long points = 0;
  for (int k = 0; k < 400; ++k) {
    Outcome o = Run(path, [k] { HVControlHeapFailAlloc(k, 1); });
    std::string what = std::string(path.name) + ": allocation " + std::to_string(k) + " fails";
    CheckCommon(path, o, what);
    if (o.allocations <= unsigned(k)) {
      // The path needed fewer allocations than k: it ran complete.
      CheckComplete(path, o, what);
      break;
    }
    ++points;
    CheckMemoryFailure(path, o, what);
    if (HasFatalFailure()) return;
  }
  std::cout << "[ sweep    ] " << path.name << ": " << points << " allocation fault points\n";
}

// Framework failures and what each must lead to.
struct FrameworkFault {
  PathKind kind;
  HVOp op;
  int result;                 // -1: any
  std::vector<unsigned long> states;
  const char* line;           // a line that must be there ("" none)
};

const std::vector<FrameworkFault>& FrameworkFaults() {
  static const std::vector<FrameworkFault> table = {
      // The root is kept from the first export on: a later failure to get it
      // costs only the trace session's open.
      {PathKind::Init, HVOp::GetRoot, 1, {}, ""},
      // Without the root or the property there is no instance; a first open
      // that cannot configure the trace, or a heap that falls back to the
      // private Win32 one, still gives the host its instance.
      {PathKind::FirstInit, HVOp::GetRoot, 0, {}, ""},
      {PathKind::FirstInit, HVOp::RegisterCustomPropId, 0, {}, "Component init finished. Result = 0"},
      {PathKind::FirstInit, HVOp::ObjectCreateQuick, 1, {}, ""},
      {PathKind::FirstInit, HVOp::ObjectCreate, 1, {}, ""},
      {PathKind::FirstInit, HVOp::ObjectCreateDone, 1, {}, ""},
      {PathKind::FirstInit, HVOp::PropertySetDWord, 1, {}, "Component instance created"},
      {PathKind::FirstInit, HVOp::RegistryOpenKey, 1, {}, ""},
      {PathKind::FirstInit, HVOp::RegistryGetValue, 1, {}, ""},
      {PathKind::FirstInit, HVOp::RegistryCloseKey, 1, {}, "Component instance created"},
      {PathKind::Start, HVOp::ObjectCreateQuick, 0, {6, 3}, "Start task FAILURE."},
      {PathKind::Start, HVOp::ObjectCreate, 0, {6, 3}, "Redaraz instance creation FAILED. Error = 0xfffffffb"},
      {PathKind::Start, HVOp::PropertySetDWord, 0, {6, 3}, "Redaraz instance creation FAILED. Error = 0xfffffffb"},
      {PathKind::Start, HVOp::ObjectCreateDone, 0, {6, 3}, "Redaraz instance creation FAILED. Error = 0xfffffffb"},
      {PathKind::Start, HVOp::RegisterMsgHandler, 0, {6, 3}, "Register Msg handler FAILED. Error = 0xfffffffb"},
      {PathKind::Start, HVOp::TaskStart, 0, {6, 3}, "Redaraz task starting FAILED. Error = 0xfffffffb"},
      {PathKind::Start, HVOp::PropertySetPtr, 1, {6}, "Redaraz task started."},
      {PathKind::Stop, HVOp::TaskStop, 0, {7, 3}, "Redaraz task stopping FAILED. Error = 0xfffffffb"},
      {PathKind::Pause, HVOp::TaskPause, 0, {}, "Redaraz task pausing FAILED. Error = 0xfffffffb"},
      {PathKind::Resume, HVOp::TaskResume, 0, {}, "Redaraz task resuming FAILED. Error = 0xfffffffb"},
      {PathKind::Reload, HVOp::TaskReload, 0, {9, 3}, "Redaraz task restarting FAILED. Error = 0xfffffffb"},
      {PathKind::ScanEvent, HVOp::PropertyGetPtr, 1, {}, ""},
      {PathKind::Statistics, HVOp::PropertyGetPtr, 1, {}, ""},
      {PathKind::Request, HVOp::PropertyGetPtr, 1, {}, ""},
      {PathKind::Request, HVOp::IOGetSize, 1, {}, "Redaraz request \"ODS_PASSWORDDIALOG\" finished."},
      {PathKind::Request, HVOp::IOSeekRead, 1, {}, "Redaraz request \"ODS_PASSWORDDIALOG\" finished."},
      {PathKind::Request, HVOp::IOSeekWrite, 1, {}, "Redaraz request \"ODS_PASSWORDDIALOG\" finished."},
  };
  return table;
}

TEST_P(FaultSweep, EveryFrameworkOperationFailingInTurn) {
  const SweepPath& path = GetParam();
  // Which operations the path itself calls, from one clean run.
  Outcome clean = Run(path, [] {});
  CheckCommon(path, clean, std::string(path.name) + ": no fault");
  CheckComplete(path, clean, std::string(path.name) + ": no fault");
  const std::vector<unsigned long>& calls = clean.opCalls;

  unsigned points = 0;
  std::string failed;
  for (size_t i = 0; i < calls.size(); ++i) {
    HVOp op = HVOp(i);
    // The heap's own calls are swept allocation by allocation above; a
    // framework that cannot free would leave blocks that are not the
    // component's to count.
    if (calls[i] == 0 || op == HVOp::HeapAllocMem || op == HVOp::HeapFreeMem) continue;
    ++points;
    failed += std::string(" ") + HVOpName(op);
    std::string what = std::string(path.name) + ": " + HVOpName(op) + " fails";
    Outcome o = Run(path, [op] { HVControlFail(op, -5); });
    // Without the root the session open is not counted, while the ending
    // still closes one: the anchor's shared session closes with this run.
    CheckCommon(path, o, what, op != HVOp::GetRoot, op != HVOp::ObjectClose);
    SCOPED_TRACE(what);
    for (const FrameworkFault& fault : FrameworkFaults()) {
      if (fault.kind != path.kind || fault.op != op) continue;
      if (fault.result >= 0) {
        EXPECT_EQ(o.result, fault.result);
      }
      if (path.kind < PathKind::ScanEvent) {
        EXPECT_EQ(o.states, fault.states);
      }
      if (*fault.line) {
        EXPECT_TRUE(Has(o, fault.line)) << fault.line;
      }
      if (path.kind == PathKind::Request) {
        // The buffer object keeps the question unless the answer was written.
        EXPECT_EQ(o.ioContent, TextBytes(kQuestion));
        EXPECT_EQ(o.commands.size(), op == HVOp::IOSeekWrite ? 1u : 0u);
      }
      // A message whose sender leads to no instance reaches nobody.
      if (op == HVOp::PropertyGetPtr) {
        EXPECT_TRUE(o.commands.empty());
        EXPECT_TRUE(o.statistics.empty());
        EXPECT_TRUE(o.lines.empty());
      }
    }
    // A run whose session open lost the root leaves the shared session closed.
    if (op == HVOp::GetRoot && anchor != nullptr) RenewAnchor();
  }
  std::cout << "[ sweep    ] " << path.name << ": " << points
            << " framework operations failed in turn:" << failed << "\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultSweep, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<SweepPath>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
