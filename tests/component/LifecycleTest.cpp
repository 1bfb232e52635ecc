// The states, traces and scan-task calls of Start, Stop, Pause, Resume and
// ReloadSettings on every path.
#include <stdio.h>

#include <functional>

#include "tests/support/TempDir.h"
#include "tests/component/ComponentHarness.h"

namespace {

// Runs a task instance through Start, Stop, Pause, Resume, ReloadSettings and its ending, and
// compares three records of each run: the states sent to the host, the component's trace lines and
// the calls that reached the scan task. Most paths are rows of parameter tables whose inject
// function arms a framework fault; the shared test body then runs one operation and disarms the
// fault. Order matters: Init comes first, a successful Start precedes operations that need a scan
// task, and the records are cleared just before the operation under test so that exact lists can
// be compared. The state numbers below are matched against States(), and their names are spelled
// as the traces spell them.
enum : unsigned long {
  TS_RUNNING = 1,
  TS_FAILED = 3,
  TS_STARTING = 6,
  TS_STOPING = 7,
  TS_RESTARTING = 9,
};

typedef std::vector<unsigned long> StateList;
typedef std::vector<std::string> Lines;

const char kException[] =
    "Exception \"Not enough memory\". Module "
    "\"O:\\Components\\Windows\\OnDemandComponent\\OnDemandComponent\". Line ";

// Holds the policy chunk, 1005, and nothing else, so a Start with it applies no report settings or
// forward list and its trace list stays at the four lines expected below.
ByteVector Blob(const ByteVector& policy = PlainPolicy()) {
  return SettingsBlobBytes({{1005, policy}});
}

// Reduces the task's call record to its operations, in order. The record covers the task's whole
// life and survives ClearHost, so expected lists must include the TaskStart made during setup.
std::vector<HVOp> ScanTaskOps(hOBJECT task) {
  std::vector<HVOp> ops;
  for (const HVScanTaskCall& call : HVControlScanTaskCalls(task)) ops.push_back(call.op);
  return ops;
}

class LifecycleTest : public ComponentTest {};

TEST_F(LifecycleTest, StartCreatesTheTaskAndReceiverAndStartsWithThePolicy) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ClearTraces();
  // Written out here so that the data handed to TaskStart can be compared byte for byte with what
  // went into chunk 1005.
  const ByteVector policy = {1, 2, 3, 4, 5};
  EXPECT_EQ(Start(instance, Blob(policy)), 1);

  // A successful Start sends the starting state and no more; TS_RUNNING is not sent by Start
  // itself. Of the operations tested here, a successful reload is the one that sends it.
  EXPECT_EQ(States(), StateList({TS_STARTING}));
  const Lines expected = {"Start task started.", "Set task state \"TS_STARTING\"",
                          "Redaraz instance created.", "Redaraz task started."};
  EXPECT_EQ(ComponentTraces(), expected);

  hOBJECT task = HVControlLastScanTask();
  ASSERT_NE(task, nullptr);
  const std::vector<HVScanTaskCall> calls = HVControlScanTaskCalls(task);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, HVOp::TaskStart);
  EXPECT_EQ(calls[0].data, policy);

  // The receiver listens to the task's class, and the task leads back to the instance.
  const auto registrations = HVControlRegistrations(task);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].second, 0x54F442B2u);
  uintptr_t value = 0;
  ASSERT_TRUE(HVControlProperty(task, HVControlCustomPropId("OnDemandPropIdTaskObject"), &value));
  EXPECT_EQ(value, reinterpret_cast<uintptr_t>(instance));
  // The client is impersonated before the settings are applied.
  bool impersonated = false;
  for (const RGCHostEvent& event : sink.Events()) impersonated |= event.kind == RGCHostEvent::Impersonate;
  EXPECT_TRUE(impersonated);
  host.Term(instance);
  EXPECT_FALSE(HVControlObjectOpen(task));
  // The registrations were copied before Term, so the receiver's handle, the first of the pair, is
  // still at hand to show that ending the instance closed the receiver as well as the task.
  EXPECT_FALSE(HVControlObjectOpen(registrations[0].first));
}

