/*
 * Checks that the cache database and the companion files SQLite keeps beside it are regular files
 * of one owner. It stops at the first mismatch, and sets the reason only then.
 */
#include "scancache/CacheFiles.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

bool CacheFilesBelongTogether(const std::string& path, std::string& reason) {
  struct stat database;
  // lstat does not follow a link, so a symbolic link fails the regular file test below.
  if (lstat(path.c_str(), &database) != 0) {
    reason = strerror(errno);
    return false;
  }
  if (!S_ISREG(database.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat companion;
    if (lstat((path + suffix).c_str(), &companion) != 0) continue;  // not there (yet)
    if (!S_ISREG(companion.st_mode)) {
      reason = std::string("its ") + suffix + " file is not a regular file";
      return false;
    }
    if (companion.st_uid != database.st_uid) {
      reason = std::string("its ") + suffix + " file belongs to user " + std::to_string(companion.st_uid) +
               ", not to the cache's owner";
      return false;
    }
  }
  return true;
}
