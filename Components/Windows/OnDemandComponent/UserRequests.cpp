// User requests: the scanner's question is read from its buffer object, sent
// to the host as a synchronous command, and the host's answer is written back
// into the object for the scanner.
#include "Components/Windows/OnDemandComponent/OnDemandComponent.h"
#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/StaticSetUp.h"
#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"

// Request codes and names; 0x1009 has none.
const CodeName kRequestNamePairs[kRequestNamePairCount] = {
    {0x1000, QV_W("ODS_DISINFECTDIALOG")},
    {0x1001, QV_W("ODS_DELETEDIALOG")},
    {0x1002, QV_W("ODS_DELETEFAILEDDIALOG")},
    {0x1003, QV_W("ODS_CURELOCKEDFAILEDIALOG")},
    {0x1004, QV_W("ODS_PASSWORDDIALOG")},
    {0x1005, QV_W("ODS_SECTOROVERWRITEDIALOG")},
    {0x1006, QV_W("ODS_BACKUP")},
    {0x1007, QV_W("ODS_QUARANTINE")},
    {0x1008, QV_W("ODS_DELAYASK")},
};

namespace {

enum { kUserRequestExceptionLine = 671 };

}  // namespace

// What one request holds: the command (its payload is first the question,
// then the answer), the command buffer and the host's reply. All of it is
// freed when the request ends, on every way out.
class RequestBuffers {
 public:
  RequestBuffers() = default;
  ~RequestBuffers() {
    FreeQuietly(reply);
    FreeQuietly(commandBuffer);
  }
  RequestBuffers(const RequestBuffers&) = delete;
  RequestBuffers& operator=(const RequestBuffers&) = delete;

  HostCommand command;
  uint8_t* commandBuffer = nullptr;
  void* reply = nullptr;
};

const WideChar* RequestName(uint32_t code) { return RequestNames.Find(code); }

void COnDemandTask::HandleUserRequest(uint32_t requestCode, hOBJECT requestObject) {
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Redaraz request \"%ls\".\n"), RequestName(requestCode));
  try {
    RequestBuffers buffers;
    AskHost(requestCode, requestObject, buffers);
  } catch (const CLMemoryException& exception) {
    TraceException(exception, kUserRequestExceptionLine);
  }
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Redaraz request \"%ls\" finished.\n"),
          RequestName(requestCode));
}

void COnDemandTask::AskHost(uint32_t requestCode, hOBJECT requestObject, RequestBuffers& buffers) {
  if (requestObject == nullptr) return;

  uint64_t size64 = 0;
  if (HVFailed(IOIface(requestObject)->GetSize(requestObject, &size64, 0))) return;
  const uint32_t requestSize = static_cast<uint32_t>(size64);
  // A question whose command size would not fit in 32 bits is not asked.
  if (!HostCommand::PayloadFits(requestSize)) return;

  HostCommand& command = buffers.command;
  // The question's block comes from the module heap whatever its size, 0 included.
  uint8_t* question = static_cast<uint8_t*>(MemAlloc(requestSize));
  command.payload.Adopt(question, requestSize);
  if (HVFailed(IOIface(requestObject)->SeekRead(requestObject, nullptr, 0, question, requestSize)))
    return;
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Buffer read. Size = %d\n"), static_cast<int>(requestSize));

  command.code = requestCode;
  uint32_t commandSize = 0;
  buffers.commandBuffer = command.Serialize(commandSize);
  if (buffers.commandBuffer == nullptr) return;
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Request buffer serialized. Size = %d\n"),
          static_cast<int>(commandSize));

  // One variable carries the command size into the call and the reply size out.
  unsigned long replySize = commandSize;
  RGClientSendCustomCommandSync(buffers.commandBuffer, commandSize, &buffers.reply, &replySize);
  if (TraceEnabled(5))
    Trace(5, QV_TAG_COMPONENT, QV_W("Command finished. Size = %d\n"), static_cast<int>(replySize));

  if (buffers.reply == nullptr) return;
  // The reply's code is read and not used; whatever its payload holds is the answer.
  command.Parse(buffers.reply, replySize);
  // An empty answer has no block; the write of its 0 bytes is still given an address.
  uint8_t empty = 0;
  IOIface(requestObject)
      ->SeekWrite(requestObject, nullptr, 0,
                  command.payload.data != nullptr ? command.payload.data : &empty,
                  command.payload.length);
}