// An instance accepts one Start in its life. The refusal comes after TS_STARTING has been sent but
// before a new scan task is created, and it traces no line that names a cause. Stopping the scan
// does not make the instance startable again, because its task still exists.
TEST_F(LifecycleTest, SecondStartFailsAtOnceAndLeavesTheTaskAlone) {
  // While the first scan runs, and after it was stopped.
  for (bool stopFirst : {false, true}) {
    RGCTaskInstance* instance = StartedInstance(Blob());
    ASSERT_NE(instance, nullptr);
    hOBJECT task = HVControlLastScanTask();
    // Expected whole-life record of the task: {TaskStart} in the first round, {TaskStart,
    // TaskStop} in the second. A refused Start that still reached the task would add another
    // entry.
    std::vector<HVOp> ops = {HVOp::TaskStart};
    if (stopFirst) {
      EXPECT_EQ(host.Stop(instance), 1);
      ops.push_back(HVOp::TaskStop);
    }
    ClearHost();
    ClearTraces();

    EXPECT_EQ(Start(instance, Blob()), 0) << "stopped first: " << stopFirst;
    EXPECT_EQ(States(), StateList({TS_STARTING, TS_FAILED})) << "stopped first: " << stopFirst;
    EXPECT_EQ(HVControlLastScanTask(), task);
    EXPECT_EQ(ScanTaskOps(task), ops) << "stopped first: " << stopFirst;
    EXPECT_EQ(ComponentTraces(),
              Lines({"Start task started.", "Set task state \"TS_STARTING\"",
                     "Set task state \"TS_FAILED\"", "Start task FAILURE."}))
        << "stopped first: " << stopFirst;
    host.Term(instance);
  }
}

// A Start that fails on its way: the states, the trace line that names the
// failure, and what exists afterwards.
struct StartFailure {
  const char* name;
  // Called between Init and Start, so the fault meets Start's calls and leaves the creation of the
  // instance alone.
  std::function<void()> inject;
  // False builds a blob that has chunk 1006 but no 1005, so it is the missing policy that fails
  // the Start, not a missing blob.
  bool withPolicy;
  std::string failureLine;  // empty: the path has no line of its own
  // Whether the message registration is still there after the failure. It is true just for the
  // TaskStart rows, since registering comes before starting the scan and a failed start does not
  // undo it.
  bool receiverRegistered;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const StartFailure& value, std::ostream* out) { *out << value.name; }

class StartFailureTest : public ComponentTest,
                         public ::testing::WithParamInterface<StartFailure> {};

// Each failure gives the same frame: first and last trace lines, and TS_STARTING followed by
// TS_FAILED. The table therefore supplies only the line in between that tells the failures apart.
TEST_P(StartFailureTest, SendsStartingThenFailed) {
  const StartFailure& failure = GetParam();
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ClearTraces();
  failure.inject();
  const ByteVector blob = failure.withPolicy ? Blob() : SettingsBlobBytes({{1006, TextBytes("")}});
  EXPECT_EQ(Start(instance, blob), 0);
  // Disarms whatever fault is left before the records are read and the instance is ended, so that
  // the cleanup calls run normally.
  HVControlClearFaults();

  EXPECT_EQ(States(), StateList({TS_STARTING, TS_FAILED}));
  const Lines traces = ComponentTraces();
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.front(), "Start task started.");
  EXPECT_EQ(traces.back(), "Start task FAILURE.");
  if (!failure.failureLine.empty()) {
    EXPECT_TRUE(Traced(failure.failureLine));
  }
  EXPECT_FALSE(Traced("Redaraz task started."));
  hOBJECT task = HVControlLastScanTask();
  // The task is null when its own creation was the step that failed; there is then no object whose
  // registrations could be looked up.
  if (task != nullptr) {
    EXPECT_EQ(HVControlRegistrations(task).empty(), !failure.receiverRegistered);
  }
  host.Term(instance);
}

