// The process-wide table of kernel-object handles (files, mutexes). A handle is
// a small number, never a pointer, so a stale or invented handle is recognised
// and answered with ERROR_INVALID_HANDLE instead of being dereferenced.
#pragma once

#include <memory>

#include "platform/posix/Win32Posix.h"

namespace qvwin32 {

class KernelObject {
 public:
  enum Kind { kFile, kMutex };
  virtual ~KernelObject() = default;
  virtual Kind GetKind() const = 0;
  // Called by CloseHandle on the closing thread, after the handle left the
  // table. Resources go in the destructor, once no call uses the object.
  virtual void OnClose() {}
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error untouched).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

}  // namespace qvwin32
