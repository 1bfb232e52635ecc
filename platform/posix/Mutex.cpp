// Win32 mutexes: CreateMutexA, WaitForSingleObject, ReleaseMutex.
//
// Ownership has two parts. Within a process, one MutexObject per name keeps
// the owner thread and the recursion count under an ordinary lock. Between
// processes, a named mutex is an open-file-description (OFD) lock on one byte
// of a small lock file under /dev/shm named after the mutex; only the thread
// that owns the object in its process holds that byte for the process.
//
// Why locks on a file and not a mapped pthread mutex: a mapping shared with
// every account lets any of them crash every user with SIGBUS by truncating
// the file, or break the lock by writing into it. A byte lock lives in the
// kernel: what another account can do to the file changes nothing about who
// holds the lock, the kernel drops a dead process's locks, and the most a
// process that holds the byte can do is make others wait out their time-out,
// which the Win32 object allows everyone who may open it.
//
// The lock file:
//   byte 0, gate: held (write lock) around "am I the first?" and teardown;
//   byte 1, presence: every process with a handle holds a read lock, so an
//     object "exists" while someone holds one; a file nobody holds is left
//     over by processes that ended and is taken over in place, whoever left it;
//   byte 2, owner: the write lock that is the mutex itself.
// Its first 16 bytes record the owner (magic, held flag, process, thread),
// written when the mutex is taken and cleared when it is released; a new
// owner that finds the flag set knows the last owner ended (or closed its
// handle) while holding it: WAIT_ABANDONED. Junk in the file costs at most
// one spurious WAIT_ABANDONED.
//
// A file at the name that cannot be used safely (not a regular file, a
// symbolic link, hard-linked elsewhere, large, or another account's and not
// open to all) is never written; the object moves to the next of a few
// alternative names, which every process tries in the same order, joining the
// earliest one that others already use. Each time it takes the lock, a
// process checks that its file is still at its name and that no earlier name
// holds an object in use, and moves if not, so processes that opened an
// object that was then replaced come together again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/Errors.h"
#include "platform/posix/Handles.h"
#include "platform/posix/Security.h"

namespace {

const off_t kGateByte = 0;
const off_t kPresenceByte = 1;
const off_t kOwnerByte = 2;
const uint32_t kRecordMagic = 0x4B4C5651u;  // "QVLK"
const int kAlternatives = 4;                // the name, then three alternatives
const off_t kMaxLockFileBytes = 4096;
// How long opening waits for another process's gate before going on without it.
const DWORD kGateWaitMs = 1000;

struct OwnerRecord {
  uint32_t magic;
  uint32_t held;
  uint32_t process;
  uint32_t thread;
};

typedef std::chrono::steady_clock Clock;

// A point in time, or none for INFINITE.
struct Deadline {
  bool infinite = false;
  Clock::time_point at;
  static Deadline After(DWORD milliseconds) {
    Deadline d;
    d.infinite = milliseconds == INFINITE;
    if (!d.infinite) d.at = Clock::now() + std::chrono::milliseconds(milliseconds);
    return d;
  }
  bool Passed() const { return !infinite && Clock::now() >= at; }
};

// Takes a byte lock, retrying until the deadline. The kernel has no timed
// wait for these locks, so a held lock is polled with short, growing pauses.
// Returns 0, ETIMEDOUT or an errno.
int LockByte(int fd, off_t at, short type, const Deadline& deadline) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = at;
  request.l_len = 1;
  long pauseNs = 20000;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &request) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (deadline.Passed()) return ETIMEDOUT;
    struct timespec pause = {0, pauseNs};
    nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, 1000000L);
  }
}

void UnlockByte(int fd, off_t at) {
  struct flock request = {};
  request.l_type = F_UNLCK;
  request.l_whence = SEEK_SET;
  request.l_start = at;
  request.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &request);
}

// True when another open file description (of any process) holds a lock on
// the byte.
bool OthersHold(int fd, off_t at) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: assume so
  return probe.l_type != F_UNLCK;
}

std::string SharedFolder() {
  // One folder for every process of the machine, whatever its environment.
  struct stat info;
  if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

// The lock file that backs a name: letters, digits, '.', '-' and '_' are
// kept, everything else is %XX; a long result is cut and completed with a hash.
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
  return SharedFolder() + "/qvwin32-lock." + escaped;
}

std::string AlternativePath(const std::string& base, int index) {
  return index == 0 ? base : base + "~" + std::to_string(index);
}

// A file that may serve as the lock file: a regular file of one link, small,
// and this account's or open to every account. Whatever else is at the name
// is never opened for writing.
bool Usable(const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size > kMaxLockFileBytes)
    return false;
  return info.st_uid == geteuid() || (info.st_mode & 0666) == 0666;
}

enum class Candidate { kUsable, kMissing, kUnusable };

