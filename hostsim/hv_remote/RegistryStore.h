// Stores behind the registry object: in memory, a text file, or the system's
// registry (Windows; the QV_REGISTRY_FILE file elsewhere). Paths are relative
// to HKEY_LOCAL_MACHINE, components separated by one backslash, no leading or
// trailing one; key and value names compare without regard to letter case.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace hvsim {

struct RegValue {
  uint32_t type = 0;            // HV_REG_TYPE_*
  std::vector<uint8_t> bytes;   // DWORD: 4 bytes little-endian; string: text and its NUL
};

class RegistryStore {
 public:
  virtual ~RegistryStore();
  virtual bool KeyExists(const std::string& path) = 0;
  virtual bool CreateKey(const std::string& path) = 0;
  virtual bool GetValue(const std::string& path, const std::string& name, RegValue& value) = 0;
  // Names of the direct subkeys and of the values of a key, in order.
  virtual std::vector<std::string> SubKeys(const std::string& path) = 0;
  virtual std::vector<std::string> ValueNames(const std::string& path) = 0;
  // Creates the key when it is missing.
  virtual void SetValue(const std::string& path, const std::string& name, const RegValue& value) = 0;
  virtual void DeleteValue(const std::string& path, const std::string& name) = 0;
};

// "a\\b\\\\c\\" -> "a\\b\\c".
std::string NormalizeKeyPath(const char* path);
std::string JoinKeyPath(const std::string& base, const std::string& path);

std::shared_ptr<RegistryStore> MakeMemoryStore();
std::shared_ptr<RegistryStore> MakeFileStore(const std::string& fileName);
// The system's registry: Windows' own, or elsewhere the file named by
// QV_REGISTRY_FILE (an empty memory store when it is not set).
std::shared_ptr<RegistryStore> MakeSystemStore();

// The store the registry objects use now. At first use: a file store when
// QV_REGISTRY_FILE is set, otherwise an empty memory store.
std::shared_ptr<RegistryStore> CurrentStore();
void SelectStore(std::shared_ptr<RegistryStore> store);
// Back to the first-use choice, with an empty memory store.
void ResetStore();

}  // namespace hvsim
