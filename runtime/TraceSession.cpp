// The trace session.
//
// Locks: an open holds the trace lock throughout; inside it come the heap lock
// (HeapAcquire) and the trace-file mutex (the banner). A close is called under
// the caller's registry lock and never takes the trace lock. Both meet only at
// stateLock, a short inner lock around the open count: the last close takes
// the output and the file name under it, so an open that comes meanwhile finds
// the session closed and sets up a new one. Trace calls take no lock of the
// session: they count themselves among the users of the output they loaded,
// and the last close waits, outside stateLock, until the output it withdrew
// has no users left before it destroys it.
#include "runtime/TraceSession.h"

#include <new>
#include <string.h>

#include "host/Halvic.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Trace.h"
#include "runtime/TraceSessionState.h"

TraceSession g_traceSession{};

namespace {

const char kKeyBase[] = "Software\\QuenvarLab\\Components";
const unsigned long kFileNameBytes = 260;
const int kBannerWidth = 78;

class Lock {
 public:
  explicit Lock(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(section); }
  ~Lock() { LeaveCriticalSection(m_section); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* m_section;
};

// The registry object and the open key of the first open; both are closed when
// the holder goes, on every way out.
class RegistryKey {
 public:
  RegistryKey(hOBJECT registry, hKEY key) : m_registry(registry), m_key(key) {}
  ~RegistryKey() {
    RegistryIface(m_registry)->CloseKey(m_registry, m_key);
    ObjectClose(m_registry);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

 private:
  hOBJECT m_registry;
  hKEY m_key;
};

class SecurityHolder {
 public:
  explicit SecurityHolder(SecurityRecord* record) : m_record(record) {}
  ~SecurityHolder() { SecurityRecord::Destroy(m_record); }
  SecurityHolder(const SecurityHolder&) = delete;
  SecurityHolder& operator=(const SecurityHolder&) = delete;

