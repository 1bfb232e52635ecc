// Process and thread identity, clocks, the reported system version, the
// debugger output sink and the record of DLL-entry calls.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/Errors.h"
#include "platform/posix/Win32PosixControl.h"

namespace {

// --- system version -------------------------------------------------------

struct VersionState {
  // Guards the three fields below, which GetVersionExA reads and the two Qv setters change.
  std::mutex lock;
  bool overridden = false;
  // Takes precedence over an override: GetVersionExA tests it first.
  bool failing = false;
  OSVERSIONINFOA info{};
};

// The state is created on first use and never destroyed, so calls made while static objects are
// being torn down still find it. Sink and Entries work the same way.
VersionState& Version() {
  static VersionState* state = new VersionState;
  return *state;
}

// Reads up to three dot-separated numbers from the front of a kernel release.
void ParseRelease(const char* release, DWORD numbers[3]) {
  const char* cursor = release;
  for (int part = 0; part < 3; ++part) {
    DWORD value = 0;
    bool any = false;
    while (*cursor >= '0' && *cursor <= '9') {
      value = value * 10 + static_cast<DWORD>(*cursor - '0');
      ++cursor;
      any = true;
    }
    numbers[part] = any ? value : 0;
    if (*cursor != '.') break;
    ++cursor;
  }
}

void FillRunningSystem(OSVERSIONINFOA* info) {
  struct utsname names;
  DWORD numbers[3] = {0, 0, 0};
  info->dwPlatformId = VER_PLATFORM_POSIX;
  memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  if (uname(&names) != 0) return;
  ParseRelease(names.release, numbers);
  info->dwMajorVersion = numbers[0];
  info->dwMinorVersion = numbers[1];
  info->dwBuildNumber = numbers[2];
  // "<sysname> <release>", cut to fit with its NUL.
  std::string text = std::string(names.sysname) + " " + names.release;
  // One byte is kept back for the NUL, so longer text is cut to the field size minus one.
  size_t length = text.size() < sizeof(info->szCSDVersion) - 1 ? text.size() : sizeof(info->szCSDVersion) - 1;
  memcpy(info->szCSDVersion, text.data(), length);
  info->szCSDVersion[length] = '\0';
}

// --- debugger output ------------------------------------------------------

struct DebugSink {
  // Guards the plain fields and the listener map. Only silent is read without it.
  std::mutex lock;
  // True once configured with no target and no listener: the output is
  // dropped without taking the lock.
  std::atomic<bool> silent{false};
  bool configured = false;
  int fd = -1;  // stderr or the appended file; -1 when silent
  unsigned nextId = 1;
  std::map<unsigned, std::pair<QvDebugOutputListener, void*>> listeners;
};

DebugSink& Sink() {
  static DebugSink* sink = new DebugSink;
  return *sink;
}

// Reads QV_DEBUG_OUTPUT once: "stderr", a file path (appended), or nothing.
void ConfigureSink(DebugSink& sink) {
  if (sink.configured) return;
  sink.configured = true;
  const char* target = getenv("QV_DEBUG_OUTPUT");
  if (target == nullptr || *target == '\0') return;
  if (strcmp(target, "stderr") == 0) {
    sink.fd = STDERR_FILENO;
    return;
  }
  // If the file cannot be opened, fd becomes -1, the same as having no target, and the open is not
  // tried again.
  sink.fd = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Loops because write may accept only part of the text. A call interrupted by a signal is retried,
// and any other error drops the rest silently.
void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// --- DLL entry record -----------------------------------------------------

struct EntryRecord {
  std::mutex lock;
  // Counts calls per module handle. A module with no entry has had none.
  std::map<HMODULE, unsigned> disableCalls;
};

EntryRecord& Entries() {
  static EntryRecord* record = new EntryRecord;
  return *record;
}

// The kernel thread id, read once per thread. A forked child's thread has a
// new id: the fork handler forgets the copy.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

}  // namespace

extern "C" {

DWORD GetCurrentThreadId(void) {
  if (t_threadId == 0) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // The handler is registered before the first id is cached, so no cached id can survive a fork.
    // It runs in the child on the thread that called fork, the only thread that exists there.
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, &ForgetThreadId); });
    t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return t_threadId;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// Measures from the monotonic clock, so changes to the wall clock do not move it. The cast keeps