// The first seven rows follow the order in which Start works: scan task (59000), policy, receiver
// (9), its procedure, its completion, registration, task start. Results are traced as unsigned
// 32-bit hex, so -7 appears as 0xfffffff9 (0x100000000 - 7). The three receiver steps share one
// trace text, and their different codes -7, -3 and -4 show which call's result was reported.
INSTANTIATE_TEST_SUITE_P(
    Paths, StartFailureTest,
    ::testing::Values(
        StartFailure{"ScanTaskCreation", [] { HVControlFailCreate(59000, -2); }, true, "", false},
        StartFailure{"NoPolicyChunk", [] {}, false, "Settings policy hasn't been got.", false},
        StartFailure{"ReceiverCreation", [] { HVControlFailCreate(9, -7); }, true,
                     "Redaraz instance creation FAILED. Error = 0xfffffff9", false},
        StartFailure{"ReceiverProcedure", [] { HVControlFail(HVOp::PropertySetDWord, -3); }, true,
                     "Redaraz instance creation FAILED. Error = 0xfffffffd", false},
        StartFailure{"ReceiverDone", [] { HVControlFail(HVOp::ObjectCreateDone, -4); }, true,
                     "Redaraz instance creation FAILED. Error = 0xfffffffc", false},
        StartFailure{"Registration", [] { HVControlFail(HVOp::RegisterMsgHandler, -2); }, true,
                     "Register Msg handler FAILED. Error = 0xfffffffe", false},
        StartFailure{"TaskStart", [] { HVControlFail(HVOp::TaskStart, -8); }, true,
                     "Redaraz task starting FAILED. Error = 0xfffffff8", true},
        // -1, the commonest failure, at every step: a test for "below -1" would pass it.
        StartFailure{"ScanTaskCreationMinusOne", [] { HVControlFailCreate(59000, -1); }, true, "",
                     false},
        StartFailure{"ReceiverCreationMinusOne", [] { HVControlFailCreate(9, -1); }, true,
                     "Redaraz instance creation FAILED. Error = 0xffffffff", false},
        StartFailure{"ReceiverProcedureMinusOne", [] { HVControlFail(HVOp::PropertySetDWord, -1); },
                     true, "Redaraz instance creation FAILED. Error = 0xffffffff", false},
        StartFailure{"ReceiverDoneMinusOne", [] { HVControlFail(HVOp::ObjectCreateDone, -1); }, true,
                     "Redaraz instance creation FAILED. Error = 0xffffffff", false},
        StartFailure{"RegistrationMinusOne", [] { HVControlFail(HVOp::RegisterMsgHandler, -1); },
                     true, "Register Msg handler FAILED. Error = 0xffffffff", false},
        StartFailure{"TaskStartMinusOne", [] { HVControlFail(HVOp::TaskStart, -1); }, true,
                     "Redaraz task starting FAILED. Error = 0xffffffff", true}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

// A null blob is handled like one without a policy chunk: same states, same trace line, no crash
// on reading it.
TEST_F(LifecycleTest, StartWithNullBlobCreatesOnlyTheScanTask) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  // The counter is cumulative, so the value before Start serves as the baseline.
  const unsigned long receivers = HVControlCallCount(HVOp::ObjectCreate);
  EXPECT_EQ(host.Start(instance, nullptr), 0);
  EXPECT_EQ(States(), StateList({TS_STARTING, TS_FAILED}));
  EXPECT_TRUE(Traced("Settings policy hasn't been got."));
  // No receiver is begun.
  EXPECT_EQ(HVControlCallCount(HVOp::ObjectCreate), receivers);
  // The scan task is there although Start failed, because it is created before the policy is
  // looked up. It was neither registered for nor started.
  hOBJECT task = HVControlLastScanTask();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(HVControlRegistrations(task).empty());
  EXPECT_TRUE(HVControlScanTaskCalls(task).empty());
  // Later operations act on the task that exists.
  EXPECT_EQ(host.Pause(instance), 1);
  host.Term(instance);
}

// Operations other than Start before any Start: failure, first and last lines only.
struct EarlyOperation {
  const char* name;
  // One signature for operations that take different arguments: ReloadSettings also needs a blob,
  // which its lambda supplies.
  std::function<int(RGCTaskHost&, RGCTaskInstance*)> call;
  std::string first;
  std::string last;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const EarlyOperation& value, std::ostream* out) { *out << value.name; }

class EarlyOperationTest : public ComponentTest,
                           public ::testing::WithParamInterface<EarlyOperation> {};

// Without a scan task these operations return 0 before they send a state. Stop and ReloadSettings
// would otherwise send TS_STOPING or TS_RESTARTING first, so the check for the task has to stay
// ahead of the state change.
TEST_P(EarlyOperationTest, FailsWithoutState) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ClearTraces();
  EXPECT_EQ(GetParam().call(host, instance), 0);
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(ComponentTraces(), Lines({GetParam().first, GetParam().last}));
  host.Term(instance);
}

