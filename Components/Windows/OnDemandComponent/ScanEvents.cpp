// Scan events: decoded, traced, written to the report, forwarded to the host
// when it asked for the code, and turned into task states.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"

// Event codes and names, in ascending code order.
const CodeName kEventNamePairs[] = {
    {1, QV_W("RG_TM_TASK_STARTED")},
    {2, QV_W("RG_TM_TASK_FINISHED")},
    {3, QV_W("RG_TM_TASK_PAUSED")},
    {4, QV_W("RG_TM_TASK_RESUMED")},
    {5, QV_W("RG_TM_TASK_NOT_STARTED")},
    {6, QV_W("RG_TM_PPLNOTFOUND")},
    {7, QV_W("RG_TM_SAVE_ORG_BOOT")},
    {8, QV_W("RG_TM_SAVE_ORG_MBR")},
    {9, QV_W("RG_TM_NEED_REBOOT")},
    {10, QV_W("RG_TM_TASK_STOPPED")},
    {101, QV_W("RG_OM_STARTSCANOBJECT")},
    {102, QV_W("RG_OM_STOPSCANOBJECT")},
    {103, QV_W("RG_OM_OK")},
    {104, QV_W("RG_OM_INFECTED")},
    {105, QV_W("RG_OM_WARNING")},
    {106, QV_W("RG_OM_SUSPICION")},
    {107, QV_W("RG_OM_ARCHIVE")},
    {108, QV_W("RG_OM_PACKED")},
    {109, QV_W("RG_OM_ENCRYPTED")},
    {110, QV_W("RG_OM_PASSWORD_PROTECTED")},
    {111, QV_W("RG_OM_CORRUPTED")},
    {112, QV_W("RG_OM_DELETED")},
    {113, QV_W("RG_OM_QUARANTINED")},
    {114, QV_W("RG_OM_BACKUPPED")},
    {115, QV_W("RG_OM_NOTPROCESSED")},
    {116, QV_W("RG_OM_CANTBEDELETED")},
    {117, QV_W("RG_OM_DISINFECTED")},
    {118, QV_W("RG_OM_PROCESSING_ERROR")},
    {119, QV_W("RG_OM_NOTDISINFECTED")},
    {120, QV_W("RG_OM_NOTQUARANTINED")},
    {121, QV_W("RG_OM_NOTBACKUPPED")},
    {122, QV_W("RG_OM_CANTCHANGEATTR")},
    {123, QV_W("RG_OM_BOOT_DISINFECTED")},
    {124, QV_W("RG_OM_MBR_DISINFECTED")},
    {125, QV_W("RG_OM_SKIPPED_BY_MINSIZE")},
    {126, QV_W("RG_OM_DELETED_ON_REBOOT")},
    {127, QV_W("RG_OM_DELETE_ON_REBOOT_FAILED")},
    {128, QV_W("RG_OM_DISINFECTED_ON_REBOOT")},
    {129, QV_W("RG_OM_DISINFECT_ON_REBOOT_FAILED")},
    {130, QV_W("RG_OM_VULNERABILITY")},
    {131, QV_W("RG_OM_BUDDY_DISINF_FAILED")},
    {132, QV_W("RG_OM_BUDDY_DISINFECTED")},
    {133, QV_W("RG_OM_BUDDY_NOTINFECTED")},
};
const unsigned kEventNamePairCount = sizeof(kEventNamePairs) / sizeof(kEventNamePairs[0]);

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
  ~HeapBlock() {
    try {
      MemFree(m_block);
    } catch (...) {
    }
  }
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
  // A buffer too large to be framed in a 32-bit command is not forwarded.
  if (size > HostCommand::kMaxPayload) return;

  HostCommand command;
  command.code = event.code;
  command.payload.Assign(buffer, size);

  uint32_t commandSize = 0;
  uint8_t* commandBuffer = command.Serialize(commandSize);
  HeapBlock commandBlock(commandBuffer);

  void* reply = nullptr;
  unsigned long replySize = 0;
  RGClientSendCustomCommandSync(commandBuffer, commandSize, &reply, &replySize);
  // The reply to a forwarded event is not read.
  MemFree(reply);
}
