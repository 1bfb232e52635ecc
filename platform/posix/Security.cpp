// SIDs, ACLs and security descriptors with their Win32 byte layouts:
// SID = revision, sub-authority count, 6-byte authority, 32-bit sub-authorities;
// ACL = 8-byte header then entries; ACCESS_ALLOWED_ACE = 4-byte header, mask, SID.
#include <stdlib.h>

#include "platform/posix/Security.h"

namespace {

// Builds, checks and reads SIDs, ACLs and security descriptors as raw byte buffers, reporting
// failure through SetLastError and a FALSE, zero or false result. A caller allocates a SID,
// prepares an ACL in its own buffer, appends allow entries to it, and attaches it to an
// initialised descriptor. GrantsEveryone then walks that chain from the attributes down to the
// entries. Each step relies on the revision byte written by the one before, so the initialising
// calls come first. The descriptor keeps only a pointer to the ACL, so the ACL must outlive it.
const DWORD kSidHeaderSize = 8;
const DWORD kAceFixedSize = 8;  // header and mask
const DWORD kAclRevisionDs = 4;
const long kErrorInvalidSid = 1337L;
const long kErrorAllottedSpaceExceeded = 1344L;
const long kErrorUnknownRevision = 1305L;
const long kErrorInvalidAcl = 1336L;

// Needs a non-null SID with a readable count byte, so callers run IsValidSid first. One
// sub-authority gives 8 + 4 = 12 bytes.
DWORD SidLength(const BYTE* sid) { return kSidHeaderSize + 4u * sid[1]; }

// Checks the header alone. The entries may still be malformed, so code that walks them tests each
// one against AclSize.
bool ValidAcl(const ACL* acl) {
  return acl != nullptr && (acl->AclRevision == ACL_REVISION || acl->AclRevision == kAclRevisionDs) &&
         acl->AclSize >= sizeof(ACL);
}

}  // namespace