// Kept at namespace scope because the host receives a bare pointer into it, from several tables.
// It must be defined before the functions and rows that use it.
const ByteVector kReloadBlob = SettingsBlobBytes({{1005, {9, 9}}});

INSTANTIATE_TEST_SUITE_P(
    BeforeStart, EarlyOperationTest,
    ::testing::Values(
        EarlyOperation{"Stop", [](RGCTaskHost& h, RGCTaskInstance* i) { return h.Stop(i); },
                       "Stop task started.", "Stop task FAILURE."},
        EarlyOperation{"Pause", [](RGCTaskHost& h, RGCTaskInstance* i) { return h.Pause(i); },
                       "Pause task started.", "Pause task FAILURE."},
        EarlyOperation{"Resume", [](RGCTaskHost& h, RGCTaskInstance* i) { return h.Resume(i); },
                       "Continue task started.", "Continue task FAILURE."},
        EarlyOperation{"Reload",
                       [](RGCTaskHost& h, RGCTaskInstance* i) {
                         return h.ReloadSettings(i, kReloadBlob.data());
                       },
                       "Reload task settings started.", "Reload task settings FAILURE."}),
    [](const ::testing::TestParamInfo<EarlyOperation>& info) { return std::string(info.param.name); });

// Operations on a started task, succeeding and failing.
struct RunningOperation {
  const char* name;
  std::function<int(RGCTaskHost&, RGCTaskInstance*)> call;
  std::function<void()> inject;  // makes the scan task's call fail, or does nothing
  int result;
  // Everything sent after setup, compared exactly. The TS_STARTING of the preceding Start was
  // cleared and does not belong in the list.
  StateList states;
  Lines traces;
  HVOp op;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const RunningOperation& value, std::ostream* out) { *out << value.name; }

class RunningOperationTest : public ComponentTest,
                             public ::testing::WithParamInterface<RunningOperation> {};

TEST_P(RunningOperationTest, ReportsAndRelays) {
  const RunningOperation& operation = GetParam();
  RGCTaskInstance* instance = StartedInstance(Blob());
  ASSERT_NE(instance, nullptr);
  hOBJECT task = HVControlLastScanTask();
  ClearHost();
  ClearTraces();
  operation.inject();
  EXPECT_EQ(operation.call(host, instance), operation.result);
  HVControlClearFaults();
  EXPECT_EQ(States(), operation.states);
  EXPECT_EQ(ComponentTraces(), operation.traces);
  // Holds for failing rows as well: the framework call is made once and is not retried after an
  // error.
  EXPECT_EQ(HVControlCallCount(operation.op), 1u);
  // On success the task itself must have received the operation, directly after its TaskStart.
  // Failing rows are covered by the call count above.
  if (operation.result == 1) {
    EXPECT_EQ(ScanTaskOps(task), std::vector<HVOp>({HVOp::TaskStart, operation.op}));
  }
  host.Term(instance);
}

int CallStop(RGCTaskHost& h, RGCTaskInstance* i) { return h.Stop(i); }
int CallPause(RGCTaskHost& h, RGCTaskInstance* i) { return h.Pause(i); }
int CallResume(RGCTaskHost& h, RGCTaskInstance* i) { return h.Resume(i); }
int CallReload(RGCTaskHost& h, RGCTaskInstance* i) { return h.ReloadSettings(i, kReloadBlob.data()); }