 private:
  SecurityRecord* m_record;
};

void DestroyOutput(TraceOutput* output) {
  if (!output) return;
  if (output->file.IsOpen()) output->file.Close();
  if (output->append != INVALID_HANDLE_VALUE) CloseHandle(output->append);
  output->~TraceOutput();
  FreeQuietly(output);
}

// Waits until no Trace call uses an output that has been withdrawn: first
// until no writer is between loading the output and counting itself (a few
// instructions), then until the output's own users are done (each within the
// mutex's time-out). Writers of an output published later do not count.
void DrainOutput(TraceOutput* output) {
  if (!output) return;
  TraceSession& session = g_traceSession;
  while (session.writers.load() != 0) {
    if (session.drainHook) session.drainHook();
    Sleep(0);
  }
  while (output->users.load() != 0) {
    if (session.drainHook) session.drainHook();
    Sleep(1);
  }
}

// Takes the trace output away from the writers and waits until none is left
// using it; afterwards nobody else can reach it.
TraceOutput* WithdrawOutput() {
  TraceOutput* output = g_traceSession.output.exchange(nullptr);
  DrainOutput(output);
  return output;
}

// What a failed first open has already set up, so that it can be undone.
struct FirstOpenProgress {
  HANDLE mutex = nullptr;       // created and not yet handed to the output
  bool ownsMutex = false;       // this thread still holds the initial ownership
  TraceOutput* output = nullptr;  // made and not yet published
};

void ReleaseAndClose(HANDLE mutex, bool owned) {
  if (!mutex) return;
  // An owned mutex is released before its handle goes, so that a process that
  // has opened it meanwhile is not left waiting for an owner that never releases.
  if (owned) ReleaseMutex(mutex);
  CloseHandle(mutex);
}

void UndoFirstOpen(FirstOpenProgress& progress) {
  TraceSession& session = g_traceSession;
  TraceOutput* published = WithdrawOutput();
  if (published) {
    ReleaseAndClose(published->mutex, progress.ownsMutex);
    published->mutex = nullptr;
    DestroyOutput(published);
  } else {
    ReleaseAndClose(progress.mutex, progress.ownsMutex);
  }
  DestroyOutput(progress.output);
  FreeQuietly(session.fileName);
  session.fileName = nullptr;
}

void WriteBanner() {
  WideChar rule[kBannerWidth + 2];
  for (int i = 0; i < kBannerWidth; ++i) rule[i] = '=';
  rule[kBannerWidth] = '\n';
  rule[kBannerWidth + 1] = 0;
  Trace(1, QV_TAG_START_SESSION, QV_W("%ls"), rule);

  NarrowString system;
  AppendOsVersion(system);
  WideString wideSystem;
  ToWide(system.c_str(), wideSystem);
  Trace(1, QV_TAG_SYSTEM_INFO, QV_W("%ls"), wideSystem.c_str());
}

// The configuration of the first open: registry, file name, mutex, trace file
// and banner. Leaves what it could set up in the session.
void ConfigureFirstOpen(hOBJECT root, unsigned long componentId, FirstOpenProgress& progress) {
  TraceSession& session = g_traceSession;

  char path[512];
  wsprintfA(path, "%s\\%x", kKeyBase, static_cast<unsigned>(componentId));

  hOBJECT registry = nullptr;
  if (HVFailed(ObjectCreate(root, &registry, HV_IID_REGISTRY, HV_PID_REGISTRY, 0))) return;
  PropertySetDWord(registry, HV_PROP_REGISTRY_ROOT, 1);
  if (HVFailed(ObjectCreateDone(registry))) {
    ObjectClose(registry);
    return;
  }
  hKEY key = nullptr;
  if (HVFailed(RegistryIface(registry)->OpenKey(registry, &key, HV_HKEY_LOCAL_MACHINE, path, 0))) {
    ObjectClose(registry);
    return;
  }
  RegistryKey registryKey(registry, key);

  uint32_t type = 0;
  uint32_t level = 0;
  if (!HVFailed(RegistryIface(registry)->GetValue(registry, nullptr, key, "TraceLevel", &type,
                                                  &level, sizeof level))) {
    InterlockedExchange(&session.level, static_cast<LONG>(level));
  }

  // Whatever the registry writes, the name ends within the buffer.
  char fileName[kFileNameBytes];
  memset(fileName, 0, sizeof fileName);
  if (HVFailed(RegistryIface(registry)->GetValue(registry, nullptr, key, "TraceFile", &type,
                                                 fileName, kFileNameBytes))) {
    return;
  }
  fileName[kFileNameBytes - 1] = '\0';

  const size_t nameBytes = strlen(fileName) + 1;
  char* stored = static_cast<char*>(MemAlloc(static_cast<unsigned long>(nameBytes)));
  memcpy(stored, fileName, nameBytes);
  session.fileName = stored;

  NarrowString mutexName;
  BuildMutexName(mutexName);
  SecurityRecord* record = SecurityRecord::Create(SECURITY_WORLD_RID, GENERIC_ALL);
  SecurityHolder security(record);

  SetLastError(0);
  progress.mutex = CreateMutexA(SecurityRecord::Attributes(record), TRUE, mutexName.c_str());
  const DWORD mutexError = GetLastError();
  progress.ownsMutex = progress.mutex != nullptr && mutexError != ERROR_ALREADY_EXISTS;

  void* block = MemAlloc(sizeof(TraceOutput));
  progress.output = new (block) TraceOutput();
  progress.output->file.Open(fileName, TRACE_FILE_OPEN_FLAGS);
  // Only a regular file is traced to: a FIFO would block every writer (and
  // with it the mutex), a device takes lines nobody keeps. Such a path counts
  // as a file that cannot be opened: the lines reach the debugger output only.
  if (LastFileError() != 0 || !progress.output->file.IsRegularFile()) {
    DestroyOutput(progress.output);
    progress.output = nullptr;
    ReleaseAndClose(progress.mutex, progress.ownsMutex);
    progress.mutex = nullptr;
    progress.ownsMutex = false;
    return;
  }
  progress.output->file.Seek(0, FILE_END, nullptr);
  // A line that goes out without the mutex (none could be made, or a wait
  // failed) is one append through this handle, so that writers of several
  // threads and processes never write over each other's lines; a seek and a
  // write on the shared handle could.
  progress.output->append =
      CreateFileA(fileName, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH, nullptr);
  progress.output->mutex = progress.mutex;
  session.output.store(progress.output);
  progress.output = nullptr;
  progress.mutex = nullptr;

  if (mutexError != ERROR_ALREADY_EXISTS) WriteBanner();

  TraceOutput* output = session.output.load();
  if (output->mutex) ReleaseMutex(output->mutex);
  progress.ownsMutex = false;
}

}  // namespace

void TraceSessionSetUp() {
  InitializeCriticalSection(&g_traceSession.traceLock);
  InitializeCriticalSection(&g_traceSession.stateLock);
}

void TraceSessionTearDown() {
  DeleteCriticalSection(&g_traceSession.stateLock);
  DeleteCriticalSection(&g_traceSession.traceLock);
}

void TraceSessionOpen(unsigned long componentId) {
  TraceSession& session = g_traceSession;
  Lock traceLock(&session.traceLock);

  hOBJECT root = nullptr;
  if (HVFailed(HVGetRoot(&root)) || !root) return;

  {
    // A last close that is still tearing down holds stateLock until it is done.
    Lock state(&session.stateLock);
    if (session.openCount != 0) {
      ++session.openCount;
      return;
    }
  }

  // The sessions hold one heap reference together, from the first open to the
  // last close, so a close that is not the last touches the heap no more than
  // an open that is not the first.
  HeapAcquire(root);

  FirstOpenProgress progress;
  try {
    ConfigureFirstOpen(root, componentId, progress);
  } catch (...) {
    UndoFirstOpen(progress);
    try {
      HeapRelease();
    } catch (const CLMemoryException&) {
    }
    throw;
  }

  Lock state(&session.stateLock);
  ++session.openCount;
}

// The last close takes the output and the file name under stateLock, and
// waits for the Trace calls still using the output after leaving it, so that
// an open meanwhile is not held up behind a writer's mutex wait.
void TraceSessionClose() {
  TraceSession& session = g_traceSession;
  TraceOutput* output = nullptr;
  char* fileName = nullptr;
  {
    Lock state(&session.stateLock);
    if (session.openCount == 0) return;
    --session.openCount;
    if (session.openCount != 0) return;
    output = session.output.exchange(nullptr);
    fileName = session.fileName;
    session.fileName = nullptr;
  }
  DrainOutput(output);
  if (output && output->mutex) {
    CloseHandle(output->mutex);
    output->mutex = nullptr;
  }
  DestroyOutput(output);
  FreeQuietly(fileName);
  HeapRelease();
}

// ---------------------------------------------------------------------------
// Text builders

void BuildMutexName(NarrowString& name) { BuildMutexNameFor(g_traceSession.fileName, name); }

void BuildMutexNameFor(const char* fileName, NarrowString& name) {
  name.Assign(fileName);
  char* text = name.data();
  _strupr(text);
  for (char* p = text; *p; ++p) {
    const int value = static_cast<signed char>(*p);
    if (!_ismbcalnum(static_cast<unsigned int>(value))) *p = '_';
  }
}

void AppendOsVersion(NarrowString& text) {
  text.Assign("Microsoft Windows ");
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  info.szCSDVersion[sizeof info.szCSDVersion - 1] = '\0';
  const char* servicePack = info.szCSDVersion;

  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    switch (info.dwMinorVersion) {
      case 0: text.Append("95"); break;
      case 10: text.Append("98"); break;
      case 90: text.Append("Me"); break;
      default: break;
    }
    if (strcmp(servicePack, " A") == 0) {
      text.Append(" Second Edition");
    } else if (strcmp(servicePack, " C") == 0) {
      text.Append(" OSR2");
    }
  } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    if (info.dwMajorVersion == 3) {
      text.Append("NT 3.51");
    } else if (info.dwMajorVersion == 4) {
      text.Append("NT 4.0");
    } else if (info.dwMajorVersion == 5 && info.dwMinorVersion == 0) {
      text.Append("2000");
    } else if (info.dwMajorVersion == 5 && info.dwMinorVersion == 1) {
      text.Append("XP");
    } else if (info.dwMajorVersion == 5 && info.dwMinorVersion == 2) {
      text.Append("2003 Server");
    } else {
      text.Append("future version");
    }
    if (servicePack[0] != '\0') {
      text.Append(", ");
      text.Append(servicePack);
    }
  }
  text.Append("\n");
}

