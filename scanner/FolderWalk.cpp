#include "scanner/FolderWalk.h"

#include "scanner/FileSystems.h"
#include "protocol/ScanSettings.h"

namespace fs = std::filesystem;

namespace {

bool Compile(const std::vector<std::string>& texts, std::vector<std::shared_ptr<const PathFilter>>& out,
             std::string& error) {
  for (const std::string& text : texts) {
    std::string why;
    std::unique_ptr<PathFilter> filter = PathFilter::Make(text, why);
    if (!filter) {
      error = text + ": " + why;
      return false;
    }
    out.push_back(std::move(filter));
  }
  return true;
}

// True when one of the expressions finds a match in the path's text.
bool AnyFinds(const std::vector<std::shared_ptr<const PathFilter>>& expressions, const fs::path& path) {
  if (expressions.empty()) return false;
  const std::string text = path.u8string();
  for (const std::shared_ptr<const PathFilter>& expression : expressions) {
    if (expression->Finds(text)) return true;
  }
  return false;
}

bool IsSystemFolder(const fs::path& folder) {
  const std::vector<fs::path>& system = SystemFolders();
  if (system.empty()) return false;
  // Cheap test on the name first: only a folder named like one is resolved.
  bool candidate = false;
  for (const fs::path& s : system) candidate = candidate || folder.filename() == s.filename();
  if (!candidate) return false;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  for (const fs::path& s : system) {
    if (canonical == s) return true;
  }
  return false;
}

}  // namespace

const char kFolderChangedWhileScanned[] = "changed while it was scanned";

namespace {

const char kExcludedFile[] = "left out by an exclude expression";
const char kNotIncludedFile[] = "left out: no include expression finds it";
const char kExcludedFolder[] = "left out by an exclude-folder expression";
const char kNotIncludedFolder[] = "left out: no include-folder expression finds it";

}  // namespace

bool MakeWalkRules(const ScanSettings& settings, WalkRules& rules, std::string& error) {
  WalkRules made;
  made.recurse = (settings.flags & SCAN_FLAG_RECURSE) != 0;
  if (!settings.quarantineDir.empty()) made.exclude = fs::u8path(settings.quarantineDir);
  if (!Compile(settings.excludes, made.excludes, error) ||
      !Compile(settings.excludeFolders, made.excludeFolders, error) ||
      !Compile(settings.includeFolders, made.includeFolders, error) ||
      !Compile(settings.includes, made.includes, error)) {
    return false;
  }
  // With the limit alert asked of libclamav, a file over the size limit is a
  // finding of the engine's (Heuristics.Limits.Exceeded.MaxFileSize), so the
  // walk hands it on: the engine has the same limit and reads nothing of it.
  const bool engineAlertsLimits = settings.engine != SCAN_ENGINE_BUILT_IN &&
                                  (settings.engineFlags & SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX) != 0;
  made.maxFileSize = engineAlertsLimits ? 0 : settings.maxFileSize;
  made.oneFileSystem = (settings.walkFlags & SCAN_WALK_ONE_FILE_SYSTEM) != 0;
  made.skipSystemFolders = (settings.walkFlags & SCAN_WALK_SKIP_SYSTEM_FOLDERS) != 0;
  made.nameExcluded = (settings.walkFlags & SCAN_WALK_NAME_EXCLUDED) != 0;
  made.rootFolderLinks = (settings.walkFlags & SCAN_WALK_ROOT_FOLDER_LINK_NOT_FOLLOWED) == 0;
  made.rootFileLinks = (settings.walkFlags & SCAN_WALK_ROOT_FILE_LINK_NOT_FOLLOWED) == 0;
  made.folderLinks = (settings.walkFlags & SCAN_WALK_FOLLOW_FOLDER_LINKS) != 0;
  made.fileLinks = (settings.walkFlags & SCAN_WALK_FOLLOW_FILE_LINKS) != 0;
  const auto levels = settings.engineLimits.find(SCAN_LIMIT_MAX_DIR_RECURSION);
  if (levels != settings.engineLimits.end()) made.maxFolderLevels = levels->second;
  rules = std::move(made);
  return true;
}