// Stop and Reload announce a state first and add TS_FAILED on error, while Pause and Resume send
// no state whether they succeed or fail. A successful Stop ends at TS_STOPING. Error codes are
// traced as in the Start table, for instance -6 as 0xfffffffa.
INSTANTIATE_TEST_SUITE_P(
    Started, RunningOperationTest,
    ::testing::Values(
        RunningOperation{"StopSucceeds", CallStop, [] {}, 1, {TS_STOPING},
                         {"Stop task started.", "Set task state \"TS_STOPING\"", "Redaraz task stopped."},
                         HVOp::TaskStop},
        RunningOperation{"StopFails", CallStop, [] { HVControlFail(HVOp::TaskStop, -4); }, 0,
                         {TS_STOPING, TS_FAILED},
                         {"Stop task started.", "Set task state \"TS_STOPING\"",
                          "Redaraz task stopping FAILED. Error = 0xfffffffc",
                          "Set task state \"TS_FAILED\"", "Stop task FAILURE."},
                         HVOp::TaskStop},
        RunningOperation{"PauseSucceeds", CallPause, [] {}, 1, {},
                         {"Pause task started.", "Redaraz task paused."}, HVOp::TaskPause},
        RunningOperation{"PauseFails", CallPause, [] { HVControlFail(HVOp::TaskPause, -2); }, 0, {},
                         {"Pause task started.", "Redaraz task pausing FAILED. Error = 0xfffffffe",
                          "Pause task FAILURE."},
                         HVOp::TaskPause},
        RunningOperation{"ResumeSucceeds", CallResume, [] {}, 1, {},
                         {"Continue task started.", "Redaraz task resumed."}, HVOp::TaskResume},
        RunningOperation{"ResumeFails", CallResume, [] { HVControlFail(HVOp::TaskResume, -2); }, 0,
                         {},
                         {"Continue task started.", "Redaraz task resuming FAILED. Error = 0xfffffffe",
                          "Continue task FAILURE."},
                         HVOp::TaskResume},
        RunningOperation{"ReloadSucceeds", CallReload, [] {}, 1, {TS_RESTARTING, TS_RUNNING},
                         {"Reload task settings started.", "Set task state \"TS_RESTARTING\"",
                          "Redaraz task restarted.", "Set task state \"TS_RUNNING\""},
                         HVOp::TaskReload},
        RunningOperation{"ReloadFails", CallReload, [] { HVControlFail(HVOp::TaskReload, -6); }, 0,
                         {TS_RESTARTING, TS_FAILED},
                         {"Reload task settings started.", "Set task state \"TS_RESTARTING\"",
                          "Redaraz task restarting FAILED. Error = 0xfffffffa",
                          "Set task state \"TS_FAILED\"", "Reload task settings FAILURE."},
                         HVOp::TaskReload},
        // -1, the commonest failure, for every operation.
        RunningOperation{"StopFailsMinusOne", CallStop, [] { HVControlFail(HVOp::TaskStop, -1); }, 0,
                         {TS_STOPING, TS_FAILED},
                         {"Stop task started.", "Set task state \"TS_STOPING\"",
                          "Redaraz task stopping FAILED. Error = 0xffffffff",
                          "Set task state \"TS_FAILED\"", "Stop task FAILURE."},
                         HVOp::TaskStop},
        RunningOperation{"PauseFailsMinusOne", CallPause, [] { HVControlFail(HVOp::TaskPause, -1); },
                         0, {},
                         {"Pause task started.", "Redaraz task pausing FAILED. Error = 0xffffffff",
                          "Pause task FAILURE."},
                         HVOp::TaskPause},
        RunningOperation{"ResumeFailsMinusOne", CallResume,
                         [] { HVControlFail(HVOp::TaskResume, -1); }, 0, {},
                         {"Continue task started.", "Redaraz task resuming FAILED. Error = 0xffffffff",
                          "Continue task FAILURE."},
                         HVOp::TaskResume},
        RunningOperation{"ReloadFailsMinusOne", CallReload,
                         [] { HVControlFail(HVOp::TaskReload, -1); }, 0, {TS_RESTARTING, TS_FAILED},
                         {"Reload task settings started.", "Set task state \"TS_RESTARTING\"",
                          "Redaraz task restarting FAILED. Error = 0xffffffff",
                          "Set task state \"TS_FAILED\"", "Reload task settings FAILURE."},
                         HVOp::TaskReload}),
    [](const ::testing::TestParamInfo<RunningOperation>& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, ReloadPassesOnlyThePolicyChunk) {
  RGCTaskInstance* instance = StartedInstance(Blob());
  ASSERT_NE(instance, nullptr);
  hOBJECT task = HVControlLastScanTask();
  TempDir dir;
  const std::string report = dir.File("reload.jrn");
  // The policy is placed last, behind three chunks that a Start would apply, so it has to be found
  // by its id and not by its position.
  const ByteVector reload = SettingsBlobBytes({{1009, U32Bytes(104)},
                                               {1006, TextBytes(report)},
                                               {1008, U32Bytes(0)},
                                               {1005, {7, 7, 7}}});
  ClearTraces();
  EXPECT_EQ(host.ReloadSettings(instance, reload.data()), 1);
  const std::vector<HVScanTaskCall> calls = HVControlScanTaskCalls(task);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].data, ByteVector({7, 7, 7}));

  // The forward list of the reload is not applied: event 104 is not forwarded.
  HVControlPostMessage(task, MSG_SCAN_EVENT, EventBuffer(104).data(), 16);
  // The Start blob had no forward list and the reload's list names 104, so a command here could
  // come only from applying the reload's list.
  EXPECT_TRUE(Commands().empty());
  // Ended before the file is looked for, so a report written at any time up to the instance's
  // destruction would be found.
  host.Term(instance);
  // Nor are its report settings: no report file is made and none is traced.
  FILE* file = fopen(report.c_str(), "rb");
  EXPECT_EQ(file, nullptr);
  if (file != nullptr) fclose(file);
  for (const std::string& line : ComponentTraces()) {
    // rfind with position 0 matches at the start of the line alone: 0 means the line begins with
    // the text, any other result means it does not.
    EXPECT_NE(line.rfind("Report file name", 0), 0u) << line;
    EXPECT_NE(line.rfind("Report level", 0), 0u) << line;
  }
}

