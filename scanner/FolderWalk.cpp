#include "scanner/FolderWalk.h"

#include "scanner/FileSystems.h"
#include "protocol/ScanSettings.h"

namespace fs = std::filesystem;

namespace {

bool Compile(const std::vector<std::string>& texts, std::vector<std::regex>& out, std::string& error) {
  for (const std::string& text : texts) {
    try {
      out.emplace_back(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      error = text + ": " + e.what();
      return false;
    }
  }
  return true;
}

// The entry's own type, a link never followed. The listing gives the type of
// most entries, so they cost no call to the system; one it gave none for is
// asked of the system.
fs::file_status OwnStatus(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec)) return fs::file_status(fs::file_type::symlink);
  if (!ec) {
    if (entry.is_directory(ec)) return fs::file_status(fs::file_type::directory);
    if (!ec && entry.is_regular_file(ec)) return fs::file_status(fs::file_type::regular);
    if (!ec) return fs::file_status(fs::file_type::unknown);  // a device, pipe, socket...
  }
  return entry.symlink_status(ec);
}

// True when one of the expressions finds a match in the path's text. An
// expression that gives up on a path (too complex for it) finds nothing there.
bool AnyFinds(const std::vector<std::regex>& expressions, const fs::path& path) {
  if (expressions.empty()) return false;
  const std::string text = path.u8string();
  for (const std::regex& expression : expressions) {
    try {
      if (std::regex_search(text, expression)) return true;
    } catch (const std::regex_error&) {
    }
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

bool MakeWalkRules(const ScanSettings& settings, WalkRules& rules, std::string& error) {
  WalkRules made;
  made.recurse = (settings.flags & SCAN_FLAG_RECURSE) != 0;
  if (!settings.quarantineDir.empty()) made.exclude = fs::u8path(settings.quarantineDir);
  if (!Compile(settings.excludes, made.excludes, error) ||
      !Compile(settings.excludeFolders, made.excludeFolders, error) ||
      !Compile(settings.includes, made.includes, error)) {
    return false;
  }
  made.maxFileSize = settings.maxFileSize;
  made.oneFileSystem = (settings.walkFlags & SCAN_WALK_ONE_FILE_SYSTEM) != 0;
  made.skipSystemFolders = (settings.walkFlags & SCAN_WALK_SKIP_SYSTEM_FOLDERS) != 0;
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
  }
}

bool FolderWalk::Excluded(const fs::path& folder) const {
  if (m_exclude.empty()) return false;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  return !ec && canonical == m_exclude;
}

bool FolderWalk::KeepOut(const fs::path& folder, WalkEntry& entry, bool& silent) const {
  silent = false;
  if (!m_rules.recurse || Excluded(folder) || AnyFinds(m_rules.excludeFolders, folder)) {
    silent = true;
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
    if (FileSystemOf(folder, id) && id != m_rootFileSystem) {
      entry.reason = "on another file system";
      return true;
    }
  }
  entry = WalkEntry();
  return false;
}

bool FolderWalk::NameLeftOut(const fs::path& path) const {
  return AnyFinds(m_rules.excludes, path) ||
         (!m_rules.includes.empty() && !AnyFinds(m_rules.includes, path));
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

// Opens a folder for listing; on failure reports it in `entry` and returns true.
bool FolderWalk::Enter(const fs::path& folder, WalkEntry& entry) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    entry.kind = WalkEntry::FolderError;
    entry.path = folder;
    entry.error = ec;
    return true;
  }
  m_stack.push_back(Level{std::move(it), false});
  return false;
}

bool FolderWalk::Next(WalkEntry& entry) {
  entry = WalkEntry();
  bool silent = false;
  if (!m_started) {
    m_started = true;
    std::error_code ec;
    fs::file_status status = fs::status(m_root, ec);  // the root is followed when a link
    if (ec || !fs::exists(status)) {
      if (NameLeftOut(m_root)) return false;  // excluded: not reported, even missing
      entry.kind = WalkEntry::Missing;
      entry.path = m_root;
      entry.error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
      return true;
    }
    if (fs::is_directory(status)) {
      if (m_rules.oneFileSystem) m_haveRootFileSystem = FileSystemOf(m_root, m_rootFileSystem);
      if (Enter(m_root, entry)) return true;
    } else {
      if (NameLeftOut(m_root)) return false;
      if (fs::is_regular_file(status)) {
        std::error_code sizeError;
        const uint64_t size = fs::file_size(m_root, sizeError);
        if (TooLarge(m_root, size, !sizeError, entry)) return true;
      }
      entry.kind = fs::is_regular_file(status) ? WalkEntry::File : WalkEntry::Other;
      entry.path = m_root;
      return true;
    }
  }

  while (!m_stack.empty()) {
    Level& level = m_stack.back();
    std::error_code ec;
    if (level.advance) {
      level.advance = false;
      fs::path last = level.it->path();
      level.it.increment(ec);
      if (ec) {
        // The folder cannot be listed further: report it and leave it.
        m_stack.pop_back();
        entry.kind = WalkEntry::FolderError;
        entry.path = last.parent_path();
        entry.error = ec;
        return true;
      }
    }
    if (level.it == fs::directory_iterator()) {
      m_stack.pop_back();
      continue;
    }
    level.advance = true;
    fs::path path = level.it->path();
    fs::file_status status = OwnStatus(*level.it);  // never follows a link
    entry.path = path;
    if (fs::is_directory(status)) {
      if (KeepOut(path, entry, silent)) {
        if (silent) {
          entry = WalkEntry();
          continue;
        }
        return true;
      }
      if (Enter(path, entry)) return true;
      continue;
    }
    // Everything else, links and devices too, is left out unreported when an
    // expression says so.
    if (NameLeftOut(path)) {
      entry = WalkEntry();
      continue;
    }
    if (fs::is_symlink(status)) {
      entry.kind = WalkEntry::Link;
      return true;
    }
    // A regular file, or an entry that vanished before its type was read: the
    // scan will open it and report what it finds.
    if (fs::is_regular_file(status) || !fs::exists(status)) {
      // The size costs a call to the system: it is read only for a limit.
      std::error_code sizeError;
      const bool sized = m_rules.maxFileSize != 0 && fs::is_regular_file(status);
      const uint64_t size = sized ? level.it->file_size(sizeError) : 0;
      if (TooLarge(path, size, sized && !sizeError, entry)) return true;
      entry.kind = WalkEntry::File;
      return true;
    }
    entry.kind = WalkEntry::Other;
    return true;
  }
  return false;
}
