/*
 * Hosts the component in the benchmark process and starts, drives and ends its instances. Load
 * prepares the simulated framework and the host sink; StartInstance then packs the options into a
 * settings blob, starts a task and records it in `m_running`. Status and statistics come back
 * through BenchSink, whose lock and condition variable let a benchmark wait for the end of a run.
 * RunOnFrameworkThread hands a function to a task by posting a message to a receiver that serves
 * once.
 */
#include "bench/ComponentRig.h"

#include <string.h>

#include <chrono>

#include "hostsim/hv_remote/HVControl.h"

namespace {

const char kTraceKey[] = "Software\\QuenvarLab\\Components\\101";

// The bench's own message to its receiver: run one piece of work. Neither the
// class nor the id means anything to the component, which ignores the id.
const uint32_t kBenchClass = 0x42454E43u;
const uint32_t kRunWorkMsg = 0x52554E57u;

// Travels as the raw message buffer, so its pointers must stay valid until the message is
// delivered.
struct WorkMessage {
  ComponentRig::Work work;
  void* context;
  hOBJECT* receiver;  // the bench receiver, closed before the work runs
};

// Closes its own receiver first (the framework allows that from inside the
// procedure), so that while the work runs the task has the component's
// receiver alone and no message of the work is also delivered to this one.
int BenchReceive(hOBJECT, uint32_t, uint32_t msgId, hOBJECT, hOBJECT, hOBJECT, void* buffer,
                 uint32_t* length) {
  // Messages of another id or size are left alone, so the cast below only sees a WorkMessage.
  if (msgId != kRunWorkMsg || !buffer || !length || *length != sizeof(WorkMessage)) return 1;
  const WorkMessage* message = static_cast<const WorkMessage*>(buffer);
  if (*message->receiver) ObjectClose(*message->receiver);
  *message->receiver = nullptr;
  message->work(message->context);
  return 1;
}

hOBJECT AttachBenchReceiver(hOBJECT task) { return AttachReceiver(task, kBenchClass, &BenchReceive); }

// Lowest byte first: 1005, which is 0x3ED, becomes ED 03 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A chunk is its id, its size and then the bytes without padding; the size does not count the
// eight bytes before the data.
void PutChunk(std::vector<uint8_t>& out, uint32_t id, const void* data, uint32_t size) {
  PutU32(out, id);
  PutU32(out, size);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

// The procedure is set before creation is completed and the handler registered, so no message can
// arrive at a receiver without one. Any failure after creation closes the receiver; on success the
// caller has to close it.
hOBJECT AttachReceiver(hOBJECT task, uint32_t msgClass, HVReceiveProc proc) {
  hOBJECT root = nullptr;
  if (HVFailed(HVGetRoot(&root)) || !root) return nullptr;
  hOBJECT receiver = nullptr;
  if (HVFailed(ObjectCreate(root, &receiver, HV_IID_MSG_RECEIVER, HV_PID_MSG_RECEIVER, 0)))
    return nullptr;
  if (HVFailed(PropertySetDWord(receiver, HV_PROP_RECEIVE_PROC, reinterpret_cast<uintptr_t>(proc))) ||
      HVFailed(ObjectCreateDone(receiver)) ||
      HVFailed(RegisterMsgHandler(receiver, msgClass, 1, task, HV_IID_SCAN_TASK, HV_PID_SCAN_TASK,
                                  0, 0))) {
    ObjectClose(receiver);
    return nullptr;
  }
  return receiver;
}

hOBJECT MakeFrameworkHeap() {
  hOBJECT root = nullptr, heap = nullptr;
  if (HVFailed(HVGetRoot(&root)) || !root) return nullptr;
  if (HVFailed(ObjectCreateQuick(root, &heap, 64003, 5, 0))) return nullptr;
  return heap;
}

// Every status is counted, but only a final one is stored and wakes the waiter.
void BenchSink::OnStatus(RGCTaskInstance*, unsigned long state) {
  m_statuses.fetch_add(1);
  if (state == 2 || state == 3 || state == 4) {  // TS_DONE, TS_FAILED, TS_ABORTED
    std::lock_guard<std::mutex> hold(m_lock);
    m_final = state;
    m_changed.notify_all();
  }
}

// Call this before a new run starts; otherwise WaitForFinalState returns at once with the state of
// the run before. The status and command counts are kept.
void BenchSink::ClearRun() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_final = 0;
  m_statistics.clear();
}

// Returns 0 when the time runs out first. A final state that came before the call is seen too, as
// the condition is tested before waiting.
unsigned long BenchSink::WaitForFinalState(int seconds) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return m_final != 0; });
  return m_final;
}

std::vector<uint8_t> BenchSink::LastStatistics() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_statistics;
}

bool BenchSink::OnCustomCommand(RGCTaskInstance*, const uint8_t*, unsigned long, unsigned long,
                                std::vector<uint8_t>& reply) {
  m_commands.fetch_add(1);
  // Without a prepared reply the command is counted but reported as not handled.
  if (m_reply.empty()) return false;
  reply = m_reply;
  return true;
}