// the low 32 bits, so the value wraps to zero about every 49.7 days and intervals should be taken
// by unsigned subtraction.
DWORD GetTickCount(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // pause returns after a signal handler has run, so the loop is what makes the wait endless.
    for (;;) pause();
  }
  struct timespec remaining;
  remaining.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 second and 500000000 nanoseconds, which keeps tv_nsec below one second as
  // nanosleep requires.
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  if (milliseconds == 0) {
    // A zero wait gives up the processor without sleeping.
    sched_yield();
    return;
  }
  // An interrupted nanosleep stores the time left in the same structure, so the retry sleeps only
  // for the remainder.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller must fill in the size beforehand. A mismatch is refused before anything is written
  // to the structure.
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionState& state = Version();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.failing) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (state.overridden) {
    *info = state.info;
  } else {
    FillRunningSystem(info);
  }
  // An override is copied whole, including whatever size and text its setter supplied, so the size
  // is restored and the text terminated here.
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  info->szCSDVersion[sizeof(info->szCSDVersion) - 1] = '\0';
  return TRUE;
}

// The structure is copied, so the caller need not keep it. Null returns to reporting the running
// system.
void QvSetVersionOverride(const OSVERSIONINFOA* info) {
  VersionState& state = Version();
  std::lock_guard<std::mutex> guard(state.lock);
  state.overridden = info != nullptr;
  if (info != nullptr) state.info = *info;
}

void QvSetVersionFailure(BOOL fail) {
  VersionState& state = Version();
  std::lock_guard<std::mutex> guard(state.lock);
  state.failing = fail != FALSE;
}

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  DebugSink& sink = Sink();
  // The fast path for when nobody is listening. The flag is changed only under the lock, so adding
  // a listener and falling silent cannot overwrite each other out of order.
  if (sink.silent.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(sink.lock);
  ConfigureSink(sink);
  if (sink.fd < 0 && sink.listeners.empty()) {
    sink.silent.store(true, std::memory_order_release);
    return;
  }
  // Listeners run in id order, before the write and with the lock held. They must not send debug
  // output or add or remove listeners, because the mutex is not recursive.
  for (const auto& entry : sink.listeners) entry.second.first(text, entry.second.second);
  if (sink.fd >= 0) WriteAll(sink.fd, text, strlen(text));
}

unsigned QvAddDebugOutputListener(QvDebugOutputListener listener, void* context) {
  DebugSink& sink = Sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  unsigned id = sink.nextId++;
  sink.listeners[id] = std::make_pair(listener, context);
  // Clears a silence set by earlier output, or the new listener would never be called.
  sink.silent.store(false, std::memory_order_release);
  return id;
}

void QvRemoveDebugOutputListener(unsigned id) {
  DebugSink& sink = Sink();
  std::lock_guard<std::mutex> guard(sink.lock);
  // An unknown id is ignored. Since calls are made under the same lock, the listener is not
  // running and will not be called again once this returns. If it was the last one and there is no
  // target, the next output sets silent.
  sink.listeners.erase(id);
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  EntryRecord& record = Entries();
  std::lock_guard<std::mutex> guard(record.lock);
  // A new map entry starts at zero, so the first call for a module makes it 1. Nothing but the
  // count changes.
  ++record.disableCalls[module];
  return TRUE;
}

unsigned QvDisableThreadLibraryCallsCount(HMODULE module) {
  EntryRecord& record = Entries();
  std::lock_guard<std::mutex> guard(record.lock);
  auto found = record.disableCalls.find(module);
  return found == record.disableCalls.end() ? 0u : found->second;
}

}  // extern "C"
