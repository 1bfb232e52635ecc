#include "tools/qvondem-host/NamedFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "platform/posix/LinkRule.h"
#include "platform/posix/RootTrust.h"

namespace {

const int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The folder that holds a named file, held open, and the file's name in it.
class Place {
 public:
  Place() = default;
  ~Place() {
    if (m_folder >= 0) close(m_folder);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Resolves `path` under the link rule; false with the reason.
  bool Locate(const std::string& path, std::string& reason) {
    bool refused = false;
    m_folder = qvwin32::ResolveUnderLinkRule(path.c_str(), m_leaf, &refused);
    if (m_folder >= 0) return true;
    reason = refused ? qvwin32::kRefusedLinkReason : strerror(errno);
    return false;
  }

  int Folder() const { return m_folder; }
  const char* Leaf() const { return m_leaf.c_str(); }

 private:
  int m_folder = -1;
  std::string m_leaf;
};

std::string NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a regular file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  if (S_ISLNK(mode)) return "a symbolic link that appeared while it was opened";
  return "not a regular file";
}

// A name for a new file beside the one it will replace, short enough for any
// folder whatever the other name's length.
std::string TemporaryName() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device()();
  char name[64];
  snprintf(name, sizeof name, ".qvondem-host-%ld-%08x-%u.tmp", long(getpid()), seed, counter++);
  return name;
}

