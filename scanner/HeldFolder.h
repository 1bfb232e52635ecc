// A folder held open for as long as anything found in it is being scanned or
// acted on. A scan root is resolved once, when its walk begins; every folder
// below it is opened from the folder holding it, one name at a time and never
// through a link, and every file is opened from its own held folder. A later
// rename or exchange of a name above or inside the tree therefore changes
// nothing that is read, reported or acted on.
//
// POSIX: a descriptor per folder (openat with O_NOFOLLOW | O_DIRECTORY, listed
// with fdopendir). Windows: a handle per folder, each below the root opened
// relative to its parent's handle without following a reparse point, listed
// through the handle.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#ifndef _WIN32
struct stat;
#endif

// Which file a handle reaches, comparable across handles and names.
struct FileIdentity {
  bool known = false;
  uint64_t volume = 0;  // st_dev; on Windows the volume serial number
  uint64_t file = 0;    // st_ino; on Windows the 64-bit file index
};

inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.file == b.file;
}

// What `path` names now, links followed; unknown when it cannot be examined.
FileIdentity IdentityOfPath(const std::filesystem::path& path);

// One entry of a folder's listing.
struct FolderEntry {
  enum Type { Regular, Folder, Link, Other, Unknown };
  std::filesystem::path name;  // its name in the folder
  Type type = Unknown;         // as the listing gave it, a link never followed
  FileIdentity listed;         // the file the listing names (volume: the folder's); may be unknown
};

class HeldFolder {
 public:
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder that `path` names, links in the name followed: a scan root.
  static std::shared_ptr<HeldFolder> OpenRoot(const std::filesystem::path& path, std::error_code& ec);
  // The folder that holds the file `path` names (links resolved once), for a
  // root that is a file; `name` receives the file's name in it.
  static std::shared_ptr<HeldFolder> OpenHolderOf(const std::filesystem::path& path,
                                                  std::filesystem::path& name, std::error_code& ec);
  // The sub-folder `name` of `parent`, never through a link: ELOOP or ENOTDIR
  // when the name is no longer a folder.
  static std::shared_ptr<HeldFolder> OpenChild(const std::shared_ptr<HeldFolder>& parent,
                                               const std::filesystem::path& name, std::error_code& ec);
  // The folder the link `name` in `parent` leads to, followed once (a scan
  // asked to follow links to folders); it and everything below it is
  // ThroughLink. Not on Windows (ENOTSUP).
  static std::shared_ptr<HeldFolder> OpenLinkedChild(const std::shared_ptr<HeldFolder>& parent,
                                                     const std::filesystem::path& name, std::error_code& ec);
  friend std::shared_ptr<HeldFolder> OpenQuarantineFolder(const std::filesystem::path& path,
                                                          std::string& reason, bool& uncreated);
  friend bool CheckQuarantineFolder(const std::filesystem::path& path, std::string& reason);

  // The next entry of the listing ("." and ".." left out); false at the end
  // or with `ec` set when the listing fails. Called by one thread only.
  bool Next(FolderEntry& entry, std::error_code& ec);

  // What `name` in this folder is now, a link not followed. False when it
  // cannot be examined.
  bool Examine(const std::filesystem::path& name, FileIdentity& identity, uint64_t& size,
               bool& regular) const;

  // What the link `name` in this folder leads to now, followed. False when
  // it leads nowhere or cannot be examined (always on Windows).
  bool ExamineTarget(const std::filesystem::path& name, FileIdentity& identity, uint64_t& size, bool& folder,
                     bool& regular) const;

  // True when the walk reached this folder through a link it followed.
  bool ThroughLink() const { return m_throughLink; }

  // True while this folder is still where the walk found it: each folder
  // from the root down is still named, in the one above it, as when it was
  // opened, and none has become a link. A root is always in place.
  bool StillInPlace() const;

  // The path the walk reports this folder under (the root as named).
  const std::filesystem::path& Path() const { return m_path; }
  FileIdentity Identity() const { return m_identity; }
#ifndef _WIN32
  // The descriptor for openat and its kin; valid while this object lives.
  int Descriptor() const { return m_fd; }
#else
  // The folder's handle (a HANDLE), for opens relative to it; valid while
  // this object lives.
  void* Handle() const { return m_handle; }
#endif

 private:
  HeldFolder() = default;
#ifndef _WIN32
  // The folder `fd` holds, reported as `path`, its identity taken from fstat
  // (copied to `facts` when given). Null with `ec` set, and `fd` closed, when
  // it cannot be examined.
  static std::shared_ptr<HeldFolder> Hold(int fd, const std::filesystem::path& path, std::error_code& ec,
                                          struct stat* facts = nullptr);
  // The quarantine folder's way (OpenQuarantineFolder); with `make` false
  // nothing is made, and `missing` says that the folder or one above it is
  // not there yet.
  static std::shared_ptr<HeldFolder> OpenQuarantine(const std::filesystem::path& path, bool make,
                                                    std::string& reason, bool& uncreated, bool& missing);
#else
  // The folder `handle` holds, reported as `path`, its identity taken from
  // the handle. Null with `ec` set, and the handle closed, when it cannot be
  // examined or is not a folder; `asItself`: a reparse point is refused too
  // (too_many_symbolic_link_levels), since the handle was opened as itself.
  static std::shared_ptr<HeldFolder> Hold(void* handle, const std::filesystem::path& path, bool asItself,
                                          std::error_code& ec);
#endif

  std::filesystem::path m_path;
  std::filesystem::path m_name;               // in the parent; empty for a root
  std::shared_ptr<const HeldFolder> m_parent;  // null for a root
  FileIdentity m_identity;
  bool m_throughLink = false;  // this folder or one above it was reached through a followed link
#ifndef _WIN32
  int m_fd = -1;
  void* m_listing = nullptr;  // DIR*, made on the first Next
#else
  void* m_handle = nullptr;   // HANDLE of the folder, opened without following a reparse point below the root
  void* m_listing = nullptr;  // the listing's buffer, made on the first Next
#endif
};

// The quarantine folder, held. POSIX: opened one folder at a time from the
// root (or the current folder for a relative path) with O_NOFOLLOW, a link
// on the way followed only under the sticky-folder rule of the tool's named
// files (a link another account planted in a sticky world-writable folder is
// refused; one of this user, of the folder's owner such as root, or in any
// other folder is followed); its folders made when missing (the folder itself
// mode 0700, those above as the system makes them); the folder itself never
// a link, and checked on its descriptor: a folder, owned by the running user,
// that no group or other account may write. Null with the reason ("is a
// symbolic link", "owned by another user", the link rule's words, ...) when
// it is refused; `uncreated` is set when it was missing and could not be
// made. Windows: held as itself by name, a reparse point at its end refused;
// its owner and access list are not checked.
std::shared_ptr<HeldFolder> OpenQuarantineFolder(const std::filesystem::path& path, std::string& reason,
                                                 bool& uncreated);

// The quarantine folder judged as OpenQuarantineFolder judges it, with
// nothing made: false with the reason when it, or a link on its way, is
// refused; true when it is fit, or not there yet or not reachable now (it is
// made, or the failure reported, when a file first goes there). For a
// refusal before anything is scanned.
bool CheckQuarantineFolder(const std::filesystem::path& path, std::string& reason);
