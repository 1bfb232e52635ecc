// Last-error state and the translation of POSIX errno values to Win32 error
// numbers, shared by the implementation files of the layer.
#pragma once

#include "platform/posix/Win32Posix.h"

namespace qvwin32 {

// Win32 error number for an errno value of a file or system call.
DWORD ErrorFromErrno(int error);

// Sets the last error from errno (translated) and returns it.
DWORD SetLastErrorFromErrno(int error);

}  // namespace qvwin32
