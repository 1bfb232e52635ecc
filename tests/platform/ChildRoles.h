// Roles that the platform test program plays when a test starts it again as a
// child process. The child runs the disabled test ChildRole.Play, which reads
// its role from the environment.
#pragma once

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace childrole {

// Environment variable names.
extern const char* const kRole;    // what to do
extern const char* const kName;    // the mutex name
extern const char* const kFolder;  // folder for marker files and shared files
extern const char* const kCount;   // how many lines to append

// Starts this test program as a child playing `role`.
bool StartChild(ChildProcess& child, const std::string& role, const std::string& mutexName,
                const std::string& folder, int count = 0);

#if !defined(_WIN32)
// The same, run as the unprivileged account "nobody" (uid and gid 65534)
// through setpriv; possible only when this process runs as root.
bool StartChildAsNobody(ChildProcess& child, const std::string& role, const std::string& mutexName,
                        const std::string& folder, int count = 0);
#endif

// Marker files: a process makes one to tell another something happened.
void MakeMarker(const std::string& path);
bool MarkerExists(const std::string& path);
// Polls for a marker for up to `timeoutMs`.
bool WaitForMarker(const std::string& path, unsigned timeoutMs);

}  // namespace childrole