// TS_RESTARTING is sent before the policy chunk is looked up, so the host sees it followed by
// TS_FAILED. The scan task gets no TaskReload.
TEST_F(LifecycleTest, ReloadWithoutPolicyFailsWithoutCallingTheTask) {
  RGCTaskInstance* instance = StartedInstance(Blob());
  ASSERT_NE(instance, nullptr);
  hOBJECT task = HVControlLastScanTask();
  ClearHost();
  const ByteVector reload = SettingsBlobBytes({{1009, U32Bytes(104)}});
  EXPECT_EQ(host.ReloadSettings(instance, reload.data()), 0);
  EXPECT_EQ(States(), StateList({TS_RESTARTING, TS_FAILED}));
  EXPECT_EQ(ScanTaskOps(task), std::vector<HVOp>({HVOp::TaskStart}));
  host.Term(instance);
}

// Ending an instance: a scan task that exists is closed without being
// stopped, and the scan plug-in is released after it; without one nothing is
// released.
struct EndingCase {
  const char* name;
  std::function<void()> inject;
  bool start;
  bool withPolicy;
  // Decides what ending must do. A Start that fails for lack of a policy still leaves a task to
  // close and a plug-in to release; a Start whose task creation fails leaves neither.
  bool taskExists;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const EndingCase& value, std::ostream* out) { *out << value.name; }

class EndingTest : public ComponentTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, ClosesTheTaskAndReleasesItsPlugin) {
  const EndingCase& ending = GetParam();
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ending.inject();
  // The result is ignored on purpose, since two of the rows make Start fail; the row's taskExists
  // is checked instead.
  if (ending.start) Start(instance, ending.withPolicy ? Blob() : SettingsBlobBytes({}));
  HVControlClearFaults();
  hOBJECT task = HVControlLastScanTask();
  ASSERT_EQ(task != nullptr, ending.taskExists);
  const std::vector<HVOp> opsBefore = task != nullptr ? ScanTaskOps(task) : std::vector<HVOp>();
  // Nothing has been released so far, so the list read after Term holds just what the ending
  // released.
  ASSERT_TRUE(HVControlReleasedPlugins().empty());

