/*
 * Turns a name in a held folder into an unbuffered binary stream, provided it is a regular file
 * and, where the listing gave an identity, still the same one. Attributes and identity are read
 * from the open handle, so the checks and later reads concern one file. On failure the stream is
 * null and errno is set; `refusal` separates a file turned down for what it is from an ordinary
 * system error, which leaves it None.
 */
#include "scanner/ScanFileOpen.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <wchar.h>

#include <windows.h>
#include <winternl.h>

#include "scanner/windows/RelativeOpen.h"

const char kChangedWhileScanned[] = "changed while it was scanned";
const char kSystemStateNotRead[] = "a file of the system's live state without a size: not read";

namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// Only for a handle not yet given to a descriptor, since it closes the handle directly.
FILE* Refuse(HANDLE handle, OpenRefusal why, OpenRefusal& refusal, int error) {
  CloseHandle(handle);
  refusal = why;
  errno = error;
  return nullptr;
}

}  // namespace

// From the folder's handle, the name opened as itself (a reparse point is
// not followed), and compared with the file the listing named.
FILE* OpenFileForScan(const HeldFolder& folder, const std::filesystem::path& name,
                      const FileIdentity& listed, OpenRefusal& refusal, bool) {
  refusal = OpenRefusal::None;
  HANDLE handle = OpenRelative(static_cast<HANDLE>(folder.Handle()), name,
                               FILE_GENERIC_READ, FILE_NON_DIRECTORY_FILE);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    // A folder put where the file was listed.
    if (error == ERROR_DIRECTORY) {
      refusal = OpenRefusal::NotRegular;
      errno = EISDIR;
      return nullptr;
    }
    errno = ErrnoOf(error);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    // Read before CloseHandle, which may overwrite the last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    errno = ErrnoOf(error);
    return nullptr;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Refuse(handle, OpenRefusal::Changed, refusal, ELOOP);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return Refuse(handle, OpenRefusal::NotRegular, refusal, EISDIR);
  FileIdentity now;
  now.known = true;
  now.volume = info.dwVolumeSerialNumber;
  now.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (listed.known && !SameFile(now, listed)) return Refuse(handle, OpenRefusal::Changed, refusal, EIO);

  // From here the descriptor owns the handle, and after _fdopen the stream owns both: _close or
  // fclose releases everything, and CloseHandle would close it twice.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    _close(fd);
    return nullptr;
  }
  // Without a buffer stdio reads nothing ahead, so the handle's position matches the stream's.
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

FILE* StandardInputForScan() {
  // Bytes as they come: no line-end translation, no end at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}