// ---------------------------------------------------------------------------
// SecurityRecord

SecurityRecord* SecurityRecord::Create(unsigned long subAuthority, unsigned long accessMask) {
  SecurityRecord* record = static_cast<SecurityRecord*>(MemAlloc(sizeof(SecurityRecord)));
  memset(record, 0, sizeof *record);
  PSID made = nullptr;
  try {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&world, 1, subAuthority, 0, 0, 0, 0, 0, 0, 0, &made)) {
      made = nullptr;
      Destroy(record);
      return nullptr;
    }
    const DWORD sidLength = GetLengthSid(made);
    record->sid = MemAlloc(sidLength);
    const BOOL copied = CopySid(sidLength, record->sid, made);
    FreeSid(made);
    made = nullptr;
    if (!copied) {
      Destroy(record);
      return nullptr;
    }

    const DWORD aclLength = sidLength + 16;
    record->acl = static_cast<PACL>(MemAlloc(aclLength));
    if (!InitializeAcl(record->acl, aclLength, ACL_REVISION) ||
        !AddAccessAllowedAce(record->acl, ACL_REVISION, accessMask, record->sid)) {
      Destroy(record);
      return nullptr;
    }
    if (!InitializeSecurityDescriptor(&record->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&record->descriptor, TRUE, record->acl, FALSE)) {
      Destroy(record);
      return nullptr;
    }
    record->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    record->attributes.lpSecurityDescriptor = &record->descriptor;
    record->attributes.bInheritHandle = FALSE;
    return record;
  } catch (...) {
    if (made) FreeSid(made);
    Destroy(record);
    throw;
  }
}

SECURITY_ATTRIBUTES* SecurityRecord::Attributes(SecurityRecord* record) {
  return record ? &record->attributes : nullptr;
}

void SecurityRecord::Destroy(SecurityRecord* record) {
  if (!record) return;
  FreeQuietly(record->sid);
  FreeQuietly(record->acl);
  FreeQuietly(record);
}

TraceSessionInfo TraceSessionSnapshot() {
  TraceSession& session = g_traceSession;
  Lock state(&session.stateLock);
  TraceSessionInfo info;
  memset(&info, 0, sizeof info);
  info.openCount = session.openCount;
  info.level = session.level;
  info.hasFileName = session.fileName != nullptr;
  if (session.fileName) {
    strncpy(info.fileName, session.fileName, sizeof info.fileName - 1);
  }
  TraceOutput* output = session.output.load();
  info.hasTraceFile = output != nullptr;
  info.hasMutex = output != nullptr && output->mutex != nullptr;
  return info;
}
