// A streaming walk over one scan root. It holds one open folder (HeldFolder.h)
// per level, never a list of paths, so its memory follows the depth of the
// tree and not its size. The root is resolved once, when the walk begins (a
// root that is itself a link is followed, as it was named); every folder below
// is opened from the one holding it, and symbolic links inside the tree are
// reported and not followed unless the rules say so (then each is opened once,
// through the link, and held like any other). Each file is handed out with the folder that
// holds it, so that the scan opens and acts on it from there.
//
// The walk applies the scan's filters (WalkRules): what an exclude or include
// expression leaves out is not handed out at all, or handed out as Excluded
// when the rules ask for it to be named; a file over the size limit,
// a folder on another file system and a system folder are handed out as
// Skipped, with the reason, so that the scan reports them.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "scanner/HeldFolder.h"
#include "scanner/PathFilter.h"

struct ScanSettings;

struct WalkEntry {
  enum Kind {
    File,         // a regular file (or an entry whose type could not be read)
    Link,         // a symbolic link: not followed
    Other,        // a device, pipe, socket...: not opened
    FolderError,  // a folder that could not be listed
    Missing,      // the root does not exist or cannot be examined
    Unsupported,  // the root is a FIFO, a device or a socket: `reason` says which
    Skipped,      // left out by a rule: `reason` says which; `folder` tells its kind
    Excluded,     // left out by an expression (WalkRules::nameExcluded): `reason`, `folder` as Skipped
  };
  Kind kind = File;
  std::filesystem::path path;
  std::error_code error;  // FolderError and Missing
  std::string reason;     // Skipped, UTF-8; FolderError: set when the folder was replaced
  bool folder = false;    // Skipped: a folder, not a file
  // File: the folder that holds it, its name there and what the listing
  // said it is (an unknown identity when the listing could not say).
  // `path` is empty when the walk leaves file paths to its caller
  // (FolderWalk::LeaveFilePathsOut): it is then FullPath().
  std::shared_ptr<HeldFolder> holder;
  std::filesystem::path name;
  FileIdentity listed;
  // File: `name` is a link in `holder` that the scan follows (opened through
  // it once); `listed` is what it led to when the walk looked.
  bool linkToFile = false;
  // File: reached through a link the walk followed (`linkToFile`, or a
  // folder above it): an action may copy it, never delete or move it.
  bool throughLink = false;

  // The path of the entry, built from its folder and name when the walk left
  // it out.
  std::filesystem::path FullPath() const {
    if (!path.empty() || !holder) return path;
    return holder->Path() / name;
  }
};

// The reason of a folder listed by the walk and replaced before it was opened.
extern const char kFolderChangedWhileScanned[];

struct WalkRules {
  bool recurse = true;
  std::filesystem::path exclude;  // a folder never entered (the quarantine folder); empty for none
  // Searched in the path's UTF-8 text (PathFilter.h).
  std::vector<std::shared_ptr<const PathFilter>> excludes;        // files left out
  std::vector<std::shared_ptr<const PathFilter>> excludeFolders;  // folders not entered
  // When not empty: only the folders one of them finds are listed (a root's
  // own too, as clamscan's --include-dir); the others are left out unreported.
  std::vector<std::shared_ptr<const PathFilter>> includeFolders;
  std::vector<std::shared_ptr<const PathFilter>> includes;        // when not empty: only the files one finds
  uint64_t maxFileSize = 0;                // 0: no limit
  bool oneFileSystem = false;              // stay on the root's file system
  bool skipSystemFolders = false;          // SystemFolders() entered only when a root
  // Folder levels listed, the root's the first (as clamscan's
  // --max-dir-recursion): deeper folders are left out unreported; 0 lists
  // not even the root. The default: no limit.
  uint64_t maxFolderLevels = UINT64_MAX;
  // Hand out what an expression leaves out as Excluded instead of leaving it
  // out unreported.
  bool nameExcluded = false;
  // Symbolic links: a root that is one is followed (each kind as set); one
  // inside the tree is handed out as Link unless followed here. A followed
  // link to a folder that the walk is already in is not entered (Skipped).
  bool rootFolderLinks = true;
  bool rootFileLinks = true;
  bool folderLinks = false;
  bool fileLinks = false;
};

// The rules of scan settings: false, with the expression and the reason in
// `error`, when an expression does not compile.
bool MakeWalkRules(const ScanSettings& settings, WalkRules& rules, std::string& error);

class FolderWalk {
 public:
  // `exclude`: a folder that is never entered (the quarantine folder); empty for none.
  FolderWalk(const std::filesystem::path& root, bool recurse,
             const std::filesystem::path& exclude = std::filesystem::path());
  FolderWalk(const std::filesystem::path& root, const WalkRules& rules);
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // The next entry; false when the walk is over.
  bool Next(WalkEntry& entry);

  // Asked between the entries the walk leaves out unreported (there may be
  // any number of them before the next one it hands out): false ends the
  // walk, as a stop or a time-out of the scan does.
  void SetGoOn(std::function<bool()> goOn) { m_goOn = std::move(goOn); }

  // Files that no expression has to see are handed out without their path
  // (WalkEntry::FullPath builds it): a walk that feeds other threads then
  // leaves that work, and its memory, to the thread that uses it.
  void LeaveFilePathsOut(bool leave) { m_leaveFilePaths = leave; }

 private:
  // Opens the sub-folder `name` of the current level and goes into it; on
  // failure reports it in `entry` and returns true.
  // `expected`: the folder the listing (or, for a followed link, its end)
  // showed.
  bool Enter(const FolderEntry& name, const FileIdentity& expected, bool throughLink, WalkEntry& entry);
  // A folder met in the walk (through a followed link when `throughLink`):
  // true with `entry` filled when there is something to hand out.
  bool Folder(const FolderEntry& child, const std::filesystem::path& path, const FileIdentity& identity,
              bool throughLink, WalkEntry& entry);
  // A link inside the tree that the rules may follow: true with `entry`
  // filled, false to report it as a link; `skip` when it is left out.
  bool FollowLink(const FolderEntry& child, const std::filesystem::path& path, WalkEntry& entry, bool& skip);
  // Left out by an expression: true when the entry is handed out as Excluded
  // (`entry` filled), false when it is left out unreported.
  bool NameExcluded(const std::filesystem::path& path, bool folder, const char* reason, WalkEntry& entry) const;
  bool EnterRoot(WalkEntry& entry);
  bool Excluded(const std::filesystem::path& folder, const FileIdentity& identity) const;
  // Why a folder met in the walk is not entered: false to enter it, true with
  // `entry` filled (Skipped) or `silent` set when it is left out unreported.
  bool KeepOut(const std::filesystem::path& folder, const FileIdentity& identity, WalkEntry& entry,
               bool& silent) const;
  // An entry that is not a folder and that an exclude or include expression
  // leaves out: the reason, or null.
  const char* NameLeftOut(const std::filesystem::path& path) const;
  // A file over the size limit: true with `entry` filled (Skipped).
  bool TooLarge(const std::filesystem::path& path, uint64_t size, bool sizeKnown,
                WalkEntry& entry) const;

  std::filesystem::path m_root;
  WalkRules m_rules;
  std::filesystem::path m_exclude;  // canonical form, empty for none
  FileIdentity m_excludeIdentity;   // when it exists as the walk begins
  bool m_haveRootFileSystem = false;
  uint64_t m_rootFileSystem = 0;
  bool m_started = false;
  bool m_leaveFilePaths = false;
  std::vector<std::shared_ptr<HeldFolder>> m_stack;
  std::function<bool()> m_goOn;
};