Candidate Examine(const std::string& path, struct stat* info) {
  if (lstat(path.c_str(), info) != 0) return errno == ENOENT ? Candidate::kMissing : Candidate::kUnusable;
  return Usable(*info) ? Candidate::kUsable : Candidate::kUnusable;
}

void WriteRecord(int fd, bool held) {
  OwnerRecord record = {kRecordMagic, held ? 1u : 0u, static_cast<uint32_t>(getpid()),
                        held ? GetCurrentThreadId() : 0u};
  ssize_t ignored = pwrite(fd, &record, sizeof(record), 0);
  (void)ignored;
}

bool RecordHeld(int fd) {
  OwnerRecord record = {};
  if (pread(fd, &record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record))) return false;
  return record.magic == kRecordMagic && record.held != 0;
}

// One per mutex object per process, shared by the process's handles to it.
struct MutexObject {
  ~MutexObject();

  // Opens (or creates) the lock file at the first usable name, takes the
  // presence lock, and tells whether another process already had the object.
  // With `takeOwnerLock`, a new object's owner byte is taken before anyone
  // else can see the object. False with the last error set.
  // A process that leaves a file because it was replaced passes the next
  // index as `from`, so that all who leave it go the same way, forward.
  bool Resolve(bool takeOwnerLock, bool* existed, bool* ownerTaken, int from = 0);
  // The file held is still at its name, and usable.
  bool AtItsName() const;
  // Whether the file held is still the first usable one at the names.
  bool StillCurrent() const;
  void CloseFile();
  // Takes the owner byte by the deadline, moving files when needed. 0 (with
  // *abandoned), ETIMEDOUT or an errno.
  int AcquireShared(const Deadline& deadline, bool* abandoned);
  void ReleaseShared(bool clean);

  std::string base;  // the lock file's name; empty for an unnamed mutex
  mode_t mode = 0600;
  int fd = -1;
  int alternative = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool sharedHeld = false;  // this process holds the owner byte

  std::mutex lock;  // guards what follows
  std::condition_variable freed;
  DWORD owner = 0;
  uint32_t recursion = 0;
  bool abandoned = false;  // unnamed: the last owner ended or closed while holding it
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<MutexObject>> named;
};

Registry& Objects() {
  static Registry* registry = new Registry;
  return *registry;
}

// The objects a thread owns, abandoned when the thread ends.
struct OwnedByThread {
  std::vector<std::shared_ptr<MutexObject>> objects;
  ~OwnedByThread();
};

thread_local OwnedByThread t_owned;

void Remember(const std::shared_ptr<MutexObject>& object) { t_owned.objects.push_back(object); }

void Forget(MutexObject* object) {
  auto& list = t_owned.objects;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == object) {
      list.erase(it);
      return;
    }
  }
}

// The owner gives the object up without releasing it: the next owner, in any
// process, gets WAIT_ABANDONED.
bool Abandon(MutexObject* object) {
  std::lock_guard<std::mutex> guard(object->lock);
  if (object->owner != GetCurrentThreadId()) return false;
  if (object->base.empty()) {
    object->abandoned = true;
  } else {
    object->ReleaseShared(false);
  }
  object->owner = 0;
  object->recursion = 0;
  object->freed.notify_one();
  return true;
}

OwnedByThread::~OwnedByThread() {
  std::vector<std::shared_ptr<MutexObject>> objects;
  objects.swap(this->objects);
  for (const std::shared_ptr<MutexObject>& object : objects) Abandon(object.get());
}

// Opens the file at one name, creating it when missing. Returns the
// descriptor, -1 for a name that cannot be used, -2 with errno for an error.
int OpenAlternative(const std::string& path, mode_t mode) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat named;
    Candidate found = Examine(path, &named);
    if (found == Candidate::kUnusable) return -1;
    if (found == Candidate::kUsable) {
      int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return -1;
      }
      struct stat opened;
      if (fstat(fd, &opened) != 0 || !Usable(opened) || opened.st_dev != named.st_dev ||
          opened.st_ino != named.st_ino) {
        close(fd);
        continue;  // replaced in between: look again
      }
      return fd;
    }
    // Made complete under a private name, with this process's presence
    // already held, then moved into place without replacing anything: nobody
    // ever sees it with the wrong mode, with a second link, or unused.
    char unique[64];
    snprintf(unique, sizeof(unique), ".tmp.%d.%u.%u", static_cast<int>(getpid()),
             GetCurrentThreadId(), __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    std::string temporary = path + unique;
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    bool placed = false;
    bool renamed = false;
    int error = 0;
    if (fchmod(fd, mode) != 0) {
      error = errno;
    } else {
      LockByte(fd, kPresenceByte, F_RDLCK, Deadline::After(0));
      renamed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
      placed = renamed;
      error = errno;
      if (!placed && (error == EINVAL || error == ENOSYS)) {
        // No exclusive rename on this file system: a second link for a moment.
        placed = link(temporary.c_str(), path.c_str()) == 0;
        error = errno;
      }
    }
    if (!renamed) unlink(temporary.c_str());
    if (placed) return fd;
    close(fd);
    if (error != EEXIST) {
      errno = error;
      return -2;
    }
    // Someone else made it first: open theirs.
  }
  errno = EAGAIN;
  return -2;
}