  host.Term(instance);
  if (ending.taskExists) {
    EXPECT_FALSE(HVControlObjectOpen(task));
    // Closing is the only call: the task is not stopped first.
    EXPECT_EQ(ScanTaskOps(task), opsBefore);
    EXPECT_EQ(HVControlReleasedPlugins(), std::vector<uint32_t>({59000}));
  } else {
    EXPECT_TRUE(HVControlReleasedPlugins().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Instances, EndingTest,
    ::testing::Values(EndingCase{"NeverStarted", [] {}, false, true, false},
                      EndingCase{"TaskNotCreated", [] { HVControlFailCreate(59000, -2); }, true, true,
                                 false},
                      EndingCase{"StartedWithoutPolicy", [] {}, true, false, true},
                      EndingCase{"Running", [] {}, true, true, true}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The seven slots are the task's own: they answer 1 whatever the host
// library's base would do there, and touch neither the base nor the framework.
TEST_F(LifecycleTest, SlotsWithoutAnOperationReturnOne) {
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ClearTraces();
  const unsigned long baseCalls = RGCBaseOperationCalls();
  HVControlRecordCalls(true);
  // With slots 3, 4, 5, 6 and 9 below, this covers slots 1 to 12.
  for (unsigned slot : {1u, 2u, 7u, 8u, 10u, 11u, 12u})
    EXPECT_EQ(RGCTaskHost::CallSlot(instance, slot, 7, 9), 1) << "slot " << slot;
  EXPECT_EQ(RGCBaseOperationCalls(), baseCalls);
  EXPECT_TRUE(HVControlCalls().empty());
  EXPECT_TRUE(States().empty());
  EXPECT_TRUE(ComponentTraces().empty());
  // The named operations are the task's own as well.
  for (unsigned slot : {3u, 4u, 5u, 6u, 9u}) RGCTaskHost::CallSlot(instance, slot, 0, 0);
  // Those calls were made on an instance without a task and their results do not matter; the point
  // is that the base's counter has not moved.
  EXPECT_EQ(RGCBaseOperationCalls(), baseCalls);
  host.Term(instance);
}

// Memory failures at every allocation of an operation: the operation's own
// handler traces its line and reports failure without "TS_FAILED", and
// nothing reaches the host as an exception.
struct OperationLine {
  const char* name;
  std::function<int(RGCTaskHost&, RGCTaskInstance*)> call;
  bool startFirst;
  int line;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const OperationLine& value, std::ostream* out) { *out << value.name; }

class OperationHeapFaultTest : public ComponentTest,
                               public ::testing::WithParamInterface<OperationLine> {
 protected:
  uint32_t ConfiguredTraceLevel() const override { return 1; }
};

// Carries a forward list as well as the policy, so that the list's allocation, 4 bytes for one
// code, is among those the sweep makes fail.
const ByteVector kStartBlob = SettingsBlobBytes(
    {{1005, PlainPolicy()}, {1006, TextBytes("")}, {1008, U32Bytes(1)}, {1009, U32Bytes(104)}});

TEST_P(OperationHeapFaultTest, HandlerTracesItsLine) {
  const OperationLine& operation = GetParam();
  const std::string line = kException + std::to_string(operation.line);
  bool handled = false;
  // Fails one allocation per round: skip 0 fails the first, skip 3 lets three succeed and fails
  // the fourth. Each round uses a new instance, because a failure can leave the old one half
  // started. Rounds beyond the operation's last allocation simply see it succeed.
  for (int skip = 0; skip < 40; ++skip) {
    RGCTaskInstance* instance = Init();
    ASSERT_NE(instance, nullptr);
    if (operation.startFirst) {
      ASSERT_EQ(Start(instance, kStartBlob), 1);
    }
    ClearHost();
    ClearTraces();
    HVControlHeapFailAlloc(skip, 1);
    const int result = operation.call(host, instance);
    HVControlHeapFailAlloc(0, 0);
    // A failed allocation need not end in this handler, so the result and states are checked in
    // the rounds that traced its line, and the final check demands at least one such round.
    if (Traced(line)) {
      handled = true;
      EXPECT_EQ(result, 0);
      const StateList states = States();
      // The list may be empty because memory can run out before the first state is sent. Otherwise
      // it stops at the announcing state, for example TS_STOPING, unlike a framework error, which
      // adds TS_FAILED.
      EXPECT_TRUE(states.empty() || states.back() != TS_FAILED) << "allocation " << skip;
    }
    host.Term(instance);
  }
  EXPECT_TRUE(handled);
}

// Start runs on a fresh instance, since a second Start would be refused before reaching the
// allocations of interest; the others need a started task. The numbers are the ones the handlers
// trace.
INSTANTIATE_TEST_SUITE_P(
    Lines, OperationHeapFaultTest,
    ::testing::Values(
        OperationLine{"Start", [](RGCTaskHost& h, RGCTaskInstance* i) { return h.Start(i, kStartBlob.data()); },
                      false, 375},
        OperationLine{"Reload", CallReload, true, 410},
        OperationLine{"Stop", CallStop, true, 442},
        OperationLine{"Pause", CallPause, true, 471},
        OperationLine{"Resume", CallResume, true, 500}),
    [](const ::testing::TestParamInfo<OperationLine>& info) { return std::string(info.param.name); });

}  // namespace
