/*
 * Keeps a registry-like tree of keys and values in a map ordered by lower-cased path, either
 * purely in memory or mirrored in a text file. The file variant reuses the memory variant: an
 * operation first reloads the map from the file, then runs the inherited method, and a method that
 * changes something ends in the Changed() hook, which writes the whole map back. The functions at
 * the end clean and join paths and hold the one store shared by the process, chosen on first use
 * and replaceable later.
 */
#include "hostsim/hv_remote/RegistryStore.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host/Halvic.h"

namespace hvsim {

RegistryStore::~RegistryStore() = default;

namespace {

// Goes byte by byte, so multi-byte characters are not folded as characters. The cast to unsigned
// char matters: std::tolower is undefined for negative values other than EOF.
std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// "A\B\C" gives "A\B"; a top-level key such as "A" gives the empty string, which stands for the
// root.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keys and values in memory; lookups go by lower-cased path and name, the
// names keep the letter case they were first given.
class MemoryStore : public RegistryStore {
 public:
  bool KeyExists(const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    return Exists(path);
  }
  bool CreateKey(const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    Create(path);
    Changed();
    return true;
  }
  // On failure value is left untouched, so a caller must check the result before using it.
  bool GetValue(const std::string& path, const std::string& name, RegValue& value) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto key = m_keys.find(Lower(path));
    if (key == m_keys.end()) return false;
    auto it = key->second.values.find(Lower(name));
    if (it == key->second.values.end()) return false;
    value = it->second.value;
    return true;
  }
  std::vector<std::string> SubKeys(const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> names;
    std::string parent = Lower(path);
    for (const auto& entry : m_keys) {
      // Walks the whole map, keeping keys whose parent is the one asked for. The root entry is
      // left out because the parent of an empty path is also empty, which would make the root its
      // own subkey.
      if (!entry.first.empty() && ParentOf(entry.first) == parent)
        names.push_back(entry.second.name);
    }
    return names;  // map order: by lower-cased path
  }
  std::vector<std::string> ValueNames(const std::string& path) override {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> names;
    auto key = m_keys.find(Lower(path));
    if (key == m_keys.end()) return names;
    for (const auto& entry : key->second.values) names.push_back(entry.second.name);
    return names;
  }
  void SetValue(const std::string& path, const std::string& name, const RegValue& value) override {
    std::lock_guard<std::mutex> guard(m_lock);
    Key& key = Create(path);
    // A new slot has an empty name and takes the caller's spelling; a later write changes only the
    // data. Setting "Path" and then "PATH" leaves one value, still named "Path", with the second
    // data.
    auto& slot = key.values[Lower(name)];
    if (slot.name.empty()) slot.name = name;
    slot.value = value;
    // Must come after the slot is filled, since the file store's hook writes the map out as it
    // stands at this moment.
    Changed();
  }
  void DeleteValue(const std::string& path, const std::string& name) override {
    std::lock_guard<std::mutex> guard(m_lock);
    auto key = m_keys.find(Lower(path));
    // A missing key means nothing changed, so the hook is not called. A missing value name in an
    // existing key still calls it.
    if (key == m_keys.end()) return;
    key->second.values.erase(Lower(name));
    Changed();
  }

 protected:
  struct NamedValue {
    std::string name;
    RegValue value;
  };
  struct Key {
    std::string name;     // the last component, as first given
    std::string path;     // the whole path, as first given
    std::map<std::string, NamedValue> values;
  };

  bool Exists(const std::string& path) {
    // The root, an empty path, exists even when no entry was made for it.
    return path.empty() || m_keys.count(Lower(path)) != 0;
  }
  // Creates the key and every key above it.
  Key& Create(const std::string& path) {
    if (!path.empty()) {
      std::string parent = ParentOf(path);
      // Recursion makes the ancestors first: "A\B\C" adds "A", then "A\B", then the key itself. It
      // takes no lock, because m_lock is not recursive and callers already hold it.
      if (!parent.empty()) Create(parent);
    }
    Key& key = m_keys[Lower(path)];
    if (key.path.empty()) {
      key.path = path;
      key.name = LeafOf(path);
    }
    return key;
  }
  // Called after every change, under the lock.
  virtual void Changed() {}

