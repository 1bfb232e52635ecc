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

// Opens the folder above the last component of `path` the same way: from the
// root (or the current folder for a relative path), one folder at a time with
// O_NOFOLLOW, every link met on the way followed only under the rule. The
// last component is not looked at: its name goes to `leaf` for the caller to
// open relative to the folder (never by the path again). With `makeMissing`,
// a missing folder on the way is made (mode 0777 less the umask) and opened
// the same way. Returns an O_PATH descriptor, or -1 (errno); a link the rule
// refuses fails with EACCES and sets `*refusedLink` (which may be null).
int OpenParentUnderLinkRule(const char* path, bool makeMissing, std::string& leaf, bool* refusedLink);

// Why a link the rule refuses is refused, in words for a refusal line.
extern const char kRefusedLinkReason[];

}  // namespace qvwin32
