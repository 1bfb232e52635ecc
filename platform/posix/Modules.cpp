// Modules: LoadLibraryA, GetProcAddress, FreeLibrary and GetModuleFileNameA over
// the dynamic loader. An HMODULE is the base address of the loaded object, as
// on Windows, so that the handle a DLL entry receives and the handle
// LoadLibraryA returns for the same library are equal.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <unistd.h>

#include <map>
#include <string>
#include <mutex>

#include "platform/posix/Errors.h"
#include "platform/posix/Win32PosixControl.h"

namespace {

struct LoadedModule {
  void* handle;
  unsigned loads;
};

struct ModuleTable {
  std::mutex lock;
  std::map<HMODULE, LoadedModule> loaded;
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

HMODULE BaseOfHandle(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  Dl_info info;
  if (dladdr(map->l_ld, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

// File name of the object whose base address is `module`.
bool ModulePath(HMODULE module, std::string* path) {
  Dl_info info;
  if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr) {
    return false;
  }
  *path = info.dli_fname;
  return true;
}

}  // namespace

extern "C" {

HMODULE QvModuleFromAddress(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // A file that exists but cannot be loaded is a bad image, as on Windows.
    bool hasFolder = strchr(fileName, '/') != nullptr;
    SetLastError(hasFolder && access(fileName, F_OK) == 0 ? ERROR_BAD_EXE_FORMAT
                                                          : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE base = BaseOfHandle(handle);
  if (base == nullptr) {
    dlclose(handle);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  ModuleTable& table = Modules();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.loaded.find(base);
  if (found == table.loaded.end()) {
    table.loaded[base] = LoadedModule{handle, 1};
  } else {
    // The loader counts this load too; keep one handle and count ours.
    ++found->second.loads;
    dlclose(handle);
  }
  return base;
}

BOOL FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  {
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.loaded.find(module);
    if (found == table.loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--found->second.loads == 0) {
      handle = found->second.handle;
      table.loaded.erase(found);
    }
  }
  // Unload outside the table lock: the library's destructors may load others.
  if (handle != nullptr && dlclose(handle) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (procName == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    // Lookup by ordinal has no meaning here.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* handle = nullptr;
  bool temporary = false;
  {
    ModuleTable& table = Modules();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.loaded.find(module);
    if (found != table.loaded.end()) handle = found->second.handle;
  }
  if (handle == nullptr) {
    std::string path;
    if (!ModulePath(module, &path)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    temporary = true;
  }
  dlerror();
  void* symbol = dlsym(handle, procName);
  if (temporary) dlclose(handle);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  FARPROC result;
  static_assert(sizeof(result) == sizeof(symbol), "function and data pointers differ");
  memcpy(&result, &symbol, sizeof(result));
  return result;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  if (module == nullptr) {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length < 0) {
      qvwin32::SetLastErrorFromErrno(errno);
      return 0;
    }
    path.assign(buffer, static_cast<size_t>(length));
  } else if (!ModulePath(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows XP and later: a truncated name fills the buffer, ends with a NUL,
  // returns the size and reports ERROR_INSUFFICIENT_BUFFER.
  if (path.size() >= size) {
    memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(fileName, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

}  // extern "C"
