// A streaming walk over one scan root. It holds one open directory iterator
// per folder level, never a list of paths, so its memory follows the depth of
// the tree and not its size. Symbolic links inside the tree are reported and
// never followed; a root that is itself a link is followed, as it was named.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

struct WalkEntry {
  enum Kind {
    File,         // a regular file (or an entry whose type could not be read)
    Link,         // a symbolic link: not followed
    Other,        // a device, pipe, socket...: not opened
    FolderError,  // a folder that could not be listed
    Missing,      // the root does not exist or cannot be examined
  };
  Kind kind = File;
  std::filesystem::path path;
  std::error_code error;  // FolderError and Missing
};

class FolderWalk {
 public:
  // `exclude`: a folder that is never entered (the quarantine folder); empty for none.
  FolderWalk(const std::filesystem::path& root, bool recurse,
             const std::filesystem::path& exclude = std::filesystem::path());
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // The next entry; false when the walk is over.
  bool Next(WalkEntry& entry);

 private:
  bool Enter(const std::filesystem::path& folder, WalkEntry& entry);
  bool Excluded(const std::filesystem::path& folder) const;

  std::filesystem::path m_root;
  bool m_recurse;
  std::filesystem::path m_exclude;  // canonical form, empty for none
  bool m_started = false;
  struct Level {
    std::filesystem::directory_iterator it;
    bool advance;  // the current entry was handed out: move on before reading
  };
  std::vector<Level> m_stack;
};
