// Folders held by descriptor: a root opened once as named, every folder below
// it by openat from its parent with O_NOFOLLOW | O_DIRECTORY, listed through
// fdopendir of that same descriptor.
#include "scanner/HeldFolder.h"

#include "platform/posix/LinkRule.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Device and inode number together name a file: an inode number alone repeats from one file system
// to the next.
FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.known = true;
  identity.volume = uint64_t(st.st_dev);
  identity.file = uint64_t(st.st_ino);
  return identity;
}

// Reads errno at the moment of the call, so it has to come before close or anything else that may
// overwrite it.
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

// Follows links, so the identity is that of the link's end; when stat fails the caller gets a
// FileIdentity as constructed, not an error.
FileIdentity IdentityOfPath(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FileIdentity();
  return IdentityOf(st);
}

// fdopendir hands the descriptor over to the listing, so exactly one of the two closes runs; doing
// both could close a number that was since given to another file.
HeldFolder::~HeldFolder() {
  if (m_listing != nullptr) {
    closedir(static_cast<DIR*>(m_listing));  // closes m_fd too
  } else if (m_fd >= 0) {
    close(m_fd);
  }
}

// Takes over `fd` in every case: on failure it is closed here, so callers must not close it again.
// The identity comes from fstat on the descriptor itself, so it describes the folder that was
// opened even if the path now leads elsewhere. `facts` is filled only on success.
std::shared_ptr<HeldFolder> HeldFolder::Hold(int fd, const fs::path& path, std::error_code& ec,
                                             struct stat* facts) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ec = LastError();
    close(fd);
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_fd = fd;
  folder->m_path = path;
  folder->m_identity = IdentityOf(st);
  if (facts != nullptr) *facts = st;
  return folder;
}

std::shared_ptr<HeldFolder> HeldFolder::OpenRoot(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // No O_NOFOLLOW here: a root that is itself a link is opened at its end. It gets no m_parent,
  // which is where StillInPlace stops climbing.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  return Hold(fd, path, ec);
}

// Holds the folder a single file really lies in. If in/a.txt is a link to /data/b.txt, the
// descriptor is that of /data and `name` becomes b.txt, while the folder's path stays "in", as the
// caller wrote it. `name` is set only on success.
std::shared_ptr<HeldFolder> HeldFolder::OpenHolderOf(const fs::path& path, fs::path& name,
                                                     std::error_code& ec) {
  ec.clear();
  // The file's real place, resolved once; the file opened from it later is
  // compared with what the walk saw under the name as given.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    ec = LastError();
    return nullptr;
  }
  const fs::path resolved(real);
  free(real);
  // Search permission is enough to open a file in it: O_PATH needs no read.
  const fs::path parent = resolved.has_parent_path() ? resolved.parent_path() : fs::path("/");
  // An O_PATH descriptor serves openat, fstat and fstatat, but fdopendir refuses it, so a folder
  // from here cannot be listed with Next.
  const int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder =
      Hold(fd, path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (folder != nullptr) name = resolved.filename();
  return folder;
}

