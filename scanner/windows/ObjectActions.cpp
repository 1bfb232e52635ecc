// Delete and quarantine through handles. A file the walk handed out is
// opened from the handle of the folder the walk held it in (which must still
// be in its place below the root); any other is reached from the scan's base,
// every folder down to the file held open without sharing deletion (so none
// can be renamed or replaced meanwhile) and none a reparse point. The file is
// opened without following a reparse point, compared by volume serial number
// and file index, and then deleted or renamed through that same handle.
#include "scanner/ObjectActions.h"

#include "scanner/FolderWalk.h"
#include "scanner/windows/RelativeOpen.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const unsigned kMaxQuarantineNames = 10000;

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
  // Takes over `handle`, closing the one held before.
  void Adopt(HANDLE handle) {
    Reset();
    m_handle = handle;
  }
  HANDLE Release() {
    HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return handle;
  }
  HANDLE Get() const { return m_handle; }
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_handle;
};

ActionResult Failure(DWORD err, const std::string& what) {
  ActionResult result;
  result.error = int(err);
  result.reason = what + ": system error " + std::to_string(err);
  return result;
}

ActionResult Refusal() {
  ActionResult result;
  result.error = int(ERROR_FILE_INVALID);
  result.reason = kNotTheScannedFile;
  return result;
}

bool Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

bool Matches(const BY_HANDLE_FILE_INFORMATION& info, const FileIdentity& identity) {
  const uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity.known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         uint64_t(info.dwVolumeSerialNumber) == identity.volume && index == identity.file;
}

// Holds every folder from the base to the file's own folder. False with the
// error set when one cannot be opened or is a reparse point.
bool HoldFolders(const ScannedFile& file, std::vector<Handle>& held, fs::path& folder, DWORD& err) {
  folder = file.base;
  for (size_t i = 0; i < file.inside.size(); ++i) {
    if (i > 0) folder /= file.inside[i - 1];
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (i > 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    Handle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle.Valid()) {
      err = GetLastError();
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!Information(handle.Get(), info)) {
      err = GetLastError();
      return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (i > 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      err = ERROR_DIRECTORY;
      return false;
    }
    held.push_back(std::move(handle));
  }
  return true;
}

const char kFolderReplaced[] = "a folder on the way to the file is now a link or not a folder";

// Takes `opened` as the action's handle when it is the file scanned (closed
// otherwise).
ActionResult AdoptIfScanned(HANDLE opened, const ScannedFile& file, const char* what, Handle& handle) {
  Handle checked(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(checked.Get(), info)) return Failure(GetLastError(), what);
  if (!Matches(info, file.identity)) return Refusal();
  handle.Adopt(checked.Release());
  ActionResult ok;
  ok.done = true;
  return ok;
}

// Opens the file for the action and checks it is the one scanned.
ActionResult OpenChecked(const ScannedFile& file, const char* what, std::vector<Handle>& held,
                         fs::path& path, Handle& handle) {
  fs::path folder;
  DWORD err = 0;
  if (file.holder) {
    if (!file.holder->StillInPlace()) {
      ActionResult result;
      result.error = int(ERROR_DIRECTORY);
      result.reason = kFolderReplaced;
      return result;
    }
    path = file.holder->Path() / file.name;
    HANDLE opened = OpenRelative(static_cast<HANDLE>(file.holder->Handle()), file.name,
                                 DELETE | FILE_GENERIC_READ, FILE_NON_DIRECTORY_FILE);
    if (opened == nullptr) return Failure(GetLastError(), what);
    return AdoptIfScanned(opened, file, what, handle);
  }
  if (file.inside.empty()) return Failure(ERROR_INVALID_PARAMETER, what);
  if (!HoldFolders(file, held, folder, err)) return Failure(err, what);
  path = folder / file.inside.back();
  HANDLE opened = CreateFileW(path.c_str(), DELETE | GENERIC_READ | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return Failure(GetLastError(), what);
  return AdoptIfScanned(opened, file, what, handle);
}

bool Gone(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Gone from its place: for a walked file, from the folder the walk held.
bool GoneFrom(const ScannedFile& file, const fs::path& path) {
  if (!file.holder) return Gone(path);
  HANDLE handle = OpenRelative(static_cast<HANDLE>(file.holder->Handle()), file.name,
                               FILE_READ_ATTRIBUTES, 0);
  if (handle != nullptr) {
    CloseHandle(handle);
    return false;
  }
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool MarkDeleted(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames through the handle, never replacing. False with the error set.
bool RenameTo(HANDLE handle, const fs::path& target, DWORD& err) {
  const std::wstring name = target.wstring();
  const size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]());
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
  memcpy(info->FileName, name.c_str(), name.size() * sizeof(wchar_t));
  if (SetFileInformationByHandle(handle, FileRenameInfo, info, DWORD(size)) != 0) return true;
  err = GetLastError();
  return false;
}

// A copy of everything `source` holds, from its start, into the new file
// `target` (never over one that exists); the copy is removed on failure.
DWORD CopyInto(HANDLE source, const fs::path& target) {
  HANDLE created = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) return GetLastError();
  Handle copy(created);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  DWORD err = 0;
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) err = GetLastError();
  char block[64 * 1024];
  while (err == 0) {
    DWORD got = 0;
    if (!ReadFile(source, block, sizeof block, &got, nullptr)) {
      err = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD wrote = 0;
    if (!WriteFile(copy.Get(), block, got, &wrote, nullptr) || wrote != got) {
      err = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    }
  }
  FILETIME written;
  if (err == 0 && GetFileTime(source, nullptr, nullptr, &written)) SetFileTime(copy.Get(), nullptr, nullptr, &written);
  if (err == 0 && !FlushFileBuffers(copy.Get())) err = GetLastError();
  copy.Reset();
  if (err != 0) DeleteFileW(target.c_str());
  return err;
}

// A copy through the checked handle into a new file, then the original deleted.
DWORD CopyThenDelete(HANDLE source, const fs::path& target) {
  DWORD err = CopyInto(source, target);
  if (err == 0 && !MarkDeleted(source)) err = GetLastError();
  if (err != 0) DeleteFileW(target.c_str());
  return err;
}

}  // namespace

// The folder the walk held the file in; a file without one (a root that is a
// file) is named from the root down.
ScannedFile PlaceOfWalkedFile(const fs::path& root, const WalkEntry& entry) {
  if (!entry.holder || entry.holder->Handle() == nullptr) return PlaceOfScannedFile(root, entry.path);
  ScannedFile place;
  place.holder = entry.holder;
  place.name = entry.name;
  return place;
}

FileIdentity IdentifyOpenFile(FILE* file) {
  return file == nullptr ? FileIdentity() : IdentifyOpenDescriptor(_fileno(file));
}

FileIdentity IdentifyOpenDescriptor(int fd) {
  FileIdentity identity;
  if (fd < 0) return identity;
  const intptr_t os = _get_osfhandle(fd);
  if (os == -1) return identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(reinterpret_cast<HANDLE>(os), info)) return identity;
  identity.known = true;
  identity.volume = info.dwVolumeSerialNumber;
  identity.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

ActionResult ThroughLinkRefusal() {
  ActionResult result;
  result.error = int(ERROR_ACCESS_DENIED);
  result.reason = kReachedThroughLink;
  return result;
}

ActionResult DeleteScannedFile(const ScannedFile& file) {
  if (file.throughLink) return ThroughLinkRefusal();
  std::vector<Handle> held;
  fs::path path;
  Handle handle;
  ActionResult opened = OpenChecked(file, "cannot delete", held, path, handle);
  if (!opened.done) return opened;
  if (!MarkDeleted(handle.Get())) return Failure(GetLastError(), "cannot delete");
  handle.Reset();
  if (!GoneFrom(file, path)) return Failure(ERROR_SHARING_VIOLATION, "cannot delete (still open elsewhere)");
  ActionResult result;
  result.done = true;
  return result;
}

ActionResult QuarantineScannedFile(const ScannedFile& file, const fs::path& quarantine) {
  if (file.throughLink) return ThroughLinkRefusal();
  if (quarantine.empty()) {
    ActionResult result;
    result.reason = "no quarantine folder";
    return result;
  }
  std::vector<Handle> held;
  fs::path path;
  Handle handle;
  ActionResult opened = OpenChecked(file, "cannot quarantine", held, path, handle);
  if (!opened.done) return opened;

  std::error_code ec;
  fs::create_directories(quarantine, ec);
  if (ec) return Failure(DWORD(ec.value()), "cannot create quarantine folder");

  const std::wstring name = file.holder ? file.name.wstring() : file.inside.back().wstring();
  DWORD err = ERROR_ALREADY_EXISTS;
  bool copied = false;
  fs::path target;
  for (unsigned n = 0; n <= kMaxQuarantineNames; ++n) {
    target = quarantine / (n == 0 ? name : name + L"." + std::to_wstring(n));
    err = 0;
    if (!copied && RenameTo(handle.Get(), target, err)) break;
    if (err == ERROR_NOT_SAME_DEVICE) copied = true;
    if (copied) err = CopyThenDelete(handle.Get(), target);
    if (err == 0) break;
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) break;
  }
  if (err != 0) return Failure(err, "cannot move");
  handle.Reset();
  if (!GoneFrom(file, path)) return Failure(ERROR_SHARING_VIOLATION, "cannot move (still open elsewhere)");
  ActionResult result;
  result.done = true;
  result.movedTo = target;
  return result;
}