FolderWalk::FolderWalk(const fs::path& root, bool recurse, const fs::path& exclude)
    : FolderWalk(root, [&] {
        WalkRules rules;
        rules.recurse = recurse;
        rules.exclude = exclude;
        return rules;
      }()) {}

FolderWalk::FolderWalk(const fs::path& root, const WalkRules& rules) : m_root(root), m_rules(rules) {
  if (!m_rules.exclude.empty()) {
    std::error_code ec;
    m_exclude = fs::weakly_canonical(m_rules.exclude, ec);
    if (ec) m_exclude = m_rules.exclude.lexically_normal();
    m_excludeIdentity = IdentityOfPath(m_rules.exclude);
  }
}

bool FolderWalk::Excluded(const fs::path& folder, const FileIdentity& identity) const {
  if (m_exclude.empty()) return false;
  if (identity.known && m_excludeIdentity.known) return SameFile(identity, m_excludeIdentity);
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  return !ec && canonical == m_exclude;
}

bool FolderWalk::KeepOut(const fs::path& folder, const FileIdentity& identity, WalkEntry& entry,
                         bool& silent) const {
  silent = false;
  if (!m_rules.recurse || Excluded(folder, identity)) {
    silent = true;
    return true;
  }
  const char* filtered = AnyFinds(m_rules.excludeFolders, folder) ? kExcludedFolder
                         : !m_rules.includeFolders.empty() && !AnyFinds(m_rules.includeFolders, folder)
                             ? kNotIncludedFolder
                             : nullptr;
  if (filtered != nullptr) {
    silent = !NameExcluded(folder, true, filtered, entry);
    return true;
  }
  entry.kind = WalkEntry::Skipped;
  entry.path = folder;
  entry.folder = true;
  if (m_rules.skipSystemFolders && IsSystemFolder(folder)) {
    entry.reason = "system folder, scanned only when named";
    return true;
  }
  if (m_rules.oneFileSystem && m_haveRootFileSystem) {
    uint64_t id = 0;
    // A folder whose file system cannot be read is entered: listing it will
    // report what is wrong.
    const bool known = identity.known ? (id = identity.volume, true) : FileSystemOf(folder, id);
    if (known && id != m_rootFileSystem) {
      entry.reason = "on another file system";
      return true;
    }
  }
  entry = WalkEntry();
  return false;
}

const char* FolderWalk::NameLeftOut(const fs::path& path) const {
  if (AnyFinds(m_rules.excludes, path)) return kExcludedFile;
  if (!m_rules.includes.empty() && !AnyFinds(m_rules.includes, path)) return kNotIncludedFile;
  return nullptr;
}

bool FolderWalk::NameExcluded(const fs::path& path, bool folder, const char* reason, WalkEntry& entry) const {
  if (!m_rules.nameExcluded) return false;
  entry = WalkEntry();
  entry.kind = WalkEntry::Excluded;
  entry.path = path;
  entry.folder = folder;
  entry.reason = reason;
  return true;
}

bool FolderWalk::TooLarge(const fs::path& path, uint64_t size, bool sizeKnown, WalkEntry& entry) const {
  if (m_rules.maxFileSize != 0 && sizeKnown && size > m_rules.maxFileSize) {
    entry.kind = WalkEntry::Skipped;
    entry.path = path;
    entry.reason = "larger than the file size limit (" + std::to_string(m_rules.maxFileSize) + " bytes)";
    return true;
  }
  return false;
}

bool FolderWalk::EnterRoot(WalkEntry& entry) {
  std::error_code ec;
  std::shared_ptr<HeldFolder> root = HeldFolder::OpenRoot(m_root, ec);
  if (!root) {
    entry.kind = WalkEntry::FolderError;
    entry.path = m_root;
    entry.error = ec;
    return true;
  }
  if (m_rules.oneFileSystem) {
    const FileIdentity identity = root->Identity();
    m_rootFileSystem = identity.volume;
    m_haveRootFileSystem = identity.known || FileSystemOf(m_root, m_rootFileSystem);
  }
  m_stack.push_back(std::move(root));
  return false;
}

