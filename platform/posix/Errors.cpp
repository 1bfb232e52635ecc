// The per-thread last error and the errno translation.
#include "platform/posix/Errors.h"

#include <errno.h>

namespace {
// Each thread starts at 0, which is ERROR_SUCCESS, and sees only its own failures, so the error
// must be read on the thread whose call failed.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError(void) { return t_lastError; }

extern "C" void SetLastError(DWORD error) { t_lastError = error; }

namespace qvwin32 {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    // Cannot tell a missing folder from a missing file; OpenError in Files.cpp handles ENOENT
    // itself for that reason.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    // On Linux EWOULDBLOCK has the same value, so a separate case for it would not compile.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EIO: return ERROR_IO_DEVICE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    // For example ESPIPE, from lseek on a FIFO, ends up here.
    default: return ERROR_GEN_FAILURE;
  }
}

// The value is a parameter so that callers can save errno before a cleanup call such as close
// overwrites it.
DWORD SetLastErrorFromErrno(int error) {
  DWORD translated = ErrorFromErrno(error);
  SetLastError(translated);
  return translated;
}

}  // namespace qvwin32
