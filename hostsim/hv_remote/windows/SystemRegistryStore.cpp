// The real registry under HKEY_LOCAL_MACHINE.
#include <string.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/RegistryStore.h"
#include "platform/Win32.h"

namespace hvsim {
namespace {

// Keeps no state: each method opens its key under HKEY_LOCAL_MACHINE, and closes it again before
// returning. Failures show only as false, an empty list or, in the two void methods, nothing at
// all.
class SystemStore : public RegistryStore {
 public:
  bool KeyExists(const std::string& path) override {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // Also true for a key that exists already, since RegCreateKeyExA then just opens it.
  bool CreateKey(const std::string& path) override {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  // `value` is meaningful only when this returns true; its bytes may have been overwritten before
  // a failure.
  bool GetValue(const std::string& path, const std::string& name, RegValue& value) override {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    DWORD type = 0;
    DWORD size = 0;
    bool found = false;
    // The first query asks for the size alone, the second fetches the data, and the buffer is then
    // cut to the length actually delivered.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      value.bytes.assign(size, 0);
      DWORD got = size;
      if (RegQueryValueExA(key, name.c_str(), nullptr, &type,
                           value.bytes.empty() ? nullptr : value.bytes.data(),
                           &got) == ERROR_SUCCESS) {
        value.bytes.resize(got);
        found = true;
      }
    }
    RegCloseKey(key);
    if (!found) return false;
    // Expandable strings are returned as plain strings with their variables unexpanded, and
    // SetValue would write them back as REG_SZ. A string stored as "ab" without its zero comes out
    // as 3 bytes. Every other type is passed on as raw binary.
    if (type == REG_DWORD) {
      value.type = HV_REG_TYPE_DWORD;
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      value.type = HV_REG_TYPE_STRING;
      // The registry does not promise the terminating zero.
      if (value.bytes.empty() || value.bytes.back() != 0) value.bytes.push_back(0);
    } else {
      value.type = HV_REG_TYPE_BINARY;
    }
    return true;
  }

  std::vector<std::string> SubKeys(const std::string& path) override {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return names;
    for (DWORD index = 0;; ++index) {
      // Key names have at most 255 characters, so 256 leaves room for the zero. `length` is
      // capacity on entry and name length on return, so it must be reset for each call.
      char name[256];
      DWORD length = sizeof(name);
      if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
  }

  std::vector<std::string> ValueNames(const std::string& path) override {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return names;
    for (DWORD index = 0;; ++index) {
      // Value names may run to 16383 characters, far longer than key names. A key's default value
      // is listed with an empty name.
      char name[16384];
      DWORD length = sizeof(name);
      if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
  }

  // Creates the key when it is missing. Strings are stored with exactly the bytes given, so the
  // terminating zero must already be among them.
  void SetValue(const std::string& path, const std::string& name, const RegValue& value) override {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    DWORD type = value.type == HV_REG_TYPE_DWORD    ? REG_DWORD
                 : value.type == HV_REG_TYPE_STRING ? REG_SZ
                                                    : REG_BINARY;
    RegSetValueExA(key, name.c_str(), 0, type, value.bytes.empty() ? nullptr : value.bytes.data(),
                   static_cast<DWORD>(value.bytes.size()));
    RegCloseKey(key);
  }

  void DeleteValue(const std::string& path, const std::string& name) override {
    HKEY key = nullptr;
    // Opened rather than created, so deleting from a missing key does not bring that key into
    // being.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
      return;
    RegDeleteValueA(key, name.c_str());
    RegCloseKey(key);
  }
};

}  // namespace

std::shared_ptr<RegistryStore> MakeSystemStore() { return std::make_shared<SystemStore>(); }

}  // namespace hvsim