bool FolderWalk::Enter(const FolderEntry& child, const FileIdentity& expected, bool throughLink,
                       WalkEntry& entry) {
  const std::shared_ptr<HeldFolder>& parent = m_stack.back();
  std::error_code ec;
  std::shared_ptr<HeldFolder> folder = throughLink ? HeldFolder::OpenLinkedChild(parent, child.name, ec)
                                                   : HeldFolder::OpenChild(parent, child.name, ec);
  // A folder whose inode is not the one listed was put in its place since
  // (a mount point shows another file system and is taken as it is; a
  // link's end must be the one examined, device and all).
  const bool changed = folder && expected.known && folder->Identity().known &&
                       (folder->Identity().volume == expected.volume || throughLink) &&
                       !SameFile(folder->Identity(), expected);
  // The name was listed as a folder and is now a link (O_NOFOLLOW) or none.
  const bool replaced = !folder && (ec == std::errc::too_many_symbolic_link_levels ||
                                    ec == std::errc::not_a_directory);
  if (!folder || changed) {
    entry.kind = WalkEntry::FolderError;
    entry.path = parent->Path() / child.name;
    entry.error = changed ? std::make_error_code(std::errc::io_error) : ec;
    if (changed || replaced) entry.reason = kFolderChangedWhileScanned;
    return true;
  }
  m_stack.push_back(std::move(folder));
  return false;
}

bool FolderWalk::Folder(const FolderEntry& child, const fs::path& path, const FileIdentity& identity,
                        bool throughLink, WalkEntry& entry) {
  bool silent = false;
  if (KeepOut(path, identity, entry, silent)) {
    if (!silent) return true;
    entry = WalkEntry();
    return false;
  }
  if (m_stack.size() >= m_rules.maxFolderLevels) {  // below the deepest level listed
    entry = WalkEntry();
    return false;
  }
  if (throughLink) {
    // A link back to a folder the walk is in would walk it again and again.
    for (const std::shared_ptr<HeldFolder>& above : m_stack) {
      if (SameFile(above->Identity(), identity)) {
        entry = WalkEntry();
        entry.kind = WalkEntry::Skipped;
        entry.path = path;
        entry.folder = true;
        entry.reason = "a link to a folder the walk is in (a loop): not followed";
        return true;
      }
    }
  }
  return Enter(child, identity, throughLink, entry);
}

bool FolderWalk::FollowLink(const FolderEntry& child, const fs::path& path, WalkEntry& entry, bool& skip) {
  skip = false;
  if (!m_rules.folderLinks && !m_rules.fileLinks) return false;
  const std::shared_ptr<HeldFolder>& level = m_stack.back();
  FileIdentity target;
  uint64_t size = 0;
  bool folder = false;
  bool regular = false;
  // A link that leads nowhere, or to what is not followed, is a link.
  if (!level->ExamineTarget(child.name, target, size, folder, regular)) return false;
  if (folder && m_rules.folderLinks) {
    if (Folder(child, path, target, true, entry)) return true;
    skip = true;
    return true;
  }
  if (!regular || !m_rules.fileLinks) return false;
  if (const char* why = NameLeftOut(path)) {
    if (NameExcluded(path, false, why, entry)) return true;
    skip = true;
    return true;
  }
  entry.path = path;
  if (TooLarge(path, size, true, entry)) return true;
  entry.kind = WalkEntry::File;
  entry.holder = level;
  entry.name = child.name;
  entry.listed = target;
  entry.linkToFile = true;
  entry.throughLink = true;
  return true;
}