ActionResult CopyScannedFile(const ScannedFile& file, const fs::path& folder) {
  if (file.read == nullptr) return Failure(ERROR_INVALID_HANDLE, "cannot copy");
  if (folder.empty()) {
    ActionResult result;
    result.reason = "no folder to copy into";
    return result;
  }
  const intptr_t os = _get_osfhandle(_fileno(file.read.get()));
  if (os == -1) return Failure(ERROR_INVALID_HANDLE, "cannot copy");
  const HANDLE source = reinterpret_cast<HANDLE>(os);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Information(source, info)) return Failure(GetLastError(), "cannot copy");
  if (!Matches(info, file.identity)) return Refusal();
  std::string refused;
  bool uncreated = false;
  const std::shared_ptr<HeldFolder> held = OpenQuarantineFolder(folder, refused, uncreated);
  if (!held) {
    ActionResult result;
    result.error = int(ERROR_ACCESS_DENIED);
    result.reason = (uncreated ? "cannot create the folder to copy into: " : "cannot use the folder to copy into: ") +
                    refused;
    return result;
  }
  const std::wstring name = file.holder || file.inside.empty() ? file.name.filename().wstring()
                                                               : file.inside.back().wstring();
  DWORD err = ERROR_ALREADY_EXISTS;
  fs::path target;
  for (unsigned n = 0; n <= kMaxQuarantineNames; ++n) {
    target = folder / (n == 0 ? name : name + L"." + std::to_wstring(n));
    err = CopyInto(source, target);
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) break;
  }
  if (err != 0) return Failure(err, "cannot copy");
  ActionResult result;
  result.done = true;
  result.movedTo = target;
  return result;
}
