// Opening a path under the rule Linux applies to symbolic links in sticky,
// world-writable folders (its protected_symlinks setting), whatever that
// setting is: such a link is followed only when its owner is the process's
// user or the folder's owner. Otherwise another user could plant a link in
// /tmp and make the process open, create or append to a file of their choice.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvwin32 {

// open(2) with `flags` and `mode`, walking the path one component at a time
// and checking every symbolic link met on the way. A refused link fails with
// EACCES; more than 40 links with ELOOP. Returns the descriptor or -1 (errno).
int OpenUnderLinkRule(const char* path, int flags, mode_t mode);

// Resolves `path` under the same rule without opening what it names: returns
// a descriptor (O_PATH) of the folder that holds the object, and puts the
// object's name in that folder in `leaf`. A last component that is a link is
// followed, under the rule, to the name it points at; that name may not exist
// yet, and the caller looks at it relative to the folder (never by the path
// again). Returns -1 (errno) on failure; a link the rule refuses fails with
// EACCES and sets `*refusedLink` (which may be null) to true.
int ResolveUnderLinkRule(const char* path, std::string& leaf, bool* refusedLink);

}  // namespace qvwin32
