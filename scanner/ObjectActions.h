// What the scan task does to a detected file when the host answers "delete"
// or "quarantine". An action touches the file that was read and nothing else:
//
// - The file is reached from the folder the walk held it in
//   (`ScannedFile::holder`, HeldFolder.h), which must still be in its place
//   below the root; or, where folders are held by path (Windows), from a
//   folder named by the scan (`ScannedFile::base`, opened as named) through
//   the names below it (`ScannedFile::inside`), none of which is followed when
//   it has become a reparse point since the walk.
// - Before acting, the file found there is compared with the identity taken
//   from the handle the scan read (device and inode; on Windows volume serial
//   number and file index). Another file is refused.
// - Success is reported only once the file is gone from its place.
// - A copy (the file stays) is made from the very stream the scan read, into
//   a folder held and checked as the quarantine folder is, as a new file
//   (never through a link, never over another file).
// - A file the walk reached through a symbolic link (a link inside the tree
//   that the scan was asked to follow) has no held folder of its own: it is
//   copied, never deleted or moved.
// - A quarantine never overwrites: the file keeps its name when it is free,
//   else takes name.1, name.2, ...; the folder is created 0700 when missing,
//   and a folder another account could reach into is refused
//   (OpenQuarantineFolder, HeldFolder.h).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scanner/HeldFolder.h"

struct WalkEntry;

// The identity of an open file; unknown when it cannot be read.
FileIdentity IdentifyOpenFile(FILE* file);
// The same for a C run-time file descriptor (an engine that reads by descriptor).
FileIdentity IdentifyOpenDescriptor(int fd);

struct ScannedFile {
  std::shared_ptr<HeldFolder> holder;         // the folder the walk held the file in, when set
  std::filesystem::path name;                 // the file's name in `holder`
  std::filesystem::path base;                 // without a holder: a folder, opened as named
  std::vector<std::filesystem::path> inside;  // the names from base to the file (the last)
  FileIdentity identity;                      // of the handle the scan read
  bool stream = false;                        // standard input: no place to act on
  bool throughLink = false;                   // reached through a followed link: copied only
  // The stream the scan read, kept open while its detection is handled for
  // a copy; let go before a delete or a move (Windows deletes no open file).
  std::shared_ptr<FILE> read;
};

// The place of a file the walk handed out, found under scan root `root`.
ScannedFile PlaceOfWalkedFile(const std::filesystem::path& root, const WalkEntry& entry);

// The place of `path` for an action: `root` is the scan root that `path` was
// found under (`path` itself for a root that is a file). A root that is a
// symbolic link is resolved, so that the action reaches its target.
ScannedFile PlaceOfScannedFile(const std::filesystem::path& root,
                               const std::filesystem::path& path);

struct ActionResult {
  bool done = false;
  int error = 0;        // errno-style value when not done (EXDEV, ENOENT, ...)
  std::string reason;   // UTF-8, when not done: what went wrong
  std::filesystem::path movedTo;  // a quarantine: the file's new path
};

ActionResult DeleteScannedFile(const ScannedFile& file);
ActionResult QuarantineScannedFile(const ScannedFile& file, const std::filesystem::path& folder);
// A copy of what `file.read` holds into `folder` (the quarantine folder's
// rules): the file's name, or name.1, name.2, ... when that is taken; mode
// 0600 and the original's modification time. `movedTo` is the copy's path.
ActionResult CopyScannedFile(const ScannedFile& file, const std::filesystem::path& folder);

// The reason text of a delete or move refused for a file reached through a link.
extern const char kReachedThroughLink[];

// The reason text of a refusal because the file at the place is not the one read.
extern const char kNotTheScannedFile[];

// For tests: called by a quarantine at each of its steps, null otherwise:
// "checked" once the file at the place has been compared with the one read,
// "copied" once a copy to another file system has been written, before the
// file at the place is compared again and removed.
extern void (*g_quarantineStepHook)(const char* step);
