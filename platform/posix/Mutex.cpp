// Win32 mutexes: CreateMutexA, WaitForSingleObject, ReleaseMutex.
//
// A named mutex is a robust, process-shared pthread mutex in a small file under
// /dev/shm named after the mutex, with the owner's thread id, the recursion
// count and an "abandoned by close" flag beside it. Every process opens the
// file once per name and holds a shared flock on it while it has handles; the
// last closer of the system, the only one that can take the lock exclusively,
// removes the file, so a later create makes a new object. The creator builds
// the file under a temporary name and links it into place, so an opener never
// sees a half-made object. An owner thread or process that ends while holding
// the mutex leaves it "owner died" and the next waiter gets WAIT_ABANDONED.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/posix/Errors.h"
#include "platform/posix/Handles.h"
#include "platform/posix/Security.h"

namespace {

const uint32_t kMagic = 0x5156584Du;  // "QVXM"
const uint32_t kLayoutVersion = 1;

struct SharedState {
  uint32_t magic;
  uint32_t layoutVersion;
  uint32_t ownerThread;  // 0 when free; written only by the owner
  uint32_t recursion;    // read and written only by the owner
  uint32_t abandoned;    // the owner closed its handle while holding it
  uint32_t reserved;
  pthread_mutex_t mutex;
};

uint32_t LoadOwner(const SharedState* state) {
  return __atomic_load_n(&state->ownerThread, __ATOMIC_ACQUIRE);
}

void StoreOwner(SharedState* state, uint32_t owner) {
  __atomic_store_n(&state->ownerThread, owner, __ATOMIC_RELEASE);
}

bool InitState(SharedState* state, bool shared) {
  memset(state, 0, sizeof(*state));
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  int result = pthread_mutex_init(&state->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (result != 0) return false;
  state->layoutVersion = kLayoutVersion;
  __atomic_store_n(&state->magic, kMagic, __ATOMIC_RELEASE);
  return true;
}

// One per mutex object per process, shared by the process's handles to it.
struct MutexObject {
  std::string path;  // empty for an unnamed mutex
  int fd = -1;
  SharedState* state = nullptr;
  unsigned handles = 0;  // guarded by the registry lock
};

struct Registry {
  std::mutex lock;
  std::map<std::string, MutexObject*> named;
};

Registry& Objects() {
  static Registry* registry = new Registry;
  return *registry;
}

std::string SharedFolder() {
  struct stat info;
  if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  const char* temp = getenv("TMPDIR");
  return temp != nullptr && *temp != '\0' ? temp : "/tmp";
}

// The file that backs a name: letters, digits, '.', '-' and '_' are kept,
// everything else is %XX; a long result is cut and completed with a hash.
std::string BackingPath(const char* name) {
  std::string escaped;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
        *p == '.' || *p == '-' || *p == '_') {
      escaped.push_back(static_cast<char>(*p));
    } else {
      char code[4];
      snprintf(code, sizeof(code), "%%%02X", *p);
      escaped += code;
    }
  }
  if (escaped.size() > 180) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
      hash = (hash ^ *p) * 1099511628211ull;
    }
    char suffix[24];
    snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(hash));
    escaped = escaped.substr(0, 160) + suffix;
  }
  return SharedFolder() + "/qvwin32-mutex." + escaped;
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened, named;
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

SharedState* MapState(int fd) {
  void* memory = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<SharedState*>(memory);
}

// Opens the existing object at `path` or creates it. Sets *existed. Returns
// false with the last error set.
bool OpenOrCreate(MutexObject* object, mode_t mode, bool* existed) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open(object->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      // Every process with a handle holds a shared lock. A file that can be
      // locked exclusively has none: it was left by processes that ended
      // without closing (killed), and the object it held is gone.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (SameFile(fd, object->path)) unlink(object->path.c_str());
        close(fd);
        continue;
      }
      if (flock(fd, LOCK_SH) != 0 || !SameFile(fd, object->path)) {
        // Removed (or replaced) by its last closer while we were opening.
        close(fd);
        continue;
      }
      struct stat info;
      SharedState* state = nullptr;
      if (fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(sizeof(SharedState))) {
        state = MapState(fd);
      }
      if (state == nullptr || __atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) != kMagic ||
          state->layoutVersion != kLayoutVersion) {
        if (state != nullptr) munmap(state, sizeof(SharedState));
        close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      object->fd = fd;
      object->state = state;
      *existed = true;
      return true;
    }
    if (errno != ENOENT) {
      qvwin32::SetLastErrorFromErrno(errno);
      return false;
    }
    // Build a complete object under a private name, then link it into place.
    char unique[64];
    snprintf(unique, sizeof(unique), ".tmp.%d.%u.%u", static_cast<int>(getpid()),
             GetCurrentThreadId(), __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    std::string temporary = object->path + unique;
    fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      qvwin32::SetLastErrorFromErrno(errno);
      return false;
    }
    SharedState* state = nullptr;
    bool built = fchmod(fd, mode) == 0 && ftruncate(fd, sizeof(SharedState)) == 0 &&
                 (state = MapState(fd)) != nullptr && InitState(state, true) &&
                 flock(fd, LOCK_SH) == 0;
    int buildError = errno;
    bool linked = built && link(temporary.c_str(), object->path.c_str()) == 0;
    int linkError = errno;
    unlink(temporary.c_str());
    if (linked) {
      object->fd = fd;
      object->state = state;
      *existed = false;
      return true;
    }
    if (state != nullptr) munmap(state, sizeof(SharedState));
    close(fd);
    if (!built) {
      qvwin32::SetLastErrorFromErrno(buildError);
      return false;
    }
    if (linkError != EEXIST) {
      qvwin32::SetLastErrorFromErrno(linkError);
      return false;
    }
    // Another process created it first: open that one.
  }
  SetLastError(ERROR_GEN_FAILURE);
  return false;
}

