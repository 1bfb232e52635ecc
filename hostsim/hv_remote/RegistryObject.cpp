// Registry object 13/6: keys under HKEY_LOCAL_MACHINE from the current store.
#include <string.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "hostsim/hv_remote/CallLog.h"
#include "hostsim/hv_remote/Faults.h"
#include "hostsim/hv_remote/Framework.h"
#include "hostsim/hv_remote/RegistryStore.h"

namespace hvsim {
namespace {

// What an hKEY of this object points to.
struct OpenedKey {
  // Relative to HKEY_LOCAL_MACHINE, with backslashes between the names.
  std::string path;
};

// One record for the whole process: it holds the path of the latest KeyOpen on whichever registry
// object or thread.
struct LastOpened {
  std::mutex lock;
  std::string path;
};

LastOpened& Last() {
  static LastOpened* last = new LastOpened;
  return *last;
}

// Owns the keys opened through it. An hKEY is the address of an OpenedKey and counts only while
// `m_keys` holds it, so a key of one registry object is refused by another.
class RegistryObject : public FrameworkObject {
 public:
  RegistryObject() : FrameworkObject(Kind::Registry) {}
  // Frees the keys that the caller never closed.
  ~RegistryObject() override {
    for (OpenedKey* key : m_keys) delete key;
  }

  // Each call makes a new key, so opening one path twice gives two handles that are closed
  // separately.
  hKEY Add(const std::string& path) {
    OpenedKey* key = new OpenedKey{path};
    std::lock_guard<std::mutex> guard(m_lock);
    m_keys.insert(key);
    return key;
  }
  // The path of a key of this object; false for any other value.
  bool PathOf(hKEY handle, std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The set compares addresses only, so a handle is not dereferenced unless the set holds it.
    // The path is copied out under the lock and stays usable if another thread then closes the
    // key.
    auto it = m_keys.find(static_cast<OpenedKey*>(handle));
    if (it == m_keys.end()) return false;
    path = (*it)->path;
    return true;
  }
  // Closing a key a second time finds nothing in the set and returns false, which KeyClose turns
  // into HV_E_INVALID_HANDLE.
  bool Remove(hKEY handle) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_keys.find(static_cast<OpenedKey*>(handle));
    if (it == m_keys.end()) return false;
    delete *it;
    m_keys.erase(it);
    return true;
  }

 private:
  std::mutex m_lock;
  std::set<OpenedKey*> m_keys;
};

// Compares byte by byte, ignoring case. The casts matter because std::tolower is undefined for
// negative char values other than EOF.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::shared_ptr<RegistryObject> Registry(hOBJECT object) {
  return LookupAs<RegistryObject>(object, Kind::Registry);
}

// The path a parent stands for: the root of HKEY_LOCAL_MACHINE or a key of
// this object.
bool BaseOf(RegistryObject& registry, uintptr_t parent, std::string& base) {
  // The predefined root is a plain number, not a key made by Add, so it is tested before the value
  // is taken as a handle. Its path is empty.
  if (parent == HV_HKEY_LOCAL_MACHINE) {
    base.clear();
    return true;
  }
  return registry.PathOf(reinterpret_cast<hKEY>(parent), base);
}

// With `create`, an existing key is just opened; only a missing one is created. `*out` is written
// on success alone, which is why the callers clear it beforehand.
HVResult OpenPath(RegistryObject& registry, hKEY* out, const std::string& path, bool create) {
  std::shared_ptr<RegistryStore> store = CurrentStore();
  if (!store->KeyExists(path)) {
    if (!create) return HV_E_NOT_FOUND;
    if (!store->CreateKey(path)) return HV_E_FAIL;
  }
  *out = registry.Add(path);
  return 0;
}

// Copies a value into the caller's buffer; a value that does not fit fails
// and nothing is written into the buffer. A null buffer asks for the size.
HVResult CopyValue(const RegValue& value, uint32_t* outSize, uint32_t* type, void* buffer,
                   uint32_t size) {
  // Size and type are reported before the buffer is checked, so a caller that gets
  // HV_E_BUFFER_TOO_SMALL knows how much to supply. A 10-byte value with a size of 4 sets
  // `*outSize` to 10 and copies nothing.
  if (outSize != nullptr) *outSize = static_cast<uint32_t>(value.bytes.size());
  if (type != nullptr) *type = value.type;
  if (buffer == nullptr) return 0;
  if (value.bytes.size() > size) return HV_E_BUFFER_TOO_SMALL;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!value.bytes.empty()) memcpy(buffer, value.bytes.data(), value.bytes.size());
  return 0;
}

HVResult KeyOpen(hOBJECT reg, hKEY* out, uintptr_t parent, const char* path, uint32_t create) {
  LogCall(HVOp::RegistryOpenKey, reg, {parent, create}, path);
  HVResult result = EnterOp(HVOp::RegistryOpenKey);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string base;
  if (!BaseOf(*registry, parent, base)) return HV_E_INVALID_HANDLE;
  std::string full = JoinKeyPath(base, NormalizeKeyPath(path));
  {
    LastOpened& last = Last();
    std::lock_guard<std::mutex> guard(last.lock);
    // Noted before the key is opened, so a path that turns out not to exist is recorded too.
    // KeyOpenByIndex and KeyOpenNext leave the record alone.
    last.path = full;
  }
  return OpenPath(*registry, out, full, create != 0);
}

