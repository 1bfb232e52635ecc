// Files: CreateFileA, ReadFile, WriteFile, SetFilePointer, GetFileSize,
// FlushFileBuffers, SetEndOfFile and DeleteFileA, with Win32 dispositions,
// share modes and error numbers.
//
// Share modes are enforced between the handles of this process: a table keyed
// by device and inode holds every open handle's access and share mode, and an
// open that conflicts with one of them fails with ERROR_SHARING_VIOLATION. The
// same table carries delete-on-close and pending deletes: the name is removed
// when the last handle of a file so marked is closed.
//
// Between processes, every handle of a regular file declares its access and
// what its share mode denies as shared byte locks (open-file-description
// locks) on six bytes far past any real content; an open first declares its
// own, then looks for another's that conflicts, and gives up with
// ERROR_SHARING_VIOLATION when it finds one. The kernel drops the locks of a
// handle when it is closed and of a process when it ends.
//
// Paths are opened under the rule for symbolic links in sticky world-writable
// folders (LinkRule.h), and never with a blocking open: a FIFO or a device is
// opened without waiting, and only a regular file loses O_NONBLOCK again.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "platform/posix/Errors.h"
#include "platform/posix/Handles.h"
#include "platform/posix/LinkRule.h"

namespace {

const DWORD kFileReadData = 0x0001;
const DWORD kFileWriteData = 0x0002;
const DWORD kFileAppendData = 0x0004;
const DWORD kDelete = 0x00010000;

// Access rights reduced to what sharing and the open mode need.
struct Rights {
  bool read = false;
  bool write = false;
  bool remove = false;
};

Rights RightsOf(DWORD access, DWORD flags) {
  Rights rights;
  rights.read = (access & (GENERIC_READ | GENERIC_ALL | kFileReadData)) != 0;
  rights.write = (access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData)) != 0;
  rights.remove = (access & (GENERIC_ALL | kDelete)) != 0 || (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  return rights;
}

struct OpenEntry {
  Rights rights;
  DWORD share;
  bool deleteOnClose;
};

struct FileNode {
  std::string path;  // absolute name at the last open, for the removal at close
  std::list<OpenEntry> opens;
  bool deletePending = false;
};

typedef std::pair<dev_t, ino_t> FileKey;

struct ShareTable {
  std::mutex lock;
  std::map<FileKey, FileNode> nodes;
};

ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

bool HasData(const Rights& rights) { return rights.read || rights.write || rights.remove; }

// The Win32 rule: each side's access must be allowed by the other side's share
// mode. Opens without read, write or delete access take no part in sharing.
bool Conflicts(const OpenEntry& existing, const Rights& rights, DWORD share) {
  if (!HasData(rights) || !HasData(existing.rights)) return false;
  if (rights.read && (existing.share & FILE_SHARE_READ) == 0) return true;
  if (rights.write && (existing.share & FILE_SHARE_WRITE) == 0) return true;
  if (rights.remove && (existing.share & FILE_SHARE_DELETE) == 0) return true;
  if (existing.rights.read && (share & FILE_SHARE_READ) == 0) return true;
  if (existing.rights.write && (share & FILE_SHARE_WRITE) == 0) return true;
  if (existing.rights.remove && (share & FILE_SHARE_DELETE) == 0) return true;
  return false;
}

std::string Absolute(const char* path) {
  if (path[0] == '/') return path;
  char folder[4096];
  if (getcwd(folder, sizeof(folder)) == nullptr) return path;
  return std::string(folder) + "/" + path;
}

// ENOENT means a missing file when the folder exists, else a missing folder.
DWORD MissingError(const char* path) {
  std::string copy(path);
  std::string folder = dirname(&copy[0]);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

DWORD OpenError(int error, const char* path) {
  if (error == ENOENT) return MissingError(path);
  return qvwin32::ErrorFromErrno(error);
}


// Where the declarations of access and denied sharing live: one byte each.
const off_t kShareLockBase = static_cast<off_t>(0x7FFFFFFF00000000ll);
enum ShareByte { kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };

bool LockShareByte(int fd, int byte) {
  struct flock request = {};
  request.l_type = F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = kShareLockBase + byte;
  request.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// True when another handle, of any process, declares the byte.
bool OtherDeclares(int fd, int byte) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kShareLockBase + byte;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// Declares the handle's access and share mode on `fd` (which must be open for
// reading) and checks them against every other handle's. False on a conflict.
bool DeclareSharing(int fd, const Rights& rights, DWORD share) {
  const bool has[3] = {rights.read, rights.write, rights.remove};
  const bool denies[3] = {(share & FILE_SHARE_READ) == 0, (share & FILE_SHARE_WRITE) == 0,
                          (share & FILE_SHARE_DELETE) == 0};
  for (int i = 0; i < 3; ++i) {
    if (has[i]) LockShareByte(fd, kHasRead + i);
    if (denies[i]) LockShareByte(fd, kDeniesRead + i);
  }
  for (int i = 0; i < 3; ++i) {
    if (has[i] && OtherDeclares(fd, kDeniesRead + i)) return false;
    if (denies[i] && OtherDeclares(fd, kHasRead + i)) return false;
  }
  return true;
}

// A descriptor of the same open file that can carry read locks: `fd` itself
// when it was opened for reading, else a read-only reopening (-1 when the
// file may not be read, and then only this process's handles are seen).
int LockDescriptor(int fd, bool readable) {
  if (readable) return fd;
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

class FileHandle : public qvwin32::KernelObject {
 public:
  FileHandle(int fd, int lockFd, FileKey key, std::list<OpenEntry>::iterator entry, Rights rights)
      : fd_(fd), lockFd_(lockFd), key_(key), entry_(entry), rights_(rights) {}
  ~FileHandle() override {
    Unshare();
    if (lockFd_ >= 0 && lockFd_ != fd_) close(lockFd_);
    close(fd_);
  }
  Kind GetKind() const override { return kFile; }
  void OnClose() override { Unshare(); }

  int Fd() const { return fd_; }
  const Rights& GetRights() const { return rights_; }

 private:
  // Leaves the share table; the last handle of a file marked for deletion removes it.
  void Unshare() {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    if (shared_) return;
    shared_ = true;
    auto node = table.nodes.find(key_);
    if (node == table.nodes.end()) return;
    if (entry_->deleteOnClose) node->second.deletePending = true;
    node->second.opens.erase(entry_);
    if (node->second.opens.empty()) {
      if (node->second.deletePending) {
        struct stat info;
        if (stat(node->second.path.c_str(), &info) == 0 && info.st_dev == key_.first &&
            info.st_ino == key_.second) {
          unlink(node->second.path.c_str());
        }
      }
      table.nodes.erase(node);
    }
  }

  int fd_;
  int lockFd_;  // carries the handle's sharing declarations; -1 when none
  FileKey key_;
  std::list<OpenEntry>::iterator entry_;
  Rights rights_;
  bool shared_ = false;  // guarded by the share table's lock
};

// The file object behind a handle, held for the length of one call. It keeps
// the table's reference as it is, so a call costs one reference count and not
// another for a converted pointer.
class FileRef {
 public:
  explicit FileRef(std::shared_ptr<qvwin32::KernelObject> object) : m_object(std::move(object)) {}
  FileHandle* operator->() const { return static_cast<FileHandle*>(m_object.get()); }
  bool operator==(std::nullptr_t) const { return m_object == nullptr; }

 private:
  std::shared_ptr<qvwin32::KernelObject> m_object;
};

FileRef FileOf(HANDLE handle) {
  std::shared_ptr<qvwin32::KernelObject> object = qvwin32::LookupHandle(handle);
  if (object == nullptr || object->GetKind() != qvwin32::KernelObject::kFile) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FileRef(nullptr);
  }
  return FileRef(std::move(object));
}

}  // namespace

extern "C" {

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (*fileName == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
      (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Rights rights = RightsOf(desiredAccess, flagsAndAttributes);
  if (creationDisposition == TRUNCATE_EXISTING && !rights.write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Never blocks in the open itself: a FIFO without a writer (or reader)
  // would otherwise hold the caller forever. Cleared again for regular files.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= rights.write ? (rights.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;
  // Append access without write access: each write is one append, whatever
  // other handles and processes write meanwhile.
  if ((desiredAccess & kFileAppendData) != 0 &&
      (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData)) == 0)
    flags |= O_APPEND;
  mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;

  // Open without truncating first: sharing is checked before any content goes.
  int fd = -1;
  bool existed = false;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    switch (creationDisposition) {
      case CREATE_NEW:
        fd = qvwin32::OpenUnderLinkRule(fileName, flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
          SetLastError(ERROR_FILE_EXISTS);
          return INVALID_HANDLE_VALUE;
        }
        break;
      case OPEN_EXISTING:
      case TRUNCATE_EXISTING:
        fd = qvwin32::OpenUnderLinkRule(fileName, flags, 0);
        existed = fd >= 0;
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        fd = qvwin32::OpenUnderLinkRule(fileName, flags, 0);
        if (fd >= 0) {
          existed = true;
        } else if (errno == ENOENT) {
          fd = qvwin32::OpenUnderLinkRule(fileName, flags | O_CREAT | O_EXCL, mode);
          // Made by someone else in between: open it as existing.
          if (fd < 0 && errno == EEXIST) continue;
        }
        break;
    }
    if (fd < 0) break;
  }
  if (fd < 0) {
    SetLastError(OpenError(errno, fileName));
    return INVALID_HANDLE_VALUE;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int error = errno;
    close(fd);
    qvwin32::SetLastErrorFromErrno(error);
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(info.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int lockFd = -1;
  if (S_ISREG(info.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (HasData(rights)) {
      // Declared before this process's own table is consulted, and before
      // anything is truncated. Two opens that race may both see the other
      // and both back off; a short pause and another try settles that.
      bool declared = false;
      for (int attempt = 0; attempt < 3 && !declared; ++attempt) {
        if (attempt > 0) {
          struct timespec pause = {0, 1000000L * (1 + (getpid() + attempt) % 3)};
          nanosleep(&pause, nullptr);
        }
        lockFd = LockDescriptor(fd, rights.read);
        if (lockFd < 0) {
          declared = true;  // cannot be declared: only this process's handles count
          break;
        }
        declared = DeclareSharing(lockFd, rights, shareMode);
        if (!declared) {
          // Dropping the declarations means closing the description.
          if (lockFd != fd) {
            close(lockFd);
          } else {
            struct flock all = {};
            all.l_type = F_UNLCK;
            all.l_whence = SEEK_SET;
            all.l_start = kShareLockBase;
            all.l_len = 6;
            fcntl(fd, F_OFD_SETLK, &all);
          }
          lockFd = -1;
        }
      }
      if (!declared) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  auto dropLockFd = [&]() {
    if (lockFd >= 0 && lockFd != fd) close(lockFd);
  };
  FileKey key(info.st_dev, info.st_ino);
  std::list<OpenEntry>::iterator entry;
  {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> guard(table.lock);
    FileNode& node = table.nodes[key];
    DWORD error = ERROR_SUCCESS;
    if (node.deletePending) {
      error = ERROR_ACCESS_DENIED;
    } else {
      for (const OpenEntry& other : node.opens) {
        if (Conflicts(other, rights, shareMode)) {
          error = ERROR_SHARING_VIOLATION;
          break;
        }
      }
    }
    if (error != ERROR_SUCCESS) {
      if (node.opens.empty()) table.nodes.erase(key);
      dropLockFd();
      close(fd);
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    bool truncate = existed && (creationDisposition == CREATE_ALWAYS ||
                                creationDisposition == TRUNCATE_EXISTING);
    if (truncate && ftruncate(fd, 0) != 0) {
      int truncateError = errno;
      if (node.opens.empty()) table.nodes.erase(key);
      dropLockFd();
      close(fd);
      qvwin32::SetLastErrorFromErrno(truncateError);
      return INVALID_HANDLE_VALUE;
    }
    node.path = Absolute(fileName);
    bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    entry = node.opens.insert(node.opens.end(), OpenEntry{rights, shareMode, deleteOnClose});
  }
  if ((flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) != 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  } else if ((flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  HANDLE handle = qvwin32::InsertHandle(std::make_shared<FileHandle>(fd, lockFd, key, entry, rights));
  bool reportsExisting = existed && (creationDisposition == CREATE_ALWAYS ||
                                     creationDisposition == OPEN_ALWAYS);
  SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPVOID overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  FileRef handle = FileOf(file);
  if (handle == nullptr) return FALSE;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!handle->GetRights().write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (bytesToWrite > 0 && buffer == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  const char* cursor = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < bytesToWrite) {
    ssize_t written = write(handle->Fd(), cursor + done, bytesToWrite - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (bytesWritten != nullptr) *bytesWritten = done;
      qvwin32::SetLastErrorFromErrno(error);
      return FALSE;
    }
    done += static_cast<DWORD>(written);
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  FileRef handle = FileOf(file);
  if (handle == nullptr) return FALSE;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!handle->GetRights().read) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (bytesToRead > 0 && buffer == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  char* cursor = static_cast<char*>(buffer);
  DWORD done = 0;
  while (done < bytesToRead) {
    ssize_t got = read(handle->Fd(), cursor + done, bytesToRead - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (bytesRead != nullptr) *bytesRead = done;
      qvwin32::SetLastErrorFromErrno(error);
      return FALSE;
    }
    if (got == 0) break;  // end of file: success with fewer bytes
    done += static_cast<DWORD>(got);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
  FileRef handle = FileOf(file);
  if (handle == nullptr) return INVALID_SET_FILE_POINTER;
  int64_t move = distanceHigh != nullptr
                     ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                            static_cast<uint32_t>(distance))
                     : static_cast<int64_t>(distance);
  int whence;
  switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  // Work out the target first: a move before the start fails and leaves the pointer.
  int64_t origin = 0;
  if (whence == SEEK_CUR) {
    origin = lseek(handle->Fd(), 0, SEEK_CUR);
  } else if (whence == SEEK_END) {
    struct stat info;
    origin = fstat(handle->Fd(), &info) == 0 ? info.st_size : -1;
  }
  if (origin < 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = origin + move;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh == nullptr && target > 0xFFFFFFFFll) {
    // The new position cannot be returned in 32 bits.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(handle->Fd(), target, SEEK_SET) < 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  // A position whose low part is 0xFFFFFFFF is told apart by the last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(static_cast<uint64_t>(target) & 0xFFFFFFFFu);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  FileRef handle = FileOf(file);
  if (handle == nullptr) return INVALID_FILE_SIZE;
  struct stat info;
  if (fstat(handle->Fd(), &info) != 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL FlushFileBuffers(HANDLE file) {
  FileRef handle = FileOf(file);
  if (handle == nullptr) return FALSE;
  if (!handle->GetRights().write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (fsync(handle->Fd()) != 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  FileRef handle = FileOf(file);
  if (handle == nullptr) return FALSE;
  if (!handle->GetRights().write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t position = lseek(handle->Fd(), 0, SEEK_CUR);
  if (position < 0 || ftruncate(handle->Fd(), position) != 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  FileRef handle = FileOf(file);
  if (handle == nullptr) return FILE_TYPE_UNKNOWN;
  struct stat info;
  if (fstat(handle->Fd(), &info) != 0) {
    qvwin32::SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(info.st_mode)) return FILE_TYPE_DISK;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return FILE_TYPE_CHAR;
  return FILE_TYPE_UNKNOWN;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') {
    SetLastError(fileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat info;
  if (stat(fileName, &info) != 0) {
    SetLastError(OpenError(errno, fileName));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((info.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL DeleteFileA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (*fileName == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat info;
  if (lstat(fileName, &info) != 0) {
    SetLastError(OpenError(errno, fileName));
    return FALSE;
  }
  if (S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (S_ISREG(info.st_mode)) {
    // A handle of another process that does not share delete keeps the name.
    int probe = open(fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
      struct stat opened;
      bool held = fstat(probe, &opened) == 0 && opened.st_dev == info.st_dev &&
                  opened.st_ino == info.st_ino && OtherDeclares(probe, kDeniesDelete);
      close(probe);
      if (held) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
  }
  ShareTable& table = Shares();
  std::lock_guard<std::mutex> guard(table.lock);
  auto node = table.nodes.find(FileKey(info.st_dev, info.st_ino));
  if (node != table.nodes.end()) {
    // Open here: every handle must share delete; the name goes with the last one.
    for (const OpenEntry& entry : node->second.opens) {
      if ((entry.share & FILE_SHARE_DELETE) == 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
    node->second.deletePending = true;
    return TRUE;
  }
  if (unlink(fileName) != 0) {
    SetLastError(OpenError(errno, fileName));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
