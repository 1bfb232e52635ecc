// A thin object over one Win32 file handle, with a process-wide error code.
#pragma once

#include "platform/Win32.h"

class File {
 public:
  File() = default;
  ~File();  // closes a handle that is still open
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens as the flags word says; a handle still open from an earlier Open is
  // closed first. Afterwards LastFileError() is 0 exactly when the file is open.
  void Open(const char* name, unsigned long flags);
  int Write(const void* buffer, unsigned long size, unsigned long* written);
  int Seek(long distance, unsigned long method, unsigned long* position);
  void Close();
  bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
  // Open on a regular file: not a FIFO, a device or anything else that may
  // block a writer or never end.
  bool IsRegularFile() const { return IsOpen() && GetFileType(m_handle) == FILE_TYPE_DISK; }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// The file error code of the most recent File operation of any thread; 0 is success.
int LastFileError();
// Win32 error number -> file error code.
int MapWin32Error(unsigned long win32Error);

// Open flags: bit 2 read+write, bit 8 random access, bit 15 temporary/delete on close,
// bits 16-23 creation disposition, bits 25-31 share mode.
enum : unsigned long { TRACE_FILE_OPEN_FLAGS = 0x06040104ul };

// The CreateFileA arguments that an open flags word stands for.
struct FileOpenParams {
  unsigned long access;
  unsigned long shareMode;
  unsigned long disposition;
  unsigned long flagsAndAttributes;
};
FileOpenParams DecodeOpenFlags(unsigned long flags);