HVResult KeyOpenByIndex(hOBJECT reg, hKEY* out, uintptr_t parent, uint32_t index,
                           uint32_t create) {
  HVResult result = EnterOp(HVOp::RegistryOpenKeyByIndex);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string base;
  if (!BaseOf(*registry, parent, base)) return HV_E_INVALID_HANDLE;
  std::vector<std::string> names = CurrentStore()->SubKeys(base);
  if (index >= names.size()) return HV_E_NOT_FOUND;
  // The name was just listed by the store, so nothing is created here; a key removed since then
  // gives HV_E_NOT_FOUND.
  return OpenPath(*registry, out, JoinKeyPath(base, names[index]), false);
}

// Finds the sibling after `key` by listing the parent again, so no position is kept between calls.
// For the path "A\B" the parent is "A" and the leaf "B"; if the parent lists B and C, "A\C" is
// opened. A path without a backslash has the root as its parent.
HVResult KeyOpenNext(hOBJECT reg, hKEY* out, hKEY key, uint32_t create) {
  HVResult result = EnterOp(HVOp::RegistryOpenNextKey);
  if (out == nullptr) return HV_E_INVALID_ARGUMENT;
  *out = nullptr;
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string path;
  if (!registry->PathOf(key, path) || path.empty()) return HV_E_INVALID_HANDLE;
  size_t slash = path.rfind('\\');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> names = CurrentStore()->SubKeys(parent);
  // Stops one short of the end because the last name has no successor. Writing `i + 1 < size` also
  // keeps an empty list from wrapping around, as `size - 1` would.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (SameName(names[i], leaf)) return OpenPath(*registry, out, JoinKeyPath(parent, names[i + 1]), false);
  }
  return HV_E_NOT_FOUND;
}

HVResult KeyClose(hOBJECT reg, hKEY key) {
  LogCall(HVOp::RegistryCloseKey, reg, {Arg(key)});
  HVResult result = EnterOp(HVOp::RegistryCloseKey);
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  return registry->Remove(key) ? 0 : HV_E_INVALID_HANDLE;
}

// Returns the last part of the path as a string value. The terminating zero is part of the size: a
// leaf "Run" needs a buffer of 4 bytes.
HVResult KeyGetName(hOBJECT reg, uint32_t* outSize, hKEY key, char* buffer, uint32_t size) {
  HVResult result = EnterOp(HVOp::RegistryGetKeyName);
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string path;
  if (!registry->PathOf(key, path)) return HV_E_INVALID_HANDLE;
  size_t slash = path.rfind('\\');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  RegValue name;
  name.type = HV_REG_TYPE_STRING;
  name.bytes.assign(leaf.begin(), leaf.end());
  name.bytes.push_back(0);
  return CopyValue(name, outSize, nullptr, buffer, size);
}

HVResult ValueGetByIndex(hOBJECT reg, uint32_t* outSize, hKEY key, uint32_t index,
                            uint32_t* type, void* buffer, uint32_t size) {
  HVResult result = EnterOp(HVOp::RegistryGetValueByIndex);
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string path;
  if (!registry->PathOf(key, path)) return HV_E_INVALID_HANDLE;
  // One store is held for both calls, so the names and the value come from the same one even if
  // the current store is replaced in between.
  std::shared_ptr<RegistryStore> store = CurrentStore();
  std::vector<std::string> names = store->ValueNames(path);
  RegValue value;
  // A value deleted after the names were listed is reported like an index past the end.
  if (index >= names.size() || !store->GetValue(path, names[index], value)) return HV_E_NOT_FOUND;
  return CopyValue(value, outSize, type, buffer, size);
}

HVResult ValueGet(hOBJECT reg, uint32_t* outSize, hKEY key, const char* name, uint32_t* type,
                     void* buffer, uint32_t size) {
  LogCall(HVOp::RegistryGetValue, reg, {size}, name);
  HVResult result = EnterOp(HVOp::RegistryGetValue);
  if (result < 0) return result;
  std::shared_ptr<RegistryObject> registry = Registry(reg);
  if (!registry) return HV_E_INVALID_HANDLE;
  std::string path;
  if (!registry->PathOf(key, path)) return HV_E_INVALID_HANDLE;
  RegValue value;
  // A null name is looked up as the empty name.
  if (!CurrentStore()->GetValue(path, name != nullptr ? name : "", value)) return HV_E_NOT_FOUND;
  return CopyValue(value, outSize, type, buffer, size);
}

// Positional, like the system table: the order must follow the members of HVRegistryIface.
const HVRegistryIface kRegistryIface = {KeyOpen,    KeyOpenByIndex,  KeyOpenNext,
                                        KeyClose,   KeyGetName,      ValueGetByIndex,
                                        ValueGet};

}  // namespace

Created CreateRegistryObject() {
  return Created{std::make_shared<RegistryObject>(), &kRegistryIface};
}

void ClearLastOpenedKey() {
  LastOpened& last = Last();
  std::lock_guard<std::mutex> guard(last.lock);
  last.path.clear();
}

}  // namespace hvsim

HV_API std::string HVControlRegistryLastOpenedKey() {
  hvsim::LastOpened& last = hvsim::Last();
  // The result is copied before the lock is released, so a KeyOpen on another thread cannot change
  // the string midway.
  std::lock_guard<std::mutex> guard(last.lock);
  return last.path;
}
