// What the layer reads from Win32 security attributes.
#pragma once

#include "platform/posix/Win32Posix.h"

namespace qvwin32 {

// True when the attributes' DACL lets every account in: a null DACL, or an
// access-allowed entry for S-1-1-0 (Everyone). Objects created with such
// attributes are made accessible to every user of the system.
bool GrantsEveryone(const SECURITY_ATTRIBUTES* attributes);

}  // namespace qvwin32
