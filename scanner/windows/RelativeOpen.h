// Opening a name relative to a held folder's handle (HeldFolder.h), on Windows.
#pragma once

#include <windows.h>

#include <filesystem>

// Opens `name` (one name, no separator) in the folder `parent` with `access`
// and the NtCreateFile create `options` given (FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE, ...). A reparse point at the name is opened as
// itself, never followed. Null with the Win32 error set on failure.
HANDLE OpenRelative(HANDLE parent, const std::filesystem::path& name, ACCESS_MASK access, ULONG options);
