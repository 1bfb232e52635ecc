#include "platform/posix/RootTrust.h"

#include <unistd.h>

namespace qvwin32 {

// Decides from the owner first and then from the mode bits, and writes `reason` only when it
// returns false.
bool TrustedWhenRoot(const struct stat& info, std::string& reason) {
  if (geteuid() != 0) return true;
  if (info.st_uid != 0 && info.st_uid != getuid()) {
    reason = "owned by user " + std::to_string(info.st_uid) +
             ", not by root or the running user (refused when running as root)";
    return false;
  }
  // Group 0 may write: mode 0664 passes with gid 0 and fails with gid 50.
  if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)) {
    reason = "writable by other users (refused when running as root)";
    return false;
  }
  return true;
}

}  // namespace qvwin32