// Whether a usable file is at the name and some other process holds its
// presence lock: an object in use there.
bool InUseAt(const std::string& path) {
  struct stat named;
  if (Examine(path, &named) != Candidate::kUsable) return false;
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool inUse = fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev &&
               opened.st_ino == named.st_ino && OthersHold(fd, kPresenceByte);
  close(fd);
  return inUse;
}

bool MutexObject::Resolve(bool takeOwnerLock, bool* existed, bool* ownerTaken, int from) {
  *existed = false;
  *ownerTaken = false;
  // Where processes already use the object, this one joins them; only when
  // nobody does is it the first name from `from` on that can be used.
  int first = from;
  for (int index = 0; index < kAlternatives; ++index) {
    if (InUseAt(AlternativePath(base, index))) {
      first = index;
      break;
    }
  }
  for (int index = first; index < kAlternatives; ++index) {
    std::string path = AlternativePath(base, index);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int opened = OpenAlternative(path, mode);
      if (opened == -1) break;  // not usable: the next name
      if (opened == -2) {
        qvwin32::SetLastErrorFromErrno(errno);
        return false;
      }
      bool gate = LockByte(opened, kGateByte, F_WRLCK, Deadline::After(kGateWaitMs)) == 0;
      struct stat info;
      struct stat named;
      if (fstat(opened, &info) != 0 || lstat(path.c_str(), &named) != 0 ||
          info.st_dev != named.st_dev || info.st_ino != named.st_ino) {
        // Removed by its last user, or replaced, while we were opening it.
        close(opened);
        continue;
      }
      // Without the gate (another process keeps it) the object is taken to
      // exist: the safe answer, it only means no banner.
      bool others = !gate || OthersHold(opened, kPresenceByte);
      LockByte(opened, kPresenceByte, F_RDLCK, Deadline::After(0));
      fd = opened;
      alternative = index;
      device = info.st_dev;
      inode = info.st_ino;
      if (!others) {
        // Nobody holds it: a new object, or one left by processes that ended.
        WriteRecord(fd, false);
        if (takeOwnerLock && LockByte(fd, kOwnerByte, F_WRLCK, Deadline::After(kGateWaitMs)) == 0) {
          WriteRecord(fd, true);
          sharedHeld = true;
          *ownerTaken = true;
        }
      }
      if (gate) UnlockByte(fd, kGateByte);
      *existed = others;
      return true;
    }
  }
  // Every name is taken by something that cannot be used.
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Still current: the file is at its name and usable, and no earlier name
// holds an object in use by others. A process moves only while it holds the
// owner byte of the file it leaves, so every process that used that file has
// finished its turn there; and since a group moves only towards the earliest
// object in use, no two groups of existing processes hold the mutex at once.
bool MutexObject::AtItsName() const {
  struct stat info;
  return Examine(AlternativePath(base, alternative), &info) == Candidate::kUsable &&
         info.st_dev == device && info.st_ino == inode;
}

bool MutexObject::StillCurrent() const {
  if (!AtItsName()) return false;
  for (int index = 0; index < alternative; ++index) {
    if (InUseAt(AlternativePath(base, index))) return false;
  }
  return true;
}

void MutexObject::CloseFile() {
  if (fd < 0) return;
  if (sharedHeld) ReleaseShared(false);
  std::string path = AlternativePath(base, alternative);
  if (LockByte(fd, kGateByte, F_WRLCK, Deadline::After(100)) == 0 &&
      !OthersHold(fd, kPresenceByte)) {
    // The last user anywhere: remove the file when it is ours and still at
    // its name (another account's stays, and is taken over in place).
    struct stat info;
    struct stat named;
    if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && lstat(path.c_str(), &named) == 0 &&
        named.st_dev == info.st_dev && named.st_ino == info.st_ino) {
      unlink(path.c_str());
    }
  }
  close(fd);  // gives back every lock of this description
  fd = -1;
}

int MutexObject::AcquireShared(const Deadline& deadline, bool* abandonedBy) {
  int from = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (fd < 0) {
      bool existed = false;
      bool taken = false;
      if (!Resolve(false, &existed, &taken, from)) return EACCES;
    }
    int result = LockByte(fd, kOwnerByte, F_WRLCK, deadline);
    if (result != 0) return result;
    if (!StillCurrent()) {
      // The object was replaced at its name, or is in use at an earlier one:
      // follow it, forward when this file was replaced.
      from = AtItsName() ? 0 : (alternative + 1) % kAlternatives;
      UnlockByte(fd, kOwnerByte);
      CloseFile();
      continue;
    }
    *abandonedBy = RecordHeld(fd);
    WriteRecord(fd, true);
    sharedHeld = true;
    return 0;
  }
  return EAGAIN;
}