// Makes a new file in `folder` that no one else has had (O_EXCL).
int CreateTemporary(int folder, std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = TemporaryName();
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// What is at the name now: false with the reason when it is there and is no
// regular file this process may write. `exists` and `info` say what was found.
bool WritableOrMissing(const Place& place, bool& exists, struct stat& info, std::string& reason) {
  exists = fstatat(place.Folder(), place.Leaf(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    if (errno == ENOENT) return true;
    reason = strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = NotRegular(info.st_mode);
    return false;
  }
  if (faccessat(place.Folder(), place.Leaf(), W_OK, AT_EACCESS) != 0) {
    reason = strerror(errno);
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Made new in the held folder and renamed over the name; the descriptor of
// the new file, or -1 with the reason. With `text`, that is written and the
// file closed first (the descriptor returned is then 0 on success).
int ReplaceAt(const Place& place, const std::string* text, std::string& reason) {
  bool exists = false;
  struct stat old;
  if (!WritableOrMissing(place, exists, old, reason)) return -1;
  std::string temporary;
  // A new file gets what fopen would give it (0666 less the umask).
  int fd = CreateTemporary(place.Folder(), temporary, 0666);
  if (fd < 0) {
    reason = strerror(errno);
    return -1;
  }
  auto fail = [&](int error) {
    if (fd >= 0) close(fd);
    unlinkat(place.Folder(), temporary.c_str(), 0);
    reason = strerror(error);
    return -1;
  };
  // The results keep the permissions of the file they replace (a 0600 file stays 0600).
  if (exists && fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);
  if (text != nullptr) {
    if (!WriteAll(fd, *text) || fsync(fd) != 0) return fail(errno);
    const int closing = close(fd);
    fd = -1;
    if (closing != 0) return fail(errno);
  }
  if (renameat(place.Folder(), temporary.c_str(), place.Folder(), place.Leaf()) != 0) return fail(errno);
  return text != nullptr ? 0 : fd;
}

// Opens the leaf with `flags` (O_NOFOLLOW, O_NONBLOCK so a FIFO cannot hold
// the open) and keeps it only when it is a regular file.
int OpenRegular(const Place& place, int flags, std::string& reason, struct stat& info) {
  int fd = openat(place.Folder(), place.Leaf(), flags | kOpenFlags, 0666);  // as fopen, less the umask
  if (fd < 0) {
    reason = errno == ELOOP ? NotRegular(S_IFLNK) : strerror(errno);
    return -1;
  }
  if (fstat(fd, &info) != 0) {
    reason = strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = NotRegular(info.st_mode);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FILE* Stream(int fd, const char* mode, std::string& reason) {
  if (fd < 0) return nullptr;  // the reason is given
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    reason = strerror(errno);
    close(fd);
  }
  return file;
}

// Standard input (0) or output (1) as a stream of its own, closed apart from it.
FILE* StandardStreamCopy(int which, const char* mode, std::string& reason) {
  const int fd = fcntl(which, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    reason = strerror(errno);
    return nullptr;
  }
  return Stream(fd, mode, reason);
}

}  // namespace

bool CheckOutputFile(const std::string& path, OutputUse use, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return true;
  Place place;
  if (!place.Locate(path, reason)) return false;
  bool exists = false;
  struct stat info;
  if (!WritableOrMissing(place, exists, info, reason)) return false;
  // A replaced file needs a new file in its folder; a missing one too.
  if (use == OutputUse::InPlace && exists) return true;
  std::string temporary;
  int fd = CreateTemporary(place.Folder(), temporary, 0600);
  if (fd < 0) {
    reason = strerror(errno);
    return false;
  }
  close(fd);
  unlinkat(place.Folder(), temporary.c_str(), 0);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& text, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      reason = strerror(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }
  Place place;
  if (!place.Locate(path, reason)) return false;
  return ReplaceAt(place, &text, reason) == 0;
}

FILE* CreateReplacingFile(const std::string& path, std::string& reason) {
  Place place;
  if (!place.Locate(path, reason)) return nullptr;
  return Stream(ReplaceAt(place, nullptr, reason), "wb", reason);
}

FILE* OpenAppendFile(const std::string& path, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return StandardStreamCopy(1, "ab", reason);
  Place place;
  if (!place.Locate(path, reason)) return nullptr;
  struct stat info;
  return Stream(OpenRegular(place, O_WRONLY | O_APPEND | O_CREAT, reason, info), "ab", reason);
}

FILE* OpenInputFile(const std::string& path, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return StandardStreamCopy(0, "rb", reason);
  Place place;
  if (!place.Locate(path, reason)) return nullptr;
  struct stat info;
  int fd = OpenRegular(place, O_RDONLY, reason, info);
  if (fd >= 0 && !qvwin32::TrustedWhenRoot(info, reason)) {
    close(fd);
    return nullptr;
  }
  return Stream(fd, "rb", reason);
}

bool CheckSignatureDatabase(const std::string& path, std::string& reason) {
  Place place;
  if (!place.Locate(path, reason)) return false;
  struct stat info;
  if (fstatat(place.Folder(), place.Leaf(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    reason = strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    int fd = OpenRegular(place, O_RDONLY, reason, info);
    if (fd < 0) return false;
    close(fd);
    return qvwin32::TrustedWhenRoot(info, reason);
  }
  int fd = openat(place.Folder(), place.Leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &info) != 0) {
    reason = strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  if (!qvwin32::TrustedWhenRoot(info, reason)) {
    close(fd);
    return false;
  }
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    reason = strerror(errno);
    close(fd);
    return false;
  }
  bool good = true;
  while (struct dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // What the engine would read: links in the folder are followed.
    struct stat file;
    if (fstatat(dirfd(folder), name.c_str(), &file, 0) != 0) continue;
    if (S_ISDIR(file.st_mode)) continue;
    std::string why;
    if (S_ISREG(file.st_mode) && qvwin32::TrustedWhenRoot(file, why)) continue;
    reason = "its file " + name + " is " + (S_ISREG(file.st_mode) ? why : NotRegular(file.st_mode));
    good = false;
    break;
  }
  closedir(folder);
  return good;
}

namespace {

// Who may write a cache: only this user (or root), whatever the run's user.
bool CacheWriters(const struct stat& info, const char* what, std::string& reason) {
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    reason = std::string(what) + " belongs to user " + std::to_string(info.st_uid) +
             (geteuid() == 0 ? ", not to root" : ", not to the running user");
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = std::string(what) + " is writable by other users";
    return false;
  }
  return true;
}

}  // namespace

CacheFileUse CheckCacheFile(const std::string& path, std::string& reason) {
  Place place;
  if (!place.Locate(path, reason)) return CacheFileUse::Refused;
  struct stat info;
  // Missing: made here; another run that makes it at the same moment wins,
  // and its file is looked at as any other.
  for (int attempt = 0;; ++attempt) {
    if (fstatat(place.Folder(), place.Leaf(), &info, AT_SYMLINK_NOFOLLOW) == 0) break;
    if (errno != ENOENT) {
      reason = strerror(errno);
      return CacheFileUse::Refused;
    }
    const int fd = openat(place.Folder(), place.Leaf(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd < 0 && errno == EEXIST && attempt < 3) continue;
    if (fd < 0 || fstat(fd, &info) != 0) {
      reason = strerror(errno);
      if (fd >= 0) close(fd);
      return CacheFileUse::Refused;
    }
    close(fd);
    break;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = NotRegular(info.st_mode);
    return CacheFileUse::Refused;
  }
  if (!CacheWriters(info, "it", reason)) return CacheFileUse::Untrusted;
  struct stat folder;
  if (fstat(place.Folder(), &folder) != 0) {
    reason = strerror(errno);
    return CacheFileUse::Refused;
  }
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0) {
    reason = "its folder is writable by other users (and not sticky)";
    return CacheFileUse::Untrusted;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string name = std::string(place.Leaf()) + suffix;
    struct stat companion;
    if (fstatat(place.Folder(), name.c_str(), &companion, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string what = std::string("its ") + suffix + " file";
    if (!S_ISREG(companion.st_mode)) {
      reason = what + " is " + NotRegular(companion.st_mode);
      return CacheFileUse::Untrusted;
    }
    if (!CacheWriters(companion, what.c_str(), reason)) return CacheFileUse::Untrusted;
  }
  return CacheFileUse::Usable;
}