void BenchSink::OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_statistics.assign(buffer, buffer + size);
}

// Lays out four header words, the chunks and an empty chunk with id 0 as the end mark. With
// default-empty settings, report and forward list that is 16 + 12 + 8 = 36 bytes.
std::vector<uint8_t> BuildTaskSettings(const InstanceOptions& options) {
  std::vector<uint8_t> blob;
  PutU32(blob, 0);
  PutU32(blob, 0);
  PutU32(blob, 0);  // total size, filled in below
  PutU32(blob, 0);
  // Scan task settings that are not the scanner's: the task starts and
  // reports nothing by itself, so every message comes from the benchmark.
  const char quiet[] = "BNCH";
  if (options.scanSettings.empty()) {
    PutChunk(blob, 1005, quiet, 4);
  } else {
    PutChunk(blob, 1005, options.scanSettings.data(),
             static_cast<uint32_t>(options.scanSettings.size()));
  }
  if (!options.reportFile.empty()) {
    // The size includes the closing zero of the path.
    PutChunk(blob, 1006, options.reportFile.c_str(),
             static_cast<uint32_t>(options.reportFile.size() + 1));
    PutChunk(blob, 1008, &options.reportLevel, 4);
  }
  if (!options.forwardList.empty()) {
    PutChunk(blob, 1009, options.forwardList.data(),
             static_cast<uint32_t>(4 * options.forwardList.size()));
  }
  PutChunk(blob, 0, nullptr, 0);
  uint32_t total = static_cast<uint32_t>(blob.size());
  // The total can be written only now; it goes into the third header word, at offset 8, and counts
  // header and end mark.
  memcpy(&blob[8], &total, 4);
  return blob;
}

ComponentRig::ComponentRig() = default;

// Instances end before the component is unloaded, last started first, and the sink is detached
// last, so it can still take what they report while ending. EndInstance removes the entry, which
// lets the loop finish.
ComponentRig::~ComponentRig() {
  while (!m_running.empty()) EndInstance(m_running.back().instance);
  if (m_loaded) m_host.Unload();
  RGCSetHostSink(nullptr);
}

bool ComponentRig::Load() {
  HVControlReset();
  // The registry is switched to memory before the trace level is written, so the value does not go
  // to a real registry.
  HVControlRegistryUseMemory();
  HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 0);
  RGCSetHostSink(&m_sink);
  if (!m_host.Load(QV_BENCH_COMPONENT_PATH)) {
    m_error = m_host.Error();
    return false;
  }
  m_loaded = true;
  return true;
}

RGCTaskInstance* ComponentRig::StartInstance(const InstanceOptions& options, hOBJECT* scanTask) {
  RGCTaskInstance* instance = m_host.Init("bench");
  if (!instance) {
    m_error = "RGClientInitInprocDll returned no instance";
    return nullptr;
  }
  std::vector<uint8_t> settings = BuildTaskSettings(options);
  if (m_host.Start(instance, settings.data()) != 1) {
    m_error = "Start failed";
    m_host.Term(instance);
    return nullptr;
  }
  // The task is found as the last one created, so two instances must not be started at the same
  // time.
  hOBJECT task = HVControlLastScanTask();
  hOBJECT receiver = options.benchReceiver ? AttachBenchReceiver(task) : nullptr;
  if (options.benchReceiver && !receiver) {
    m_error = "cannot attach the bench receiver to the scan task";
    // The instance is not in `m_running` yet, so EndInstance would not find it and it is ended
    // directly.
    m_host.Term(instance);
    return nullptr;
  }
  m_running.push_back({instance, task, receiver});
  if (scanTask) *scanTask = task;
  return instance;
}

void ComponentRig::EndInstance(RGCTaskInstance* instance) {
  for (size_t i = 0; i < m_running.size(); ++i) {
    if (m_running[i].instance != instance) continue;
    // The receiver is closed while its task still exists; it is null when work has already used it
    // up. An unknown instance is ignored.
    if (m_running[i].benchReceiver) ObjectClose(m_running[i].benchReceiver);
    m_host.Term(instance);
    m_running.erase(m_running.begin() + static_cast<long>(i));
    return;
  }
}

bool ComponentRig::RunOnFrameworkThread(hOBJECT scanTask, Work work, void* context) {
  Running* running = nullptr;
  for (Running& r : m_running) {
    if (r.scanTask == scanTask) running = &r;
  }
  if (!running) return false;
  // Each piece of work uses up its receiver, so a second call on the same task attaches a new one.
  if (!running->benchReceiver) running->benchReceiver = AttachBenchReceiver(scanTask);
  if (!running->benchReceiver) return false;
  // The message lies on this stack and points into `m_running`, so delivery must be over when the
  // post returns, and the work must not start or end instances, which could move the entries.
  WorkMessage message = {work, context, &running->benchReceiver};
  uint32_t length = sizeof message;
  HVControlPostClass(scanTask, kBenchClass, kRunWorkMsg, nullptr, &message, &length);
  // The receiver closed itself when the work began.
  return running->benchReceiver == nullptr;
}