  // Guards m_keys. It is protected rather than private so that the file store can hold it while it
  // rebuilds the map.
  std::mutex m_lock;
  std::map<std::string, Key> m_keys;  // by lower-cased path
};

// The memory store, loaded from a text file before every read and written
// back after every change.
class FileStore : public MemoryStore {
 public:
  explicit FileStore(const std::string& fileName) : m_fileName(fileName) {}

  bool KeyExists(const std::string& path) override {
    // Reload takes and releases m_lock itself, so it has to run before the inherited method, which
    // locks again. The other overrides follow the same order.
    Reload();
    return MemoryStore::KeyExists(path);
  }
  bool GetValue(const std::string& path, const std::string& name, RegValue& value) override {
    Reload();
    return MemoryStore::GetValue(path, name, value);
  }
  std::vector<std::string> SubKeys(const std::string& path) override {
    Reload();
    return MemoryStore::SubKeys(path);
  }
  std::vector<std::string> ValueNames(const std::string& path) override {
    Reload();
    return MemoryStore::ValueNames(path);
  }
  bool CreateKey(const std::string& path) override {
    // Writers reload too: the hook rewrites the whole file from the map, so a stale map would wipe
    // out edits made to the file since the last operation.
    Reload();
    return MemoryStore::CreateKey(path);
  }
  void SetValue(const std::string& path, const std::string& name, const RegValue& value) override {
    Reload();
    MemoryStore::SetValue(path, name, value);
  }
  void DeleteValue(const std::string& path, const std::string& name) override {
    Reload();
    MemoryStore::DeleteValue(path, name);
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Lines that do not parse are skipped; a missing file is an empty store.
  void Reload() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Cleared before the file is opened, so keys that have gone from the file, or the whole file,
    // do not linger in memory.
    m_keys.clear();
    std::ifstream in(m_fileName, std::ios::binary);
    if (!in) return;
    std::string line;
    std::string current;
    bool inKey = false;
    while (std::getline(in, line)) {
      // The file is read in binary mode, so the carriage return of a CRLF line end is still there
      // and would otherwise become part of the data.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        // Searching from the right lets a key name contain a closing bracket itself.
        size_t close = line.rfind(']');
        if (close == std::string::npos || close == 0) {
          // After a broken header the values below it are dropped rather than added to the
          // previous key.
          inKey = false;
          continue;
        }
        current = NormalizeKeyPath(line.substr(1, close - 1).c_str());
        // Done at the header, so a key without any values still exists after loading.
        Create(current);
        inKey = true;
        continue;
      }
      if (!inKey) continue;
      size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string name = line.substr(0, equals);
      std::string rest = line.substr(equals + 1);
      // Only the first colon ends the type, so data may hold more: "Dir=string:C:\Temp" gives type
      // "string" and data "C:\Temp".
      size_t colon = rest.find(':');
      if (colon == std::string::npos) continue;
      std::string type = Lower(rest.substr(0, colon));
      std::string data = rest.substr(colon + 1);
      RegValue value;
      if (type == "dword") {
        char* end = nullptr;
        // Base 0 accepts decimal, 0x and leading-zero octal. "0x10" becomes 16, stored as bytes 10
        // 00 00 00 in hex; empty data or trailing characters reject the line.
        unsigned long number = strtoul(data.c_str(), &end, 0);
        if (end == data.c_str() || *end != '\0') continue;
        uint32_t v = static_cast<uint32_t>(number);
        value.type = HV_REG_TYPE_DWORD;
        value.bytes = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
      } else if (type == "string") {
        value.type = HV_REG_TYPE_STRING;
        value.bytes.assign(data.begin(), data.end());
        // The file form leaves out the terminating NUL, so it is put back here. The "stringhex"
        // form spells out every byte and gets nothing added.
        value.bytes.push_back(0);
      } else if (type == "hex" || type == "stringhex") {
        if (data.size() % 2 != 0) continue;
        bool good = true;
        for (size_t i = 0; i < data.size(); i += 2) {
          int high = HexDigit(data[i]);
          int low = HexDigit(data[i + 1]);
          if (high < 0 || low < 0) {
            good = false;
            break;
          }
          // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
          value.bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        if (!good) continue;
        value.type = type == "hex" ? HV_REG_TYPE_BINARY : HV_REG_TYPE_STRING;
      } else {
        continue;
      }
      // Fills the map directly instead of calling SetValue, which would lock m_lock a second time
      // and trigger a rewrite of the file being read.
      Key& key = Create(current);
      auto& slot = key.values[Lower(name)];
      if (slot.name.empty()) slot.name = name;
      slot.value = value;
    }
  }

