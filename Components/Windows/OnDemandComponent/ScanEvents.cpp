// Scan events: decoded, traced, written to the report, forwarded to the host
// when it asked for the code, and turned into task states.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"

namespace {

// A memory failure while handling a scan event is traced with this line and
// the event is dropped; nothing reaches the framework's thread.
enum { kScanEventExceptionLine = 620 };

struct EventState {
  uint32_t event;
  TaskState state;
};

const EventState kEventStates[] = {
    {1, TS_RUNNING}, {2, TS_DONE}, {3, TS_PAUSED}, {4, TS_RUNNING}, {5, TS_FAILED}, {10, TS_ABORTED},
};

// Frees a module-heap block when the scope ends, an exception included.
class HeapBlock {
 public:
  explicit HeapBlock(void* block) : m_block(block) {}
  ~HeapBlock() { FreeQuietly(m_block); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

 private:
  void* m_block;
};

}  // namespace

const WideChar* EventName(uint32_t code) { return EventNames.Find(code); }

void COnDemandTask::HandleScanEvent(const void* buffer, uint32_t size) {
  try {
    HandleScanEventSteps(buffer, size);
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kScanEventExceptionLine);
  }
}

void COnDemandTask::HandleScanEventSteps(const void* buffer, uint32_t size) {
  ScanEvent event;
  event.Decode(buffer, size);
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Redaraz event \"%ls\" started.\n"), EventName(event.code));

  WriteReportRecord(event);
  ForwardScanEvent(event, buffer, size);

  for (const EventState& entry : kEventStates) {
    if (entry.event == event.code) {
      SetState(entry.state);
      break;
    }
  }

  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Redaraz event \"%ls\" finished.\n"), EventName(event.code));
}

void COnDemandTask::ForwardScanEvent(const ScanEvent& event, const void* buffer, uint32_t size) {
  if (!ForwardList.Contains(event.code)) return;
  // A buffer too large to be framed in a 32-bit command is not forwarded,
  // and not copied first either.
  if (!HostCommand::PayloadFits(size)) return;

  HostCommand command;
  command.code = event.code;
  command.payload.Assign(buffer, size);

  uint32_t commandSize = 0;
  uint8_t* commandBuffer = command.Serialize(commandSize);
  if (commandBuffer == nullptr) return;
  HeapBlock commandBlock(commandBuffer);

  void* reply = nullptr;
  unsigned long replySize = 0;
  RGClientSendCustomCommandSync(commandBuffer, commandSize, &reply, &replySize);
  // The reply to a forwarded event is not read.
  MemFree(reply);
}
