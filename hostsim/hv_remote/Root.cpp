/*
 * Provides the single root object that HVGetRoot hands out, along with its two operations: giving
 * out custom property ids by name and recording released plugins. Operations log the call first,
 * then ask EnterOp, whose negative result ends them before they do any work. Ids, releases and the
 * planned null roots live in one state object under one lock, which the HVControl functions set or
 * read from outside.
 */
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"

namespace hvsim {
namespace {

class RootObject : public FrameworkObject {
 public:
  RootObject() : FrameworkObject(Kind::Root) {}
};

// Custom property ids: the registered type bits with a running number, so
// that they never meet the framework's own ids.
constexpr uint32_t kFirstCustomNumber = 0x8001;

struct RootState {
  std::mutex lock;
  hOBJECT root = nullptr;
  std::map<std::string, uint32_t> customIds;
  uint32_t nextNumber = kFirstCustomNumber;
  std::vector<uint32_t> released;
  int nullRootsSkip = 0;  // HVGetRoot calls to go ahead before the null roots
  int nullRoots = 0;      // HVGetRoot calls still to succeed without a root
};

// Allocated once and never deleted, so calls made during static destruction still find it.
RootState& Data() {
  static RootState* state = new RootState;
  return *state;
}

// The ids are recorded as far as the first 64: the record must not read far
// past a list whose count is wrong.
void LogReleasePlugins(hOBJECT root, const uint32_t* plugins, uint32_t count, uint32_t flags) {
  if (!CallLogOn()) return;
  // The caller's count is logged unchanged even when fewer ids follow. Ids 7 and 9 with flags 0
  // are logged as 2, 0, 7, 9.
  std::vector<uint64_t> args = {count, flags};
  if (plugins != nullptr) args.insert(args.end(), plugins, plugins + (count < 64 ? count : 64));
  LogCall(HVOp::ReleasePlugins, root, std::move(args));
}

HVResult RootRegisterCustomPropId(hOBJECT root, uint32_t* outId, const char* name,
                                  uint32_t type) {
  LogCall(HVOp::RegisterCustomPropId, root, {type}, name);
  HVResult result = EnterOp(HVOp::RegisterCustomPropId);
  if (result < 0) return result;
  if (!LookupAs<RootObject>(root, Kind::Root)) return HV_E_INVALID_HANDLE;
  if (outId == nullptr || name == nullptr) return HV_E_INVALID_ARGUMENT;
  RootState& s = Data();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.customIds.find(name);
  if (it == s.customIds.end()) {
    // Keeps the upper 16 bits of the type and puts the number below: type 0x00230000 as the first
    // registration gives 0x00238001. The counter is shared by all types, and a known name keeps
    // its first id whatever type is passed.
    uint32_t id = (type & 0xFFFF0000u) | s.nextNumber++;
    it = s.customIds.emplace(name, id).first;
  }
  *outId = it->second;
  return 0;
}

HVResult RootReleasePlugins(hOBJECT root, const uint32_t* plugins, uint32_t count,
                            uint32_t flags) {
  LogReleasePlugins(root, plugins, count, flags);
  HVResult result = EnterOp(HVOp::ReleasePlugins);
  if (result < 0) return result;
  if (!LookupAs<RootObject>(root, Kind::Root)) return HV_E_INVALID_HANDLE;
  if (plugins == nullptr && count != 0) return HV_E_INVALID_ARGUMENT;
  RootState& s = Data();
  std::lock_guard<std::mutex> guard(s.lock);
  // A null list gets here only with count 0, and then adds nothing.
  s.released.insert(s.released.end(), plugins, plugins + count);
  return 0;
}

// Filled by position, so the order must match the members of HVRootIface.
const HVRootIface kRootIface = {RootRegisterCustomPropId, RootReleasePlugins};

}  // namespace

// The root handle and the custom ids are kept, so those already handed out stay the same.
void ClearReleasedPlugins() {
  RootState& s = Data();
  std::lock_guard<std::mutex> guard(s.lock);
  s.released.clear();
  s.nullRoots = 0;
  s.nullRootsSkip = 0;
}

}  // namespace hvsim

extern "C" HV_API HVResult HVGetRoot(hOBJECT* root) {
  using namespace hvsim;
  LogCall(HVOp::GetRoot, nullptr, {});
  HVResult result = EnterOp(HVOp::GetRoot);
  if (root == nullptr) return HV_E_INVALID_ARGUMENT;
  *root = nullptr;
  // The output is cleared before this return, so a failed call leaves no stale handle behind.
  if (result < 0) return result;
  RootState& s = Data();
  std::lock_guard<std::mutex> guard(s.lock);
  // With 2 null roots and a skip of 1, the first call gets the root, the next two succeed with
  // null, and the fourth gets the root again.
  if (s.nullRoots > 0) {
    if (s.nullRootsSkip > 0) {
      --s.nullRootsSkip;
    } else {
      --s.nullRoots;
      return 0;
    }
  }
  // Created on first need, under the lock, so later calls return the same handle.
  if (s.root == nullptr) {
    s.root = AddObject(std::make_shared<RootObject>(), &kRootIface, 0, 0, hvsim::State::Open);
  }
  *root = s.root;
  return 0;
}

HV_API void HVControlGetRootGivesNull(int times, int skip) {
  hvsim::RootState& s = hvsim::Data();
  std::lock_guard<std::mutex> guard(s.lock);
  // Replaces any earlier plan instead of adding to it; negative numbers count as 0.
  s.nullRoots = times < 0 ? 0 : times;
  s.nullRootsSkip = skip < 0 ? 0 : skip;
}

HV_API uint32_t HVControlCustomPropId(const char* name) {
  if (name == nullptr) return 0;
  hvsim::RootState& s = hvsim::Data();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.customIds.find(name);
  return it == s.customIds.end() ? 0 : it->second;
}

HV_API std::vector<uint32_t> HVControlReleasedPlugins() {
  hvsim::RootState& s = hvsim::Data();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returns a copy made under the lock, so later releases do not alter it.
  return s.released;
}
