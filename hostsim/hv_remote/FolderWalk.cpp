#include "hostsim/hv_remote/FolderWalk.h"

namespace fs = std::filesystem;

FolderWalk::FolderWalk(const fs::path& root, bool recurse, const fs::path& exclude)
    : m_root(root), m_recurse(recurse) {
  if (!exclude.empty()) {
    std::error_code ec;
    m_exclude = fs::weakly_canonical(exclude, ec);
    if (ec) m_exclude = exclude.lexically_normal();
  }
}

bool FolderWalk::Excluded(const fs::path& folder) const {
  if (m_exclude.empty()) return false;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  return !ec && canonical == m_exclude;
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
  if (!m_started) {
    m_started = true;
    std::error_code ec;
    fs::file_status status = fs::status(m_root, ec);  // the root is followed when a link
    if (ec || !fs::exists(status)) {
      entry.kind = WalkEntry::Missing;
      entry.path = m_root;
      entry.error = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
      return true;
    }
    if (fs::is_directory(status)) {
      if (Enter(m_root, entry)) return true;
    } else {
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
    fs::file_status status = level.it->symlink_status(ec);  // never follows a link
    entry.path = path;
    if (fs::is_symlink(status)) {
      entry.kind = WalkEntry::Link;
      return true;
    }
    if (fs::is_directory(status)) {
      if (!m_recurse || Excluded(path)) continue;
      if (Enter(path, entry)) return true;
      continue;
    }
    // A regular file, or an entry that vanished before its type was read: the
    // scan will open it and report what it finds.
    if (fs::is_regular_file(status) || !fs::exists(status)) {
      entry.kind = WalkEntry::File;
      return true;
    }
    entry.kind = WalkEntry::Other;
    return true;
  }
  return false;
}