// Opens one name below `parent` and fails if that name is a link. The child shares ownership of
// its parent, so the whole chain of descriptors up to the root stays open as long as any folder
// below is held; StillInPlace relies on that.
std::shared_ptr<HeldFolder> HeldFolder::OpenChild(const std::shared_ptr<HeldFolder>& parent,
                                                  const fs::path& name, std::error_code& ec) {
  ec.clear();
  const int fd =
      openat(parent->m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder = Hold(fd, parent->m_path / name, ec);
  if (folder != nullptr) {
    folder->m_name = name;
    folder->m_parent = parent;
    // Inherited, so everything below a folder reached through a link stays marked, however deep.
    folder->m_throughLink = parent->m_throughLink;
  }
  return folder;
}

// The same as OpenChild but without O_NOFOLLOW, for a name that may be a link to a folder. The
// mark is set whether or not the name turns out to be a link.
std::shared_ptr<HeldFolder> HeldFolder::OpenLinkedChild(const std::shared_ptr<HeldFolder>& parent,
                                                        const fs::path& name, std::error_code& ec) {
  ec.clear();
  const int fd = openat(parent->m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder = Hold(fd, parent->m_path / name, ec);
  if (folder != nullptr) {
    folder->m_name = name;
    folder->m_parent = parent;
    folder->m_throughLink = true;
  }
  return folder;
}

// Gives one entry per call. False means the end when `ec` is clear and a failure when it is set,
// so callers must look at `ec` after the last entry. The listing is opened on the first call and
// its position is kept in the object: a folder is listed once, not restarted.
bool HeldFolder::Next(FolderEntry& entry, std::error_code& ec) {
  ec.clear();
  if (m_listing == nullptr) {
    // The listing reads through the folder's own descriptor: openat and its
    // kin do not depend on its position, so one descriptor serves both.
    DIR* dir = fdopendir(m_fd);
    if (dir == nullptr) {
      ec = LastError();
      return false;
    }
    m_listing = dir;
  }
  DIR* dir = static_cast<DIR*>(m_listing);
  for (;;) {
    // readdir returns null both at the end and on error and leaves errno alone at the end, so only
    // a zero set beforehand tells the two apart.
    errno = 0;
    const struct dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) ec = LastError();
      return false;
    }
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    entry = FolderEntry();
    entry.name = fs::path(d->d_name);
    entry.listed.known = true;
    // A directory entry carries no device number, so the folder's own is assumed. For a name with
    // another file system mounted on it, this differs from what stat reports.
    entry.listed.volume = m_identity.volume;
    entry.listed.file = uint64_t(d->d_ino);
    switch (d->d_type) {
      case DT_REG: entry.type = FolderEntry::Regular; break;
      case DT_DIR: entry.type = FolderEntry::Folder; break;
      case DT_LNK: entry.type = FolderEntry::Link; break;
      case DT_UNKNOWN: {
        // Some file systems give no type: it is asked of the system.
        struct stat st;
        if (fstatat(m_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          entry.type = FolderEntry::Unknown;  // vanished: the scan reports what it finds
        } else if (S_ISREG(st.st_mode)) {
          entry.type = FolderEntry::Regular;
        } else if (S_ISDIR(st.st_mode)) {
          entry.type = FolderEntry::Folder;
        } else if (S_ISLNK(st.st_mode)) {
          entry.type = FolderEntry::Link;
        } else {
          entry.type = FolderEntry::Other;
        }
        break;
      }
      default: entry.type = FolderEntry::Other; break;
    }
    return true;
  }
}

// Describes the name itself: for a link, the link's own identity and size, with `regular` false.
// The outputs are untouched when it returns false.
bool HeldFolder::Examine(const fs::path& name, FileIdentity& identity, uint64_t& size,
                         bool& regular) const {
  struct stat st;
  if (fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  identity = IdentityOf(st);
  size = uint64_t(st.st_size);
  regular = S_ISREG(st.st_mode);
  return true;
}

// Flags of 0 make fstatat follow a link, so this describes what the name leads to; a dangling link
// gives false.
bool HeldFolder::ExamineTarget(const fs::path& name, FileIdentity& identity, uint64_t& size, bool& folder,
                               bool& regular) const {
  struct stat st;
  if (fstatat(m_fd, name.c_str(), &st, 0) != 0) return false;
  identity = IdentityOf(st);
  size = uint64_t(st.st_size);
  folder = S_ISDIR(st.st_mode);
  regular = S_ISREG(st.st_mode);
  return true;
}

// Climbs from this folder to the root and checks at each step that the parent still has, under the
// same name, a real folder with the identity held. For root/a/b it checks b in a, then a in root;
// the root itself is not compared. A folder moved or swapped after it was opened gives false, and
// so does one whose name is a link, since links are not followed here.
bool HeldFolder::StillInPlace() const {
  for (const HeldFolder* folder = this; folder->m_parent != nullptr; folder = folder->m_parent.get()) {
    struct stat st;
    if (fstatat(folder->m_parent->m_fd, folder->m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || !SameFile(IdentityOf(st), folder->m_identity)) {
      return false;
    }
  }
  return true;
}

// Opens the quarantine folder and, with `make`, creates it. Null always comes with a reason;
// `uncreated` marks a folder that could not be made and `missing` one that is absent when `make`
// is false. `above` is owned here and closed on each way out.
std::shared_ptr<HeldFolder> HeldFolder::OpenQuarantine(const fs::path& path, bool make, std::string& reason,
                                                       bool& uncreated, bool& missing) {
  reason.clear();
  uncreated = false;
  missing = false;
  std::string leaf;
  bool refusedLink = false;
  const int above = qvwin32::OpenParentUnderLinkRule(path.c_str(), make, leaf, &refusedLink);
  if (above < 0) {
    // A folder on the way that cannot be reached or made leaves the
    // quarantine folder missing; a link the rule refuses refuses the folder.
    if (refusedLink) {
      reason = qvwin32::kRefusedLinkReason;
    } else {
      reason = strerror(errno);
      uncreated = make;
      missing = !make;
    }
    return nullptr;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = openat(above, leaf.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    if (!make) {
      missing = true;
      reason = strerror(ENOENT);
      close(above);
      return nullptr;
    }
    // EEXIST is no failure: something else made the name in between. The second openat uses the
    // same flags, so a link put there is still refused, and the owner and mode checks below still
    // apply.
    if (mkdirat(above, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      reason = strerror(errno);
      uncreated = true;
      close(above);
      return nullptr;
    }
    fd = openat(above, leaf.c_str(), flags);
  }
  if (fd < 0) {
    // Saved first, as the fstatat below may overwrite errno. With O_DIRECTORY and O_NOFOLLOW
    // together a link can be reported as ENOTDIR, the same as a plain file, so the name is
    // examined to give the right reason.
    const int err = errno;
    struct stat st;
    if (err == ELOOP ||
        (err == ENOTDIR && fstatat(above, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
      reason = "is a symbolic link";
    } else {
      reason = strerror(err);
    }
    close(above);
    return nullptr;
  }
  close(above);
  std::error_code ec;
  struct stat st;
  std::shared_ptr<HeldFolder> folder = Hold(fd, path, ec, &st);
  if (folder == nullptr) {
    reason = strerror(ec.value());
    return nullptr;
  }
  // Another account that owns the folder, or may write in it, could take
  // what is put there or put something in its place.
  if (st.st_uid != geteuid()) {
    reason = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by group or others";
  }
  // Dropping `folder` here closes its descriptor through the destructor.
  if (!reason.empty()) return nullptr;
  return folder;
}

std::shared_ptr<HeldFolder> OpenQuarantineFolder(const fs::path& path, std::string& reason,
                                                 bool& uncreated) {
  bool missing = false;
  return HeldFolder::OpenQuarantine(path, true, reason, uncreated, missing);
}

// Looks without creating the quarantine folder. A missing folder counts as usable, since
// OpenQuarantineFolder would try to make it; a link, a foreign owner or a mode open to others
// gives false with the reason kept.
bool CheckQuarantineFolder(const fs::path& path, std::string& reason) {
  bool uncreated = false;
  bool missing = false;
  if (HeldFolder::OpenQuarantine(path, false, reason, uncreated, missing) != nullptr || missing) {
    reason.clear();
    return true;
  }
  return false;
}
