// Windows: a named file must be a file on a disk (GetFileType), never a
// folder, a pipe or a device such as CON or NUL; results are written to a new
// file made in the same folder and moved over the old one. Windows has no
// sticky-folder links and no root, so those two checks do not apply.
#include "tools/qvondem-host/NamedFile.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The code is passed in, not fetched here, so a caller can save it before cleanup calls overwrite
// the thread's last error. An unlisted code keeps its number: 1450 gives "system error 1450".
std::string Reason(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_DIRECTORY: return "Not a directory";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_DISK_FULL: return "No space left on device";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    case ERROR_SHARING_VIOLATION: return "the file is in use";
    default: return "system error " + std::to_string(err);
  }
}

// Others may read, write, rename or delete the file while a handle opened with this is held.
const DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps `file` only when it is a file on a disk.
HANDLE KeepDiskFile(HANDLE file, std::string& reason) {
  // Takes over `file`: the caller gets the same handle back, or INVALID_HANDLE_VALUE with `reason`
  // set and nothing left to close. A failed CreateFileW can be passed straight in, provided no
  // other call comes between, because its error is read here.
  if (file == INVALID_HANDLE_VALUE) {
    reason = Reason(GetLastError());
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = type == FILE_TYPE_PIPE ? "a pipe, not a regular file"
             : type == FILE_TYPE_CHAR ? "a device, not a regular file"
             : (type == FILE_TYPE_DISK) ? "a folder, not a regular file"
                                         : "not a regular file";
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// False with the reason when `name` is there and is no file on a disk.
bool RegularOrMissing(const fs::path& name, bool& exists, std::string& reason) {
  // Only ERROR_FILE_NOT_FOUND counts as missing. A missing parent folder gives
  // ERROR_PATH_NOT_FOUND and is refused, since no temporary could be made there.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return true;  // made new
    reason = Reason(err);
    return false;
  }
  // Folders are settled by attribute first, because CreateFileW without FILE_FLAG_BACKUP_SEMANTICS
  // cannot open one and would report only a denied access.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    reason = "a folder, not a regular file";
    return false;
  }
  // Access 0 asks for neither reading nor writing, so the probe can query the type of a file whose
  // contents this user may not open.
  HANDLE probe = CreateFileW(name.c_str(), 0, kShare, nullptr, OPEN_EXISTING, 0, nullptr);
  probe = KeepDiskFile(probe, reason);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  // MoveFileExW does not replace a read-only file, so this is reported before any temporary is
  // made.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    reason = "Permission denied";
    return false;
  }
  return true;
}

fs::path TemporaryBeside(const fs::path& name) {
  // The counter separates names made within one tick: process 812 at tick 5000 gets
  // ".qvondem-host-812-5000-0.tmp", then "-1.tmp". Staying in the target's folder keeps the later
  // move on one volume, where it is a rename; the moves here do not allow a copy.
  static std::atomic<unsigned> counter{0};
  return name.parent_path() / (L".qvondem-host-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(counter++) + L".tmp");
}

HANDLE CreateTemporary(const fs::path& name, fs::path& temporary, std::string& reason) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = TemporaryBeside(name);
    // CREATE_NEW fails on an existing name instead of opening it, so another's file is not
    // overwritten. FILE_SHARE_DELETE lets CreateReplacingFile rename the file while this handle is
    // still open.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    // Only a name collision is worth another try with a new counter value; other errors, such as a
    // denied folder, would repeat.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  reason = Reason(GetLastError());
  return INVALID_HANDLE_VALUE;
}

FILE* Stream(HANDLE file, int flags, const char* mode, std::string& reason) {
  // Passes a failed open through with the reason already set by KeepDiskFile. Otherwise this owns
  // `file`, and closing the returned stream closes the handle too.
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags);
  if (fd < 0) {
    CloseHandle(file);
    reason = "cannot open";
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    // The descriptor owns the handle by now, so _close releases both; a CloseHandle as well would
    // close it twice.
    _close(fd);
    reason = "cannot open";
  }
  return stream;
}

