/*
 * Wraps Win32 file calls and turns the thread's last error into a small set of codes kept in one
 * process-wide value. An operation clears both before its call, because Write, Seek and Close
 * judge success by the last error alone and a stale one would look like a failure. DecodeOpenFlags
 * unpacks one flags word into the arguments that Open hands to CreateFileA. Other threads
 * overwrite the shared value, so Write and Seek also return their own code.
 */
#include "runtime/File.h"

#include <atomic>

namespace {

// One value for the whole process, written by every File operation of any thread.
std::atomic<int> g_lastFileError{0};

void SetFileError(int code) { g_lastFileError.store(code, std::memory_order_relaxed); }

enum : unsigned long {
  kFlagReadWrite = 0x4ul,
  kFlagRandomAccess = 0x100ul,
  kFlagTemporary = 0x8000ul,
};

struct ErrorRow {
  int code;
  unsigned long errors[14];  // zero-terminated, except that code 0 lists error 0 alone
};

// File error code -> the Win32 error numbers that map to it. Unlisted numbers give 12.
const ErrorRow kErrorTable[] = {
    {3, {8, 14, 84, 1130}},
    {4, {39, 112}},
    {6, {38}},
    {7, {2}},
    {8, {3, 15, 20, 55, 67, 123, 161, 206, 1203, 1214}},
    {9, {32, 33, 108}},
    {10, {19}},
    {13, {21, 23, 25, 27, 30, 132, 267, 1006, 1117, 1126, 1127, 1128, 1392, 1393}},
    {14, {50, 53, 54, 58, 64, 70, 88, 1201, 1204, 1206, 1222, 6118}},
    {15, {4}},
    {23, {5, 65}},
};

const int kOtherError = 12;

}  // namespace

int LastFileError() { return g_lastFileError.load(std::memory_order_relaxed); }

int MapWin32Error(unsigned long win32Error) {
  // Zero is answered first because it also pads the short rows of the table.
  if (win32Error == 0) return 0;
  for (const ErrorRow& row : kErrorTable) {
    for (unsigned long error : row.errors) {
      // The row for code 13 fills all 14 slots and has no zero, so there the array's bound ends
      // the scan.
      if (error == 0) break;
      if (error == win32Error) return row.code;
    }
  }
  return kOtherError;
}

// TRACE_FILE_OPEN_FLAGS, 0x06040104, decodes to read and write access, share mode 0x06 >> 1 = 3
// (read and write), disposition 4 (OPEN_ALWAYS), and the archive, write-through and random-access
// attributes.
FileOpenParams DecodeOpenFlags(unsigned long flags) {
  const bool writing = (flags & kFlagReadWrite) != 0;
  FileOpenParams params;
  params.access = writing ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;

  const unsigned long topByte = (flags >> 24) & 0xFFul;
  if (topByte == 0) {
    params.shareMode = writing ? 0 : FILE_SHARE_READ;
  } else {
    // Bit 24 is shifted out but still counts as a choice: top byte 0x01 gives share mode 0, no
    // sharing, even for a read-only open.
    params.shareMode = topByte >> 1;
  }

  params.disposition = (flags >> 16) & 0xFFul;
  if (params.disposition == 0) params.disposition = writing ? CREATE_ALWAYS : OPEN_EXISTING;

  unsigned long attributes;
  if (writing) {
    attributes = (flags & kFlagTemporary)
                     ? (FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE)
                     : FILE_ATTRIBUTE_ARCHIVE;
    attributes |= FILE_FLAG_WRITE_THROUGH;
  } else {
    attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
  }
  attributes |= (flags & kFlagRandomAccess) ? FILE_FLAG_RANDOM_ACCESS : FILE_FLAG_SEQUENTIAL_SCAN;
  params.flagsAndAttributes = attributes;
  return params;
}

File::~File() {
  if (IsOpen()) Close();
}

void File::Open(const char* name, unsigned long flags) {
  SetFileError(0);
  SetLastError(0);
  // A handle still open from an earlier Open is given back rather than lost.
  if (IsOpen()) {
    CloseHandle(m_handle);
    SetLastError(0);
  }
  m_handle = INVALID_HANDLE_VALUE;
  const FileOpenParams params = DecodeOpenFlags(flags);
  m_handle = CreateFileA(name, params.access, params.shareMode, nullptr, params.disposition,
                         params.flagsAndAttributes, nullptr);
  // Only a failed open is mapped: OPEN_ALWAYS on an existing file succeeds with last error 183,
  // which would become code 12.
  if (m_handle == INVALID_HANDLE_VALUE) SetFileError(MapWin32Error(GetLastError()));
}

int File::Write(const void* buffer, unsigned long size, unsigned long* written) {
  if (!buffer) return 3;
  SetFileError(0);
  SetLastError(0);
  DWORD count = 0;
  WriteFile(m_handle, buffer, size, &count, nullptr);
  const int code = MapWin32Error(GetLastError());
  SetFileError(code);
  if (written) *written = count;
  return code;
}

int File::Seek(long distance, unsigned long method, unsigned long* position) {
  SetFileError(0);
  SetLastError(0);
  // The null high part limits the move to a signed 32-bit distance; position receives 0xFFFFFFFF
  // on failure.
  const DWORD newPosition = SetFilePointer(m_handle, static_cast<LONG>(distance), nullptr, method);
  if (position) *position = newPosition;
  const int code = MapWin32Error(GetLastError());
  SetFileError(code);
  return code;
}

void File::Close() {
  SetFileError(0);
  SetLastError(0);
  CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
  SetFileError(MapWin32Error(GetLastError()));
}
