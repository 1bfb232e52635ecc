// Delete and quarantine relative to folder descriptors: the folder the walk
// held the file in (still in its place below the root), or one reached by
// openat with O_NOFOLLOW from the scan's base folder; the file is compared by
// fstatat without following, and unlinkat / renameat act on the name in that
// same folder.
#include "scanner/ObjectActions.h"

#include "scanner/FolderWalk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

namespace {

// The number of other names a quarantined file may take (name.1 ... name.N).
const unsigned kMaxQuarantineNames = 10000;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }
  void Release() { m_fd = -1; }

 private:
  int m_fd;
};

ActionResult Failure(int err, const std::string& what) {
  ActionResult result;
  result.error = err;
  result.reason = what + ": " + strerror(err);
  return result;
}

ActionResult Refusal() {
  ActionResult result;
  result.error = ESTALE;
  result.reason = kNotTheScannedFile;
  return result;
}

const char kFolderReplaced[] = "a folder on the way to the file is now a link or not a folder";

// Opens the folder that holds the file: the base as named, then each name
// below it as a folder that is not a link. -1 with errno set on failure;
// `replaced` tells that a name below the base is no longer a folder.
int OpenHoldingFolder(const ScannedFile& file, bool& replaced) {
  replaced = false;
  if (file.holder) {
    if (!file.holder->StillInPlace()) {
      replaced = true;
      errno = ESTALE;
      return -1;
    }
    return fcntl(file.holder->Descriptor(), F_DUPFD_CLOEXEC, 0);
  }
  int fd = open(file.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i + 1 < file.inside.size(); ++i) {
    int next = openat(fd, file.inside[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    replaced = next < 0 && (err == ELOOP || err == ENOTDIR);
    errno = err;
    fd = next;
  }
  return fd;
}

ActionResult FolderFailure(bool replaced, const char* what) {
  if (!replaced) return Failure(errno, what);
  ActionResult result;
  result.error = errno;
  result.reason = kFolderReplaced;
  return result;
}

bool Matches(const struct stat& st, const FileIdentity& identity) {
  return identity.known && S_ISREG(st.st_mode) && uint64_t(st.st_dev) == identity.volume &&
         uint64_t(st.st_ino) == identity.file;
}

// 0 when `name` in `folder` is the scanned file (not following a link),
// ESTALE when it is another file, the errno when it cannot be examined.
int Check(int folder, const char* name, const FileIdentity& identity) {
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return Matches(st, identity) ? 0 : ESTALE;
}

// Still there under its name (the action did not take it away)?
bool StillThere(int folder, const char* name, const FileIdentity& identity) {
  return Check(folder, name, identity) == 0;
}

// Moves `name` from `from` to `to` without replacing anything: renameat2 with
// RENAME_NOREPLACE, or a hard link and an unlink where that flag is unknown.
int MoveNoReplace(int from, const char* name, int to, const char* target) {
#ifdef RENAME_NOREPLACE
  if (renameat2(from, name, to, target, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (linkat(from, name, to, target, 0) != 0) return errno;
  if (unlinkat(from, name, 0) != 0) {
    const int err = errno;
    unlinkat(to, target, 0);
    return err;
  }
  return 0;
}

// A copy to the quarantine folder (another file system), then the original
// removed. The copy is made from a descriptor checked to be the scanned file.
int CopyThenRemove(int from, const char* name, const FileIdentity& identity, int to,
                   const char* target) {
  Descriptor source(openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.Get() < 0) return errno;
  struct stat st;
  if (fstat(source.Get(), &st) != 0) return errno;
  if (!Matches(st, identity)) return ESTALE;
  Descriptor copy(openat(to, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.Get() < 0) return errno;
  int err = 0;
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(source.Get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(copy.Get(), block + put, size_t(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        err = errno;
        break;
      }
      put += wrote;
    }
    if (err != 0) break;
  }
  if (err == 0 && fsync(copy.Get()) != 0) err = errno;
  // The copy's name in the quarantine folder is made durable too before the
  // original goes: a crash between the two must not lose both.
  if (err == 0 && fsync(to) != 0) err = errno;
  copy.Reset(-1);
  if (g_quarantineStepHook) g_quarantineStepHook("copied");
  if (err == 0) err = Check(from, name, identity);
  if (err == 0 && unlinkat(from, name, 0) != 0) err = errno;
  if (err != 0) unlinkat(to, target, 0);
  return err;
}

// Writes everything `source` holds, from its start whatever its offset, to
// `copy`; 0 or the errno.
int CopyContent(int source, int copy) {
  char block[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t got = pread(source, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    at += got;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(copy, block + put, size_t(got - put));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return errno;
      put += wrote;
    }
  }
}

}  // namespace

ScannedFile PlaceOfWalkedFile(const fs::path&, const WalkEntry& entry) {
  ScannedFile place;
  place.holder = entry.holder;
  place.name = entry.name;
  return place;
}

FileIdentity IdentifyOpenFile(FILE* file) {
  return file == nullptr ? FileIdentity() : IdentifyOpenDescriptor(fileno(file));
}

FileIdentity IdentifyOpenDescriptor(int fd) {
  FileIdentity identity;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return identity;
  identity.known = true;
  identity.volume = uint64_t(st.st_dev);
  identity.file = uint64_t(st.st_ino);
  return identity;
}

ActionResult ThroughLinkRefusal() {
  ActionResult result;
  result.error = EPERM;
  result.reason = kReachedThroughLink;
  return result;
}

ActionResult DeleteScannedFile(const ScannedFile& file) {
  if (file.throughLink) return ThroughLinkRefusal();
  if (!file.holder && file.inside.empty()) return Failure(EINVAL, "cannot delete");
  bool replaced = false;
  Descriptor folder(OpenHoldingFolder(file, replaced));
  if (folder.Get() < 0) return FolderFailure(replaced, "cannot delete");
  const char* name = file.holder ? file.name.c_str() : file.inside.back().c_str();
  const int check = Check(folder.Get(), name, file.identity);
  if (check == ESTALE) return Refusal();
  if (check != 0) return Failure(check, "cannot delete");
  if (unlinkat(folder.Get(), name, 0) != 0) return Failure(errno, "cannot delete");
  if (StillThere(folder.Get(), name, file.identity)) return Failure(EEXIST, "cannot delete");
  ActionResult result;
  result.done = true;
  return result;
}

ActionResult QuarantineScannedFile(const ScannedFile& file, const fs::path& quarantine) {
  if (file.throughLink) return ThroughLinkRefusal();
  if (!file.holder && file.inside.empty()) return Failure(EINVAL, "cannot quarantine");
  if (quarantine.empty()) {
    ActionResult result;
    result.reason = "no quarantine folder";
    return result;
  }
  bool replaced = false;
  Descriptor folder(OpenHoldingFolder(file, replaced));
  if (folder.Get() < 0) return FolderFailure(replaced, "cannot quarantine");
  const std::string name = file.holder ? file.name.native() : file.inside.back().native();
  const int check = Check(folder.Get(), name.c_str(), file.identity);
  if (check == ESTALE) return Refusal();
  if (check != 0) return Failure(check, "cannot quarantine");
  if (g_quarantineStepHook) g_quarantineStepHook("checked");

  // Opened and checked anew for each file, on the descriptor the move goes to.
  std::string refused;
  bool uncreated = false;
  const std::shared_ptr<HeldFolder> held = OpenQuarantineFolder(quarantine, refused, uncreated);
  if (!held) {
    ActionResult result;
    result.error = EPERM;
    result.reason = (uncreated ? "cannot create quarantine folder: " : "cannot use the quarantine folder: ") +
                    refused;
    return result;
  }
  Descriptor target(fcntl(held->Descriptor(), F_DUPFD_CLOEXEC, 0));
  if (target.Get() < 0) return Failure(errno, "cannot use the quarantine folder");

  // The file's own name when it is free, else name.1, name.2, ... A move to
  // another file system becomes a copy and a removal.
  int err = EEXIST;
  bool copied = false;
  std::string taken;
  for (unsigned n = 0; n <= kMaxQuarantineNames && err == EEXIST; ++n) {
    taken = n == 0 ? name : name + "." + std::to_string(n);
    if (!copied) err = MoveNoReplace(folder.Get(), name.c_str(), target.Get(), taken.c_str());
    if (err == EXDEV) copied = true;
    if (copied) {
      err = CopyThenRemove(folder.Get(), name.c_str(), file.identity, target.Get(), taken.c_str());
    }
  }
  if (err == ESTALE) return Refusal();
  if (err != 0) return Failure(err, "cannot move");
  // The name may have been given to another file between the check and the
  // move: then that file goes back and the action is refused. (A copy was
  // made from a descriptor already checked.)
  if (!copied && Check(target.Get(), taken.c_str(), file.identity) != 0) {
    MoveNoReplace(target.Get(), taken.c_str(), folder.Get(), name.c_str());
    return Refusal();
  }
  if (StillThere(folder.Get(), name.c_str(), file.identity)) return Failure(EEXIST, "cannot move");
  ActionResult result;
  result.done = true;
  result.movedTo = quarantine / fs::path(taken);
  return result;
}

ActionResult CopyScannedFile(const ScannedFile& file, const fs::path& folder) {
  if (file.read == nullptr) return Failure(EBADF, "cannot copy");
  if (folder.empty()) {
    ActionResult result;
    result.reason = "no folder to copy into";
    return result;
  }
  const int source = fileno(file.read.get());
  struct stat st;
  if (fstat(source, &st) != 0) return Failure(errno, "cannot copy");
  if (!Matches(st, file.identity)) return Refusal();
  std::string refused;
  bool uncreated = false;
  const std::shared_ptr<HeldFolder> held = OpenQuarantineFolder(folder, refused, uncreated);
  if (!held) {
    ActionResult result;
    result.error = EPERM;
    result.reason = (uncreated ? "cannot create the folder to copy into: " : "cannot use the folder to copy into: ") +
                    refused;
    return result;
  }
  const std::string name = file.holder || file.inside.empty() ? file.name.filename().native()
                                                              : file.inside.back().native();
  if (name.empty()) return Failure(EINVAL, "cannot copy");
  Descriptor copy;
  std::string taken;
  for (unsigned n = 0; n <= kMaxQuarantineNames && copy.Get() < 0; ++n) {
    taken = n == 0 ? name : name + "." + std::to_string(n);
    copy.Reset(openat(held->Descriptor(), taken.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    if (copy.Get() < 0 && errno != EEXIST) return Failure(errno, "cannot copy");
  }
  if (copy.Get() < 0) return Failure(EEXIST, "cannot copy");
  int err = CopyContent(source, copy.Get());
  if (err == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(copy.Get(), times);  // the time is a courtesy: a failure keeps the copy
  }
  if (err == 0 && fsync(copy.Get()) != 0) err = errno;
  const int written = copy.Get();
  copy.Release();
  if (close(written) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlinkat(held->Descriptor(), taken.c_str(), 0);
    return Failure(err, "cannot copy");
  }
  ActionResult result;
  result.done = true;
  result.movedTo = folder / fs::path(taken);
  return result;
}
