// Request buffer objects: a byte content read and written at 64-bit offsets.
#include <string.h>

#include <mutex>
#include <vector>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"
#include "hostsim/hv_remote/Messages.h"

namespace hvsim {
namespace {

// Writes may extend the content up to this size; a write reaching further
// fails instead of allocating whatever a 64-bit offset asks for.
constexpr uint64_t kMaxContent = 64u * 1024u * 1024u;

// One mutex guards the content, and each method holds it from its range check to the end of its
// copy, so a concurrent write cannot resize the vector in between. Bytes are copied in and out; no
// pointer into the content leaves the class.
class IOObject : public FrameworkObject {
 public:
  explicit IOObject(const std::vector<uint8_t>& content)
      : FrameworkObject(Kind::IO), m_content(content) {}

  uint64_t Size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_content.size();
  }
  std::vector<uint8_t> Content() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_content;
  }
  // The whole range must lie within the content.
  HVResult Read(uint64_t offset, void* buffer, uint32_t size) const {
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t length = m_content.size();
    // Subtracting instead of adding offset and size keeps a huge offset from wrapping past the
    // check, and the first test keeps the subtraction from going below zero. With 10 bytes held,
    // offset 8 allows size 2 but not 3, and offset 10 allows only size 0.
    if (offset > length || size > length - offset) return HV_E_OUT_OF_RANGE;
    if (size != 0) memcpy(buffer, m_content.data() + offset, size);
    return 0;
  }
  // Writing past the end extends the content; a gap reads as zeros.
  HVResult Write(uint64_t offset, const void* buffer, uint32_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (offset > kMaxContent || size > kMaxContent - offset) return HV_E_OUT_OF_RANGE;
    uint64_t end = offset + size;
    // The end alone decides the growth, so a write of size 0 at offset 100 extends a 10-byte
    // content to 100 bytes.
    if (end > m_content.size()) m_content.resize(static_cast<size_t>(end), 0);
    if (size != 0) memcpy(m_content.data() + offset, buffer, size);
    return 0;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_lock;
  std::vector<uint8_t> m_content;
};

HVResult IOSeekRead(hOBJECT io, uint32_t* result, uint64_t offset, void* buffer, uint32_t size) {
  LogCall(HVOp::IOSeekRead, io, {offset, size, Arg(buffer)});
  HVResult r = EnterOp(HVOp::IOSeekRead);
  // Cleared before the first return, so every failure leaves a count of 0. Transfers are all or
  // nothing: on success the count equals the size.
  if (result != nullptr) *result = 0;
  if (r < 0) return r;
  // The shared pointer keeps the object alive until the copy is done, even if the handle is closed
  // meanwhile.
  std::shared_ptr<IOObject> object = LookupAs<IOObject>(io, Kind::IO);
  if (!object) return HV_E_INVALID_HANDLE;
  if (buffer == nullptr && size != 0) return HV_E_INVALID_ARGUMENT;
  r = object->Read(offset, buffer, size);
  if (r < 0) return r;
  if (result != nullptr) *result = size;
  return 0;
}

HVResult IOSeekWrite(hOBJECT io, uint32_t* result, uint64_t offset, const void* buffer,
                     uint32_t size) {
  LogCall(HVOp::IOSeekWrite, io, {offset, size, Arg(buffer)});
  HVResult r = EnterOp(HVOp::IOSeekWrite);
  if (result != nullptr) *result = 0;
  if (r < 0) return r;
  std::shared_ptr<IOObject> object = LookupAs<IOObject>(io, Kind::IO);
  if (!object) return HV_E_INVALID_HANDLE;
  // A null buffer is accepted with size 0, which is why the copy in Write is skipped then.
  if (buffer == nullptr && size != 0) return HV_E_INVALID_ARGUMENT;
  r = object->Write(offset, buffer, size);
  if (r < 0) return r;
  if (result != nullptr) *result = size;
  return 0;
}

HVResult IOGetSize(hOBJECT io, uint64_t* size, uint32_t type) {
  LogCall(HVOp::IOGetSize, io, {type});
  HVResult r = EnterOp(HVOp::IOGetSize);
  // Tested before the result of EnterOp, so a null pointer gives this error even when a fault is
  // due. On failure the caller's size is left untouched.
  if (size == nullptr) return HV_E_INVALID_ARGUMENT;
  if (r < 0) return r;
  std::shared_ptr<IOObject> object = LookupAs<IOObject>(io, Kind::IO);
  if (!object) return HV_E_INVALID_HANDLE;
  *size = object->Size();
  return 0;
}

const HVIOIface kIOIface = {IOSeekRead, IOSeekWrite, IOGetSize};

}  // namespace

Created CreateIOObject(const std::vector<uint8_t>& content) {
  return Created{std::make_shared<IOObject>(content), &kIOIface};
}

}  // namespace hvsim

HV_API hOBJECT HVControlCreateIO(const std::vector<uint8_t>& content) {
  hvsim::Created made = hvsim::CreateIOObject(content);
  return hvsim::AddObject(made.impl, made.ifaceTable, 0, 0, hvsim::State::Open);
}

HV_API std::vector<uint8_t> HVControlIOContent(hOBJECT io) {
  std::shared_ptr<hvsim::IOObject> object = hvsim::LookupAs<hvsim::IOObject>(io, hvsim::Kind::IO);
  // An unknown handle and an object with no content both give an empty vector.
  return object ? object->Content() : std::vector<uint8_t>();
}

HV_API void HVControlCloseIO(hOBJECT io) {
  if (hvsim::LookupAs<hvsim::IOObject>(io, hvsim::Kind::IO)) hvsim::CloseObject(io);
}

HV_API std::vector<uint8_t> HVControlPostRequest(hOBJECT task, uint32_t msgId,
                                                 const std::vector<uint8_t>& question) {
  hOBJECT io = HVControlCreateIO(question);
  hvsim::PostSync(task, HV_MSG_CLASS_TASK, msgId, io, nullptr, nullptr, false);
  // Must come after the synchronous delivery and before the close, which ends the handle. If no
  // receiver writes to the object, the question itself comes back.
  std::vector<uint8_t> answer = HVControlIOContent(io);
  HVControlCloseIO(io);
  return answer;
}