// Standard input (0) or output (1) as a stream of its own, closed apart from it.
FILE* StandardStreamCopy(int which, const char* mode, std::string& reason) {
  const int fd = _dup(which);
  FILE* stream = fd >= 0 ? _fdopen(fd, mode) : nullptr;
  if (stream == nullptr) {
    if (fd >= 0) _close(fd);
    reason = "cannot use the standard stream";
  }
  return stream;
}

}  // namespace

bool CheckOutputFile(const std::string& path, OutputUse use, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return true;
  const fs::path name = fs::u8path(path);
  bool exists = false;
  if (!RegularOrMissing(name, exists, reason)) return false;
  // An existing file used in place needs no new file beside it. In the other cases a temporary is
  // made and removed, to show before the work starts that the folder accepts new files.
  if (use == OutputUse::InPlace && exists) return true;
  fs::path temporary;
  HANDLE file = CreateTemporary(name, temporary, reason);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  DeleteFileW(temporary.c_str());
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& text, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") {
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
      reason = "cannot write to standard output";
      return false;
    }
    return true;
  }
  const fs::path name = fs::u8path(path);
  bool exists = false;
  if (!RegularOrMissing(name, exists, reason)) return false;
  fs::path temporary;
  HANDLE file = CreateTemporary(name, temporary, reason);
  if (file == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  bool good = true;
  while (good && done < text.size()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB: 2500000
    // bytes become 1048576, 1048576 and 402848. `done` advances by what was really written, and a
    // write of zero bytes ends the loop as a failure. Empty text skips the loop and yields an
    // empty file.
    const DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 1u << 20));
    good = WriteFile(file, text.data() + done, chunk, &written, nullptr) != 0 && written != 0;
    done += written;
  }
  // The data is flushed before the move, so the name does not come to stand for contents not yet
  // on the disk.
  good = good && FlushFileBuffers(file) != 0;
  // Saved before CloseHandle, which may change the last error.
  const DWORD err = GetLastError();
  CloseHandle(file);
  if (good && MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // If `good` still holds, the move failed and its error is current; otherwise the saved one
  // applies. Either is read before DeleteFileW can replace it.
  reason = Reason(good ? GetLastError() : err);
  DeleteFileW(temporary.c_str());
  return false;
}

FILE* CreateReplacingFile(const std::string& path, std::string& reason) {
  const fs::path name = fs::u8path(path);
  bool exists = false;
  if (!RegularOrMissing(name, exists, reason)) return nullptr;
  fs::path temporary;
  HANDLE file = CreateTemporary(name, temporary, reason);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // The move comes before any writing, so the old contents are gone once a stream is returned, and
  // the caller fills the file under its final name.
  if (!MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    reason = Reason(GetLastError());
    CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return nullptr;
  }
  return Stream(file, 0, "wb", reason);
}

FILE* OpenAppendFile(const std::string& path, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return StandardStreamCopy(1, "ab", reason);
  // FILE_APPEND_DATA without general write access makes each write land at the end of the file,
  // even when another process has extended it. OPEN_ALWAYS creates a missing file.
  HANDLE file = CreateFileW(fs::u8path(path).c_str(), FILE_APPEND_DATA, kShare, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return Stream(KeepDiskFile(file, reason), _O_APPEND, "ab", reason);
}

FILE* OpenInputFile(const std::string& path, Dash dash, std::string& reason) {
  if (dash == Dash::StandardStream && path == "-") return StandardStreamCopy(0, "rb", reason);
  HANDLE file = CreateFileW(fs::u8path(path).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return Stream(KeepDiskFile(file, reason), _O_RDONLY, "rb", reason);
}

bool CheckSignatureDatabase(const std::string& path, std::string& reason) {
  const fs::path name = fs::u8path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  // A folder is accepted here, before KeepDiskFile would refuse it. A missing path falls through,
  // so that CreateFileW supplies the reason.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  file = KeepDiskFile(file, reason);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The Windows build has no cache: the tool refuses --cache before this.
CacheFileUse CheckCacheFile(const std::string&, std::string& reason) {
  reason = "this build has no cache";
  return CacheFileUse::Refused;
}