extern "C" {

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                              DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                              DWORD subAuthority6, DWORD subAuthority7, PSID* sid) {
  // The output pointer is written only on success, so a failed call leaves the caller's variable
  // as it was.
  if (authority == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The signature carries eight values, so a larger count would read past the values array below.
  if (subAuthorityCount > 8) {
    SetLastError(kErrorInvalidSid);
    return FALSE;
  }
  DWORD values[8] = {subAuthority0, subAuthority1, subAuthority2, subAuthority3,
                     subAuthority4, subAuthority5, subAuthority6, subAuthority7};
  // The block has exactly the length SidLength later computes from the count byte: two
  // sub-authorities take 16 bytes. The caller owns it and releases it with FreeSid.
  BYTE* bytes = static_cast<BYTE*>(malloc(kSidHeaderSize + 4u * subAuthorityCount));
  if (bytes == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  bytes[0] = SID_REVISION;
  bytes[1] = subAuthorityCount;
  // The six authority bytes are copied in the order given, unlike the sub-authorities, which are
  // split into bytes low end first.
  memcpy(bytes + 2, authority->Value, 6);
  for (BYTE i = 0; i < subAuthorityCount; ++i) {
    // Sub-authorities are little-endian 32-bit values.
    for (int b = 0; b < 4; ++b) bytes[kSidHeaderSize + 4u * i + b] = static_cast<BYTE>(values[i] >> (8 * b));
  }
  *sid = bytes;
  return TRUE;
}

// Only for SIDs from AllocateAndInitializeSid, because the pointer goes straight to free. Null is
// harmless, and the result is always null.
PVOID FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

// Looks at the first two bytes only. It cannot know how large the buffer is, so the caller vouches
// that the sub-authorities are really there.
BOOL IsValidSid(PSID sid) {
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return bytes != nullptr && bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Zero means an invalid SID, since a valid one is at least 8 bytes long. The last error is left
// untouched on success.
DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) {
    SetLastError(kErrorInvalidSid);
    return 0;
  }
  return SidLength(static_cast<const BYTE*>(sid));
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  if (!IsValidSid(source)) {
    SetLastError(kErrorInvalidSid);
    return FALSE;
  }
  DWORD length = SidLength(static_cast<const BYTE*>(source));
  // A null destination is reported as a buffer that is too small. Nothing is written unless the
  // whole SID fits.
  if (destination == nullptr || destinationLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(destination, source, length);
  return TRUE;
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  if (!IsValidSid(sid1) || !IsValidSid(sid2)) {
    SetLastError(kErrorInvalidSid);
    return FALSE;
  }
  DWORD length = SidLength(static_cast<const BYTE*>(sid1));
  // FALSE has two meanings here, so the last error is cleared once both SIDs are valid:
  // ERROR_SUCCESS with FALSE means they differ, while the invalid SID error means no comparison
  // took place.
  SetLastError(ERROR_SUCCESS);
  // The lengths are compared first, so memcmp does not read past the shorter SID.
  return length == SidLength(static_cast<const BYTE*>(sid2)) && memcmp(sid1, sid2, length) == 0;
}

BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision) {
  // AclSize is a 16-bit field, so a length above 0xFFFF would be truncated when stored.
  if (acl == nullptr || (aclRevision != ACL_REVISION && aclRevision != kAclRevisionDs) ||
      aclLength > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aclLength < sizeof(ACL)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  acl->AclRevision = static_cast<BYTE>(aclRevision);
  acl->Sbz1 = 0;
  // The size covers the whole buffer, header and free space included. AddAccessAllowedAce uses it
  // as the limit for new entries.
  acl->AclSize = static_cast<WORD>(aclLength);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask, PSID sid) {
  if (!ValidAcl(acl)) {
    SetLastError(kErrorInvalidAcl);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(kErrorInvalidSid);
    return FALSE;
  }
  if (aceRevision != ACL_REVISION && aceRevision != kAclRevisionDs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Find the end of the entries already present, never walking past AclSize.
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  // Offsets count from the start of the ACL, header included, so they compare directly with
  // AclSize.
  DWORD used = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // The entry header must lie inside the ACL before its size field can be read.
    if (used + sizeof(ACE_HEADER) > acl->AclSize) {
      SetLastError(kErrorInvalidAcl);
      return FALSE;
    }
    WORD size;
    memcpy(&size, base + used + 2, sizeof(size));
    // A size below the header's would keep the walk from moving on properly, and zero would leave
    // it on the same entry. A size running past AclSize would carry the offset outside the buffer.
    if (size < sizeof(ACE_HEADER) || used + size > acl->AclSize) {
      SetLastError(kErrorInvalidAcl);
      return FALSE;
    }
    used += size;
  }
  DWORD sidLength = SidLength(static_cast<const BYTE*>(sid));
  DWORD aceSize = kAceFixedSize + sidLength;
  // With a 12-byte SID the entry takes 8 + 12 = 20 bytes, so an empty ACL needs an AclSize of at
  // least 28 to hold it.
  if (used + aceSize > acl->AclSize) {
    SetLastError(kErrorAllottedSpaceExceeded);
    return FALSE;
  }
  BYTE* ace = base + used;
  ace[0] = ACCESS_ALLOWED_ACE_TYPE;
  ace[1] = 0;
  WORD size = static_cast<WORD>(aceSize);
  // The fields are copied with memcpy so that the entry's address needs no particular alignment.
  memcpy(ace + 2, &size, sizeof(size));
  memcpy(ace + 4, &accessMask, sizeof(accessMask));
  memcpy(ace + kAceFixedSize, sid, sidLength);
  // The count rises only after the entry is complete, and every failure returns before the first
  // write, so a failed call leaves the ACL unchanged.
  ++acl->AceCount;
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(kErrorUnknownRevision);
    return FALSE;
  }
  SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // Clearing everything leaves no control flags and a null DACL pointer, so GrantsEveryone answers
  // false until a DACL is set.
  memset(sd, 0, sizeof(*sd));
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(kErrorUnknownRevision);
    return FALSE;
  }
  // Without a DACL the other two arguments are ignored, and both flags and the old pointer are
  // cleared together.
  if (!daclPresent) {
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    return TRUE;
  }
  sd->Control = static_cast<WORD>(sd->Control | SE_DACL_PRESENT);
  if (daclDefaulted) sd->Control = static_cast<WORD>(sd->Control | SE_DACL_DEFAULTED);
  else sd->Control = static_cast<WORD>(sd->Control & ~SE_DACL_DEFAULTED);
  // The pointer is stored without copying or checking the ACL. Null is accepted, and together with
  // the present flag it means access for everyone.
  sd->Dacl = dacl;
  return TRUE;
}

}  // extern "C"

namespace qvwin32 {

bool GrantsEveryone(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return false;
  const SECURITY_DESCRIPTOR* sd =
      static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  // An absent DACL is not the same as a null one: without the present flag the answer is false,
  // whatever the pointer holds.
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION || (sd->Control & SE_DACL_PRESENT) == 0) {
    return false;
  }
  // A present but null DACL lets everybody in.
  if (sd->Dacl == nullptr) return true;
  if (!ValidAcl(sd->Dacl)) return false;
  // S-1-1-0 in bytes: revision, one sub-authority, authority 1 in six bytes, then a zero
  // sub-authority.
  static const BYTE kWorld[12] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const BYTE* base = reinterpret_cast<const BYTE*>(sd->Dacl);
  DWORD offset = sizeof(ACL);
  for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
    // Both the size and the mask are read below, so all 8 fixed bytes must fit, not just the
    // 4-byte header.
    if (offset + kAceFixedSize > sd->Dacl->AclSize) return false;
    WORD size;
    DWORD mask;
    memcpy(&size, base + offset + 2, sizeof(size));
    memcpy(&mask, base + offset + 4, sizeof(mask));
    if (size < kAceFixedSize || offset + size > sd->Dacl->AclSize) return false;
    // The size test comes before memcmp, so the comparison stays inside the entry: it needs at
    // least 8 + 12 = 20 bytes.
    if (base[offset] == ACCESS_ALLOWED_ACE_TYPE && size >= kAceFixedSize + sizeof(kWorld) &&
        memcmp(base + offset + kAceFixedSize, kWorld, sizeof(kWorld)) == 0 &&
        (mask & (GENERIC_ALL | MUTEX_ALL_ACCESS | SYNCHRONIZE)) != 0) {
      return true;
    }
    offset += size;
  }
  return false;
}

}  // namespace qvwin32