void MutexObject::ReleaseShared(bool clean) {
  if (!sharedHeld) return;
  if (clean) WriteRecord(fd, false);
  UnlockByte(fd, kOwnerByte);
  sharedHeld = false;
}

MutexObject::~MutexObject() {
  if (!base.empty()) {
    Registry& registry = Objects();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto found = registry.named.find(base);
    if (found != registry.named.end() && found->second.expired()) registry.named.erase(found);
    CloseFile();
  }
}

class MutexHandle : public qvwin32::KernelObject {
 public:
  explicit MutexHandle(std::shared_ptr<MutexObject> object) : object_(std::move(object)) {}
  Kind GetKind() const override { return kMutex; }

  // A thread that closes its handle while owning the mutex abandons it.
  void OnClose() override {
    if (Abandon(object_.get())) Forget(object_.get());
  }

  DWORD Wait(DWORD milliseconds) {
    MutexObject& object = *object_;
    DWORD self = GetCurrentThreadId();
    Deadline deadline = Deadline::After(milliseconds);
    std::unique_lock<std::mutex> guard(object.lock);
    if (object.owner == self) {
      if (object.recursion == 0x7FFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
      }
      ++object.recursion;
      return WAIT_OBJECT_0;
    }
    while (object.owner != 0) {
      if (deadline.infinite) {
        object.freed.wait(guard);
      } else if (object.freed.wait_until(guard, deadline.at) == std::cv_status::timeout &&
                 object.owner != 0) {
        return WAIT_TIMEOUT;
      }
    }
    // Claimed within the process; other threads wait on `freed` meanwhile.
    object.owner = self;
    object.recursion = 1;
    bool abandoned = false;
    if (object.base.empty()) {
      abandoned = object.abandoned;
      object.abandoned = false;
    } else if (!object.sharedHeld) {
      guard.unlock();
      int result = object.AcquireShared(deadline, &abandoned);
      guard.lock();
      if (result != 0) {
        object.owner = 0;
        object.recursion = 0;
        object.freed.notify_one();
        if (result == ETIMEDOUT) return WAIT_TIMEOUT;
        SetLastError(result == EACCES ? ERROR_ACCESS_DENIED : qvwin32::ErrorFromErrno(result));
        return WAIT_FAILED;
      }
    }
    Remember(object_);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL Release() {
    MutexObject& object = *object_;
    std::unique_lock<std::mutex> guard(object.lock);
    if (object.owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (object.recursion > 1) {
      --object.recursion;
      return TRUE;
    }
    if (!object.base.empty()) object.ReleaseShared(true);
    object.owner = 0;
    object.recursion = 0;
    object.freed.notify_one();
    guard.unlock();
    Forget(&object);
    return TRUE;
  }

  // The creator's initial ownership, when the shared part was taken with the object.
  void TakeInitialOwnership() {
    {
      std::lock_guard<std::mutex> guard(object_->lock);
      object_->owner = GetCurrentThreadId();
      object_->recursion = 1;
    }
    Remember(object_);
  }

 private:
  std::shared_ptr<MutexObject> object_;
};

}  // namespace

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  bool existed = false;
  bool ownerTaken = false;
  std::shared_ptr<MutexObject> object;
  if (name == nullptr || *name == '\0') {
    object = std::make_shared<MutexObject>();
  } else {
    if (strlen(name) >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    std::string path = BackingPath(name);
    Registry& registry = Objects();
    std::lock_guard<std::mutex> guard(registry.lock);
    object = registry.named[path].lock();
    if (object != nullptr) {
      existed = true;
    } else {
      object = std::make_shared<MutexObject>();
      object->base = path;
      object->mode = qvwin32::GrantsEveryone(attributes) ? 0666 : 0600;
      if (!object->Resolve(initialOwner != FALSE, &existed, &ownerTaken)) {
        DWORD error = GetLastError();
        registry.named.erase(path);
        object->base.clear();  // nothing to close or remove
        SetLastError(error);
        return nullptr;
      }
      registry.named[path] = object;
    }
  }
  std::shared_ptr<MutexHandle> handle = std::make_shared<MutexHandle>(object);
  if (initialOwner && !existed) {
    // A new named object comes owned only when its owner byte could be had
    // at once; nobody can hold it then but an account that is not playing by
    // the rules, and the creator does not wait on that forever.
    if (object->base.empty() || ownerTaken) handle->TakeInitialOwnership();
  }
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