// Gives back this process's use of a named object. Called under the registry lock.
void Teardown(MutexObject* object) {
  if (object->path.empty()) {
    pthread_mutex_destroy(&object->state->mutex);
    free(object->state);
  } else {
    munmap(object->state, sizeof(SharedState));
    if (flock(object->fd, LOCK_EX | LOCK_NB) == 0 && SameFile(object->fd, object->path)) {
      unlink(object->path.c_str());
    }
    close(object->fd);
  }
  delete object;
}

class MutexHandle : public qvwin32::KernelObject {
 public:
  explicit MutexHandle(MutexObject* object) : object_(object) {}
  ~MutexHandle() override {
    Registry& registry = Objects();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (--object_->handles == 0) {
      if (!object_->path.empty()) registry.named.erase(object_->path);
      Teardown(object_);
    }
  }
  Kind GetKind() const override { return kMutex; }

  // A thread that closes its handle while owning the mutex abandons it.
  void OnClose() override {
    SharedState* state = object_->state;
    if (LoadOwner(state) != GetCurrentThreadId()) return;
    state->recursion = 0;
    state->abandoned = 1;
    StoreOwner(state, 0);
    pthread_mutex_unlock(&state->mutex);
  }

  DWORD Wait(DWORD milliseconds) {
    SharedState* state = object_->state;
    DWORD self = GetCurrentThreadId();
    int result = -1;
    if (LoadOwner(state) == self) {
      // The lock itself confirms it: the id may be left by an owner that died,
      // and now belong to this thread by reuse.
      result = pthread_mutex_trylock(&state->mutex);
      if (result == EDEADLK) {
        if (state->recursion == 0x7FFFFFFFu) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return WAIT_FAILED;
        }
        ++state->recursion;
        return WAIT_OBJECT_0;
      }
      if (result == EBUSY) result = -1;  // held by another: wait below
    }
    if (result != -1) {
      // Taken by the check above.
    } else if (milliseconds == INFINITE) {
      result = pthread_mutex_lock(&state->mutex);
    } else if (milliseconds == 0) {
      result = pthread_mutex_trylock(&state->mutex);
      if (result == EBUSY) result = ETIMEDOUT;
    } else {
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer sees neither pthread_mutex_clocklock nor an owner-died
      // result of a timed lock, and would then report every release; its
      // builds poll with the try-lock it follows fully, to the same deadline.
      for (;;) {
        result = pthread_mutex_trylock(&state->mutex);
        if (result != EBUSY) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
          result = ETIMEDOUT;
          break;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
      }
#else
      do {
        result = pthread_mutex_clocklock(&state->mutex, CLOCK_MONOTONIC, &deadline);
      } while (result == EINTR);
#endif
    }
    bool abandoned = false;
    if (result == ETIMEDOUT) return WAIT_TIMEOUT;
    if (result == EOWNERDEAD) {
      // Its owner ended while holding it: make it usable again and report it.
      pthread_mutex_consistent(&state->mutex);
      abandoned = true;
    } else if (result != 0) {
      SetLastError(result == ENOTRECOVERABLE ? ERROR_INVALID_HANDLE : qvwin32::ErrorFromErrno(result));
      return WAIT_FAILED;
    }
    if (state->abandoned != 0) {
      state->abandoned = 0;
      abandoned = true;
    }
    state->recursion = 1;
    StoreOwner(state, self);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL Release() {
    SharedState* state = object_->state;
    if (LoadOwner(state) != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (state->recursion > 1) {
      --state->recursion;
      return TRUE;
    }
    // The last release: the fields go before the lock, which the next owner sets.
    state->recursion = 0;
    StoreOwner(state, 0);
    if (pthread_mutex_unlock(&state->mutex) != 0) {
      // The id was a dead owner's, reused by this thread: not the owner.
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  MutexObject* object_;
};

}  // namespace

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  bool existed = false;
  MutexObject* object = nullptr;
  Registry& registry = Objects();
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    if (name == nullptr || *name == '\0') {
      object = new MutexObject;
      void* memory = nullptr;
      if (posix_memalign(&memory, 64, sizeof(SharedState)) != 0) {
        delete object;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      object->state = static_cast<SharedState*>(memory);
      if (!InitState(object->state, false)) {
        free(memory);
        delete object;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
    } else {
      if (strlen(name) >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
      }
      std::string path = BackingPath(name);
      auto found = registry.named.find(path);
      if (found != registry.named.end()) {
        object = found->second;
        existed = true;
      } else {
        object = new MutexObject;
        object->path = path;
        mode_t mode = qvwin32::GrantsEveryone(attributes) ? 0666 : 0600;
        if (!OpenOrCreate(object, mode, &existed)) {
          delete object;
          return nullptr;
        }
        registry.named[path] = object;
      }
    }
    ++object->handles;
  }
  std::shared_ptr<MutexHandle> handle = std::make_shared<MutexHandle>(object);
  if (initialOwner && !existed) handle->Wait(INFINITE);
  HANDLE result = qvwin32::InsertHandle(handle);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return result;
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<qvwin32::KernelObject> object = qvwin32::LookupHandle(mutex);
  if (object == nullptr || object->GetKind() != qvwin32::KernelObject::kMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return static_cast<MutexHandle*>(object.get())->Release();
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<qvwin32::KernelObject> object = qvwin32::LookupHandle(handle);
  if (object == nullptr || object->GetKind() != qvwin32::KernelObject::kMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return static_cast<MutexHandle*>(object.get())->Wait(milliseconds);
}

}  // extern "C"
