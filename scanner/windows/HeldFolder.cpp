// Folders held by handle. A root is opened by its name (links in it followed,
// as named); every folder below is opened relative to the handle of the one
// holding it (NtCreateFile with a root directory), one name at a time and
// with FILE_OPEN_REPARSE_POINT, so that a junction or symbolic link met on
// the way is refused instead of followed. Listings are read through the held
// handle (GetFileInformationByHandleEx), and identities are the volume serial
// number and the 64-bit file index of the open handle.
#include "scanner/HeldFolder.h"

#include "scanner/windows/RelativeOpen.h"

#include <windows.h>
#include <winternl.h>

#include <string.h>

#include <vector>

namespace fs = std::filesystem;

namespace {

// Signatures of two ntdll exports that are called through looked-up addresses. They must match the
// real functions exactly, since the casts below switch off the compiler's check.
typedef NTSTATUS(NTAPI* NtCreateFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                       PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(NTSTATUS);

// Looked up once, so that no module imports ntdll by name.
NtCreateFileFn NtCreate() {
  // The static is filled on the first call and kept; a failed lookup is kept too, as null, so
  // callers test for it.
  static NtCreateFileFn create = reinterpret_cast<NtCreateFileFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  return create;
}

// Gives native failures the Win32 codes that readers of GetLastError expect. Without the converter
// each failure becomes ERROR_GEN_FAILURE.
DWORD DosError(NTSTATUS status) {
  static RtlNtStatusToDosErrorFn convert = reinterpret_cast<RtlNtStatusToDosErrorFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
  return convert != nullptr ? convert(status) : ERROR_GEN_FAILURE;
}

}  // namespace

// The handle returned belongs to the caller, who closes it or passes it to an owner such as Hold.
HANDLE OpenRelative(HANDLE parent, const fs::path& name, ACCESS_MASK access, ULONG options) {
  NtCreateFileFn create = NtCreate();
  if (create == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const std::wstring& text = name.native();
  // A separator would let one call pass through several folders, and the reparse point flag guards
  // just the last name, so a junction in the middle would be followed. The length limit keeps the
  // byte count within a USHORT: 32767 characters make 65534 bytes, while 32768 would wrap to 0.
  if (parent == nullptr || text.empty() || text.size() > 32767 ||
      text.find_first_of(L"\\/") != std::wstring::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  UNICODE_STRING unicode;
  unicode.Buffer = const_cast<PWSTR>(text.c_str());
  // Lengths count bytes without the terminator, so "a.txt" gives 10. The structure points into the
  // text of `name`, which must live until the call returns.
  unicode.Length = USHORT(text.size() * sizeof(wchar_t));
  unicode.MaximumLength = unicode.Length;
  OBJECT_ATTRIBUTES attributes;
  // With `parent` as the root directory the name is looked up in that open folder, wherever its
  // path now leads.
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, so it is added to whatever access was asked
  // for. FILE_OPEN opens what exists and creates nothing.
  NTSTATUS status = create(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                           options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                               FILE_OPEN_FOR_BACKUP_INTENT,
                           nullptr, 0);
  // Errors have the top bit set and so are negative as NTSTATUS: 0xC0000034, name not found, ends
  // as ERROR_FILE_NOT_FOUND.
  if (status < 0) {
    SetLastError(DosError(status));
    return nullptr;
  }
  return handle;
}

namespace {

// The system category marks a Windows code; refusals decided in this code use the generic
// category, and OpenQuarantineFolder tells them apart by that.
std::error_code SystemError(DWORD error) { return std::error_code(int(error), std::system_category()); }

// The listing's state: a buffer of FILE_ID_BOTH_DIR_INFO records and the
// offset of the next one.
struct Listing {
  std::vector<unsigned char> buffer = std::vector<unsigned char>(64 * 1024);
  size_t next = 0;
  bool filled = false;  // the buffer holds records from `next` on
  // `started` chooses between restarting and continuing the listing; `ended` stays set, so a
  // finished or failed listing is not read again.
  bool started = false;
  bool ended = false;
};

// Deleting through the untyped pointer would not run Listing's destructor, and the buffer would
// leak.
Listing* ListingOf(void* listing) { return static_cast<Listing*>(listing); }

struct Facts {
  FileIdentity identity;
  DWORD attributes = 0;
  uint64_t size = 0;
};

// Writes `facts` only on success; on failure the last error is left for the caller to read.
bool FactsOf(HANDLE handle, Facts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  facts.identity.known = true;
  facts.identity.volume = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 2 give 0x100000002.
  facts.identity.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.attributes = info.dwFileAttributes;
  facts.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

// A folder named as a root, links in its name followed.
HANDLE OpenFolderByName(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Failure becomes null, the same value OpenRelative uses, so m_handle has one empty state.
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// The reparse test comes first because a junction carries the directory bit as well: 0x410 must
// give Link, not Folder, or the walk would enter it.
FolderEntry::Type TypeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderEntry::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FolderEntry::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FolderEntry::Other;
  return FolderEntry::Regular;
}

}  // namespace

// Windows names the file a handle reaches by volume and file index.
FileIdentity IdentityOfPath(const fs::path& path) {
  FileIdentity identity;
  // Links are followed here, so the identity is that of the file finally reached. When the open or
  // the query fails, the identity is returned as constructed.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return identity;
  Facts facts;
  if (FactsOf(handle, facts)) identity = facts.identity;
  CloseHandle(handle);
  return identity;
}

// The parent's shared pointer is released after this body, so a child's handle closes before its
// hold on the parent ends.
HeldFolder::~HeldFolder() {
  delete ListingOf(m_listing);
  if (m_handle != nullptr) CloseHandle(m_handle);
}

// Takes ownership of `handle` even when it fails: the returns below destroy the folder, which
// closes it, so callers must not close it again. `asItself` says the handle was opened without
// following a reparse point.
std::shared_ptr<HeldFolder> HeldFolder::Hold(void* handle, const fs::path& path, bool asItself,
                                             std::error_code& ec) {
  std::shared_ptr<HeldFolder> folder(new HeldFolder);
  folder->m_handle = handle;  // closed with the folder, whatever follows
  folder->m_path = path;
  Facts facts;
  if (!FactsOf(static_cast<HANDLE>(handle), facts)) {
    ec = SystemError(GetLastError());
    return nullptr;
  }
  // Opened as the reparse point itself: a junction or link is not followed.
  if (asItself && (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return nullptr;
  }
  // The opens that lead here also succeed on plain files, so this is where they are turned away.
  if (!(facts.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return nullptr;
  }
  folder->m_identity = facts.identity;
  return folder;
}

std::shared_ptr<HeldFolder> HeldFolder::OpenRoot(const fs::path& path, std::error_code& ec) {
  ec.clear();
  HANDLE handle = OpenFolderByName(path);
  if (handle == nullptr) {
    ec = SystemError(GetLastError());
    return nullptr;
  }
  // The handle is already at the link's target, so a reparse attribute is no reason to refuse it.
  // A root keeps no parent, which is where StillInPlace stops.
  return Hold(handle, path, false, ec);
}

std::shared_ptr<HeldFolder> HeldFolder::OpenHolderOf(const fs::path& path, fs::path& name,
                                                     std::error_code& ec) {
  ec.clear();
  name = path.filename();
  fs::path parent = path.parent_path();
  // A bare "a.txt" has an empty parent path and is held by the current folder. A path ending in a
  // separator gives an empty `name`, which OpenRelative refuses.
  if (parent.empty()) parent = L".";
  return OpenRoot(parent, ec);
}

// `parent` must not be null. The child is reached through the parent's handle; the joined path is
// just recorded.
std::shared_ptr<HeldFolder> HeldFolder::OpenChild(const std::shared_ptr<HeldFolder>& parent,
                                                  const fs::path& name, std::error_code& ec) {
  ec.clear();
  HANDLE handle = OpenRelative(static_cast<HANDLE>(parent->m_handle), name,
                               FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, 0);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    // Gives the same generic code as Hold does for a non-folder, so callers have one value to
    // compare with.
    ec = error == ERROR_DIRECTORY ? std::make_error_code(std::errc::not_a_directory) : SystemError(error);
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder = Hold(handle, parent->m_path / name, true, ec);
  if (folder != nullptr) {
    folder->m_name = name;
    // Keeps each ancestor's handle open while the child lives, and gives StillInPlace its way up.
    folder->m_parent = parent;
  }
  return folder;
}

// Gives one entry per call. False with `ec` clear means the end, false with `ec` set a failure;
// the error is reported once, so `ec` must be read at the first false.
bool HeldFolder::Next(FolderEntry& entry, std::error_code& ec) {
  ec.clear();
  if (m_handle == nullptr) return false;
  if (m_listing == nullptr) m_listing = new Listing;
  Listing* listing = ListingOf(m_listing);
  for (;;) {
    if (listing->ended) return false;
    if (!listing->filled) {
      // The restart class reads from the first entry; later batches continue from the position
      // kept with the handle.
      const FILE_INFO_BY_HANDLE_CLASS kind =
          listing->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
      listing->started = true;
      if (!GetFileInformationByHandleEx(static_cast<HANDLE>(m_handle), kind, listing->buffer.data(),
                                        DWORD(listing->buffer.size()))) {
        const DWORD error = GetLastError();
        listing->ended = true;
        if (error == ERROR_NO_MORE_FILES) return false;
        ec = SystemError(error);
        return false;
      }
      listing->filled = true;
      listing->next = 0;
    }
    const FILE_ID_BOTH_DIR_INFO* info =
        reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing->buffer.data() + listing->next);
    // Offsets are relative to the current record, and 0 marks the last one. Clearing `filled` only
    // asks for a new batch on a later pass: the buffer is untouched until then, so `info` can
    // still be read below.
    if (info->NextEntryOffset == 0) {
      listing->filled = false;
    } else {
      listing->next += info->NextEntryOffset;
      // A record that claims to reach past the buffer ends this batch.
      if (listing->next + sizeof(FILE_ID_BOTH_DIR_INFO) > listing->buffer.size()) listing->filled = false;
    }
    // The name has no terminator and its length is in bytes: 10 bytes are 5 characters.
    const size_t length = info->FileNameLength / sizeof(wchar_t);
    const std::wstring name(info->FileName, length);
    // These two name the folder itself and its parent; handing them out would send a walk in
    // circles.
    if (name == L"." || name == L"..") continue;
    entry = FolderEntry();
    entry.name = name;
    entry.type = TypeOf(info->FileAttributes);
    const uint64_t index = uint64_t(info->FileId.QuadPart);
    // Records carry a file index but no volume, so the folder's own volume is used. An index of 0
    // leaves the identity unknown, and OpenFileForScan then skips its comparison.
    if (index != 0 && m_identity.known) {
      entry.listed.known = true;
      entry.listed.volume = m_identity.volume;
      entry.listed.file = index;
    }
    return true;
  }
}

// Links inside the tree are never followed here: the walk reports them.
std::shared_ptr<HeldFolder> HeldFolder::OpenLinkedChild(const std::shared_ptr<HeldFolder>&, const fs::path&,
                                                        std::error_code& ec) {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return nullptr;
}

// Link targets are not examined here: the result is false and the output arguments stay untouched.
bool HeldFolder::ExamineTarget(const fs::path&, FileIdentity&, uint64_t&, bool&, bool&) const { return false; }

// Describes what the name is now, a reparse point as itself. Outputs are written only on success,
// and whatever is not regular gets size 0.
bool HeldFolder::Examine(const fs::path& name, FileIdentity& identity, uint64_t& size,
                         bool& regular) const {
  HANDLE handle = OpenRelative(static_cast<HANDLE>(m_handle), name, FILE_READ_ATTRIBUTES, 0);
  if (handle == nullptr) return false;
  Facts facts;
  const bool known = FactsOf(handle, facts);
  CloseHandle(handle);
  if (!known) return false;
  identity = facts.identity;
  regular = TypeOf(facts.attributes) == FolderEntry::Regular;
  size = regular ? facts.size : 0;
  return true;
}

// Climbs from this folder to the root, asking each parent's handle whether the name still leads to
// the folder held. For root/a/b it checks b in a, then a in root. The root has no parent and
// counts as in place.
bool HeldFolder::StillInPlace() const {
  for (const HeldFolder* folder = this; folder->m_parent != nullptr; folder = folder->m_parent.get()) {
    FileIdentity now;
    uint64_t size = 0;
    bool regular = false;
    if (!folder->m_parent->Examine(folder->m_name, now, size, regular)) return false;
    if (!SameFile(now, folder->m_identity)) return false;
    // Examine opened the name as it is now: a reparse point there is refused.
    HANDLE handle = OpenRelative(static_cast<HANDLE>(folder->m_parent->m_handle), folder->m_name,
                                 FILE_READ_ATTRIBUTES, 0);
    if (handle == nullptr) return false;
    Facts facts;
    const bool known = FactsOf(handle, facts);
    CloseHandle(handle);
    // The identity alone is not enough: an existing folder can be made a junction and keep its
    // file index.
    if (!known || (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  }
  return true;
}

// `uncreated` is set only when making the folder failed, so that callers can word that case
// differently from a folder that cannot be used.
std::shared_ptr<HeldFolder> OpenQuarantineFolder(const fs::path& path, std::string& reason,
                                                 bool& uncreated) {
  reason.clear();
  uncreated = false;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and reaches the
  // open below instead of having folders created for it.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fs::create_directories(path, ec);
    if (ec) {
      reason = ec.message();
      uncreated = true;
      return nullptr;
    }
  }
  // Held as itself: a reparse point at its end is refused, not followed.
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_ADD_FILE |
                                                SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  // FILE_ADD_FILE is part of the access asked for, so a folder that denies new files fails here,
  // before anything is copied.
  if (handle == INVALID_HANDLE_VALUE) {
    reason = SystemError(GetLastError()).message();
    return nullptr;
  }
  std::shared_ptr<HeldFolder> folder = HeldFolder::Hold(handle, path, true, ec);
  if (folder == nullptr) {
    // A system code can compare equal to an errc value too, so the category is tested before the
    // value.
    const bool refused = ec.category() == std::generic_category();  // not the system's own error
    if (refused && ec == std::errc::too_many_symbolic_link_levels) {
      reason = "is a symbolic link";
    } else if (refused && ec == std::errc::not_a_directory) {
      reason = "Not a directory";
    } else {
      reason = ec.message();
    }
  }
  return folder;
}

bool CheckQuarantineFolder(const fs::path& path, std::string& reason) {
  reason.clear();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;  // made when a file first goes there
  bool uncreated = false;
  // The temporary pointer closes the folder again at once; only whether it could be held is kept.
  return OpenQuarantineFolder(path, reason, uncreated) != nullptr;
}