  void Changed() override {
    // Rewrites the file from the map alone, so comments and lines that Reload skipped are gone
    // after the first change. Runs with m_lock already held and must not take it.
    std::ofstream out(m_fileName, std::ios::binary | std::ios::trunc);
    if (!out) return;
    static const char kHex[] = "0123456789abcdef";
    for (const auto& entry : m_keys) {
      if (entry.first.empty()) continue;
      out << '[' << entry.second.path << "]\n";
      for (const auto& v : entry.second.values) {
        const RegValue& value = v.second.value;
        out << v.second.name << '=';
        if (value.type == HV_REG_TYPE_DWORD && value.bytes.size() == 4) {
          // The top byte is widened to unsigned before its shift, because a value such as 0x80
          // moved up 24 bits does not fit a signed int.
          uint32_t number = value.bytes[0] | (value.bytes[1] << 8) | (value.bytes[2] << 16) |
                            (static_cast<uint32_t>(value.bytes[3]) << 24);
          out << "dword:" << number;
        } else if (value.type == HV_REG_TYPE_STRING && !value.bytes.empty() &&
                   value.bytes.back() == 0 &&
                   std::find_if(value.bytes.begin(), value.bytes.end() - 1, [](uint8_t b) {
                     return b == 0 || b == '\n' || b == '\r';
                   }) == value.bytes.end() - 1) {
          // Reached only when the sole NUL is the last byte and there is no line break, as either
          // break would damage the line-based format. The bytes "hi" plus NUL are written as
          // "string:hi".
          out << "string:";
          out.write(reinterpret_cast<const char*>(value.bytes.data()),
                    static_cast<std::streamsize>(value.bytes.size() - 1));
        } else {
          // Text that cannot stand on one line keeps its type as hex digits.
          out << (value.type == HV_REG_TYPE_STRING ? "stringhex:" : "hex:");
          for (uint8_t b : value.bytes) out << kHex[b >> 4] << kHex[b & 15];
        }
        out << '\n';
      }
    }
  }

  std::string m_fileName;
};

struct StoreChoice {
  std::mutex lock;
  std::shared_ptr<RegistryStore> store;
};

// The object is never deleted, so it can still be used while other statics are destroyed at exit.
StoreChoice& Choice() {
  static StoreChoice* choice = new StoreChoice;
  return *choice;
}

// A variable that is set but empty counts as not set.
std::shared_ptr<RegistryStore> FirstChoice() {
  const char* file = getenv("QV_REGISTRY_FILE");
  if (file != nullptr && *file != '\0') return MakeFileStore(file);
  return MakeMemoryStore();
}

}  // namespace

std::string NormalizeKeyPath(const char* path) {
  std::string result;
  if (path == nullptr) return result;
  std::string part;
  // The loop has no end condition because the terminating NUL must still flush the last component
  // before the break. Empty components are dropped, which removes leading, trailing and doubled
  // backslashes.
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (!part.empty()) {
        if (!result.empty()) result += '\\';
        result += part;
        part.clear();
      }
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return result;
}

// Does not clean its arguments, so both should already be normalized. The empty checks avoid a
// leading or trailing backslash.
std::string JoinKeyPath(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  if (path.empty()) return base;
  return base + "\\" + path;
}

std::shared_ptr<RegistryStore> MakeMemoryStore() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<RegistryStore> MakeFileStore(const std::string& fileName) {
  return std::make_shared<FileStore>(fileName);
}

std::shared_ptr<RegistryStore> CurrentStore() {
  StoreChoice& c = Choice();
  std::lock_guard<std::mutex> guard(c.lock);
  // Chosen under the lock, so threads racing on first use share one store. The returned pointer
  // keeps that store alive for its holder even if another is selected meanwhile.
  if (!c.store) c.store = FirstChoice();
  return c.store;
}

void SelectStore(std::shared_ptr<RegistryStore> store) {
  StoreChoice& c = Choice();
  std::lock_guard<std::mutex> guard(c.lock);
  // Selecting a null pointer makes the next CurrentStore call choose afresh.
  c.store = std::move(store);
}

// Reads the environment variable again. With a file store, the keys already in the file are still
// there afterwards.
void ResetStore() { SelectStore(FirstChoice()); }

}  // namespace hvsim