bool FolderWalk::Next(WalkEntry& entry) {
  entry = WalkEntry();
  if (!m_started) {
    m_started = true;
    std::error_code ec;
    fs::file_status status = fs::status(m_root, ec);  // the root is followed when a link
    if (!ec && fs::exists(status) && (!m_rules.rootFolderLinks || !m_rules.rootFileLinks)) {
      std::error_code linkError;
      const bool link = fs::is_symlink(fs::symlink_status(m_root, linkError)) && !linkError;
      if (link && !(fs::is_directory(status) ? m_rules.rootFolderLinks : m_rules.rootFileLinks)) {
        entry.kind = WalkEntry::Link;
        entry.path = m_root;
        return true;
      }
    }
    if (ec || !fs::exists(status)) {
      if (NameLeftOut(m_root)) return false;  // excluded: not reported, even missing
      entry.kind = WalkEntry::Missing;
      entry.path = m_root;
      entry.error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
      return true;
    }
    if (fs::is_directory(status)) {
      if (m_rules.maxFolderLevels == 0) return false;
      if (!m_rules.includeFolders.empty() && !AnyFinds(m_rules.includeFolders, m_root)) {
        return NameExcluded(m_root, true, kNotIncludedFolder, entry);
      }
      if (EnterRoot(entry)) return true;
    } else {
      if (const char* why = NameLeftOut(m_root)) return NameExcluded(m_root, false, why, entry);
      entry.path = m_root;
      if (!fs::is_regular_file(status)) {
        // Named on purpose, yet no file the scan reads: an error, as in
        // clamscan, never a wait on a FIFO or a read of a device.
        entry.kind = WalkEntry::Unsupported;
        entry.reason = fs::is_fifo(status)        ? "not a supported file type: a FIFO"
                       : fs::is_character_file(status) ? "not a supported file type: a character device"
                       : fs::is_block_file(status)     ? "not a supported file type: a block device"
                       : fs::is_socket(status)         ? "not a supported file type: a socket"
                                                       : "not a supported file type";
        return true;
      }
      std::error_code sizeError;
      const uint64_t size = fs::file_size(m_root, sizeError);
      if (TooLarge(m_root, size, !sizeError, entry)) return true;
      entry.kind = WalkEntry::File;
      // What the name gave as the walk began: the file opened later is this one.
      entry.listed = IdentityOfPath(m_root);
      entry.holder = HeldFolder::OpenHolderOf(m_root, entry.name, entry.error);
      return true;
    }
  }

  while (!m_stack.empty()) {
    if (m_goOn && !m_goOn()) return false;
    const std::shared_ptr<HeldFolder>& level = m_stack.back();
    std::error_code ec;
    FolderEntry child;
    if (!level->Next(child, ec)) {
      if (ec) {
        // The folder cannot be listed further: report it and leave it.
        entry.kind = WalkEntry::FolderError;
        entry.path = level->Path();
        entry.error = ec;
        m_stack.pop_back();
        return true;
      }
      m_stack.pop_back();
      continue;
    }
    // The entry's path, built once; a plain file's is left to the caller when
    // it asks so and no expression or limit has to see it.
    const bool fileLike = child.type == FolderEntry::Regular || child.type == FolderEntry::Unknown;
    fs::path path;
    if (!m_leaveFilePaths || !fileLike || !m_rules.excludes.empty() || !m_rules.includes.empty() ||
        m_rules.maxFileSize != 0) {
      path = level->Path() / child.name;
    }
    if (!fileLike) entry.path = path;
    if (child.type == FolderEntry::Folder) {
      FileIdentity identity;
      uint64_t size = 0;
      bool regular = false;
      if (!level->Examine(child.name, identity, size, regular)) identity = FileIdentity();
      if (Folder(child, path, identity, false, entry)) return true;
      continue;
    }
    if (child.type == FolderEntry::Link) {
      bool skip = false;
      if (FollowLink(child, path, entry, skip)) {
        if (!skip) return true;
        entry = WalkEntry();
        continue;
      }
      entry = WalkEntry();
      entry.path = path;
    }
    // Everything else, links and devices too, is left out when an expression
    // says so (named as Excluded when the rules ask for it).
    if (const char* why = NameLeftOut(path)) {
      if (NameExcluded(path, false, why, entry)) return true;
      entry = WalkEntry();
      continue;
    }
    if (child.type == FolderEntry::Link) {
      entry.kind = WalkEntry::Link;
      return true;
    }
    // A regular file, or an entry that vanished before its type was read: the
    // scan will open it and report what it finds.
    if (fileLike) {
      // The size costs a call to the system: it is read only for a limit.
      if (m_rules.maxFileSize != 0 && child.type == FolderEntry::Regular) {
        FileIdentity identity;
        uint64_t size = 0;
        bool regular = false;
        if (level->Examine(child.name, identity, size, regular) && regular &&
            TooLarge(path, size, true, entry)) {
          return true;
        }
      }
      entry.kind = WalkEntry::File;
      entry.path = std::move(path);
      entry.holder = level;
      entry.name = std::move(child.name);
      entry.listed = child.listed;
      entry.throughLink = level->ThroughLink();
      return true;
    }
    entry.kind = WalkEntry::Other;
    return true;
  }
  return false;
}
