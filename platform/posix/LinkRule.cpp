#include "platform/posix/LinkRule.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

namespace qvwin32 {

const char kRefusedLinkReason[] =
    "a link in a sticky world-writable folder that belongs to neither this user nor the folder's owner";

namespace {

const int kMaxLinks = 40;

// Splits a path into its components, in front of those still to walk.
void PushComponents(const std::string& path, std::deque<std::string>& components) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A trailing slash names a folder: keep it as "." so the last step checks that.
  if (!path.empty() && path.back() == '/' && !parts.empty()) parts.push_back(".");
  components.insert(components.begin(), parts.begin(), parts.end());
}

// May the link (whose details are in `link`) in the folder `folder` be followed?
bool MayFollow(int folder, const struct stat& link) {
  struct stat info;
  if (fstat(folder, &info) != 0) return false;
  bool sticky = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  if (!sticky) return true;
  return link.st_uid == geteuid() || link.st_uid == info.st_uid;
}

class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads the link `name` in `folder` and puts its target in front of the
// components to walk; an absolute target starts again at the root.
bool FollowLink(Folder& folder, const std::string& name, const struct stat& info,
                std::deque<std::string>& components, int& links, bool* refused = nullptr) {
  if (++links > kMaxLinks) {
    errno = ELOOP;
    return false;
  }
  if (!MayFollow(folder.Get(), info)) {
    if (refused != nullptr) *refused = true;
    errno = EACCES;
    return false;
  }
  char target[PATH_MAX];
  ssize_t length = readlinkat(folder.Get(), name.c_str(), target, sizeof(target));
  if (length < 0) return false;
  if (length >= static_cast<ssize_t>(sizeof(target))) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string text(target, static_cast<size_t>(length));
  if (text.empty()) {
    errno = ENOENT;
    return false;
  }
  if (text[0] == '/') {
    int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    folder.Reset(root);
  }
  PushComponents(text, components);
  return true;
}

// Walks every component but the last into `folder`; false (errno) when one
// is missing (and, with `makeMissing`, cannot be made), not a folder or a
// refused link.
bool WalkFolders(Folder& folder, std::deque<std::string>& components, int& links, bool* refused,
                 bool makeMissing = false) {
  while (components.size() > 1) {
    std::string name = components.front();
    components.pop_front();
    int next = openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && makeMissing) {
      // Made where the walk holds, then opened like any other: whatever is
      // found under the name by then is what the walk judges.
      if (mkdirat(folder.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return false;
      next = openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return false;
    struct stat info;
    if (fstat(next, &info) != 0) {
      int error = errno;
      close(next);
      errno = error;
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      close(next);
      if (!FollowLink(folder, name, info, components, links, refused)) return false;
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      close(next);
      errno = ENOTDIR;
      return false;
    }
    folder.Reset(next);
  }
  return true;
}

// Where a walk of `path` begins: the root, or the current folder for a
// relative path, and every component to walk; false (errno) when there is
// none to begin from.
bool StartWalk(const char* path, Folder& folder, std::deque<std::string>& components) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  folder.Reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return false;
  PushComponents(path, components);
  if (components.empty()) components.push_back(".");  // "/" itself
  return true;
}

}  // namespace

int ResolveUnderLinkRule(const char* path, std::string& leaf, bool* refusedLink) {
  if (refusedLink != nullptr) *refusedLink = false;
  Folder folder(-1);
  std::deque<std::string> components;
  if (!StartWalk(path, folder, components)) return -1;
  int links = 0;
  for (;;) {
    if (components.empty()) components.push_back(".");  // a link to "/"
    if (!WalkFolders(folder, components, links, refusedLink)) return -1;
    const std::string name = components.front();
    struct stat info;
    if (fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -1;
    } else if (S_ISLNK(info.st_mode)) {
      components.pop_front();
      if (!FollowLink(folder, name, info, components, links, refusedLink)) return -1;
      continue;
    }
    leaf = name;
    return folder.Release();
  }
}

int OpenParentUnderLinkRule(const char* path, bool makeMissing, std::string& leaf, bool* refusedLink) {
  if (refusedLink != nullptr) *refusedLink = false;
  Folder folder(-1);
  std::deque<std::string> components;
  if (!StartWalk(path, folder, components)) return -1;
  int links = 0;
  if (!WalkFolders(folder, components, links, refusedLink, makeMissing)) return -1;
  leaf = components.front();
  return folder.Release();
}

int OpenUnderLinkRule(const char* path, int flags, mode_t mode) {
  Folder folder(-1);
  std::deque<std::string> components;
  if (!StartWalk(path, folder, components)) return -1;
  int links = 0;
  while (!components.empty()) {
    std::string name = components.front();
    components.pop_front();
    bool last = components.empty();
    if (!last) {
      int next = openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      struct stat info;
      if (fstat(next, &info) != 0) {
        int error = errno;
        close(next);
        errno = error;
        return -1;
      }
      if (S_ISLNK(info.st_mode)) {
        close(next);
        if (!FollowLink(folder, name, info, components, links)) return -1;
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        close(next);
        errno = ENOTDIR;
        return -1;
      }
      folder.Reset(next);
      continue;
    }
    int fd = openat(folder.Get(), name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    // O_NOFOLLOW refuses a link as the last component: ELOOP (EEXIST for an
    // exclusive create, which must not follow a link anyway).
    if (errno != ELOOP) return -1;
    struct stat info;
    if (fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!FollowLink(folder, name, info, components, links)) return -1;
  }
  errno = ENOENT;
  return -1;
}

}  // namespace qvwin32
