// What a run as root trusts to decide a scan (a list of files, a signature
// database): an object owned by root or the running user, writable by nobody
// else. Otherwise another account could choose what root reads or finds.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qvwin32 {

// True when the object `info` describes may be trusted; always true when not
// running as root. False with the reason, in words for a refusal line.
bool TrustedWhenRoot(const struct stat& info, std::string& reason);

}  // namespace qvwin32
