// SIDs, ACLs and security descriptors: the exact bytes of the Everyone SID and
// of an ACL with one access-allowed entry, and the failures.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Win32.h"

namespace {

// Pins the memory layout of SIDs and ACLs by comparing raw bytes with literal vectors, so a change
// in field order, size or byte order fails even if the API still agrees with itself. Bytes copies
// the memory for that comparison, and WorldSid supplies the SID that most of the tests build on. A
// test that checks the last error clears it first, so the code it reads comes from the failing
// call. Each SID is allocated by the call and goes back through FreeSid.
std::vector<unsigned char> Bytes(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  return std::vector<unsigned char>(bytes, bytes + size);
}

// The caller owns the result and must pass it to FreeSid.
PSID WorldSid() {
  SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
  PSID sid = nullptr;
  // The count of 1 means only the first sub-authority is used; the seven zeros just fill the
  // parameters. EXPECT is used because a fatal ASSERT cannot return from a function with a result,
  // so callers may receive null.
  EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

}  // namespace

TEST(Security, EveryoneSidBytes) {
  PSID sid = WorldSid();
  ASSERT_NE(nullptr, sid);
  EXPECT_TRUE(IsValidSid(sid));
  // An 8-byte header and 4 bytes for each sub-authority: 8 + 1 * 4 = 12. Fatal, because the next
  // check reads 12 bytes.
  ASSERT_EQ(12u, GetLengthSid(sid));
  std::vector<unsigned char> expected = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(expected, Bytes(sid, 12));
  unsigned char copy[12];
  EXPECT_TRUE(CopySid(sizeof(copy), copy, sid));
  EXPECT_EQ(expected, Bytes(copy, 12));
  EXPECT_TRUE(EqualSid(copy, sid));
  // One byte short of the SID's length, so the copy must be refused.
  unsigned char small[11];
  EXPECT_FALSE(CopySid(sizeof(small), small, sid));
  EXPECT_EQ(nullptr, FreeSid(sid));
}

TEST(Security, SidWithSeveralSubAuthoritiesIsLittleEndian) {
  SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  PSID sid = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 0x01020304, 0, 0, 0, 0, 0, 0, &sid));
  ASSERT_EQ(16u, GetLengthSid(sid));
  // Sub-authorities are stored low byte first, so 0x01020304 becomes 4, 3, 2, 1, while the
  // six-byte authority keeps its 5 in the last place.
  std::vector<unsigned char> expected = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(expected, Bytes(sid, 16));
  PSID world = WorldSid();
  EXPECT_FALSE(EqualSid(sid, world));
  FreeSid(world);
  FreeSid(sid);
  SetLastError(0);
  // A SID made here can have at most eight sub-authorities, so a count of nine is refused.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(1337u, GetLastError());  // ERROR_INVALID_SID
}

TEST(Security, AclWithOneAccessAllowedEntry) {
  PSID sid = WorldSid();
  // Exactly one entry fits: 8 bytes of ACL header, 8 of entry header and access mask, and the
  // 12-byte SID make 28.
  DWORD length = GetLengthSid(sid) + 16;
  // The non-zero fill proves that the calls write the zero bytes expected below, reserved ones
  // included.
  std::vector<unsigned char> block(length, 0xCC);
  PACL acl = reinterpret_cast<PACL>(block.data());
  ASSERT_TRUE(InitializeAcl(acl, length, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
  std::vector<unsigned char> expected = {
      2, 0, 28, 0, 1, 0, 0, 0,                // ACL: revision, size 28, one entry
      0, 0, 20, 0, 0x00, 0x00, 0x00, 0x10,    // entry: allowed, size 20, GENERIC_ALL
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,     // S-1-1-0
  };
  EXPECT_EQ(expected, block);
  // No room for a second entry.
  SetLastError(0);
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
  EXPECT_EQ(1344u, GetLastError());  // ERROR_ALLOTTED_SPACE_EXCEEDED
  // The refused call must leave the size, the entry count and the first entry as they were.
  EXPECT_EQ(expected, block);
  FreeSid(sid);
}

TEST(Security, AclTooSmallForItsHeader) {
  // Half of the 8-byte ACL header.
  unsigned char block[4];
  SetLastError(0);
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(block), sizeof(block), ACL_REVISION));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(Security, DescriptorWithADacl) {
  PSID sid = WorldSid();
  std::vector<unsigned char> block(GetLengthSid(sid) + 16);
  PACL acl = reinterpret_cast<PACL>(block.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(block.size()), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  EXPECT_EQ(1, descriptor.Revision);
  // The descriptor holds the pointer and no copy, so block must outlive its use in CreateMutexA.
  EXPECT_EQ(acl, descriptor.Dacl);
  EXPECT_EQ(0x0004, descriptor.Control);  // DACL present, not defaulted
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  // The security given to a named mutex: it opens for everybody.
  HANDLE mutex = CreateMutexA(&attributes, FALSE, "QVPlatformTest_EveryoneMutex");
  EXPECT_NE(nullptr, mutex);
  CloseHandle(mutex);
  SetLastError(0);
  EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
  EXPECT_EQ(1305u, GetLastError());  // ERROR_UNKNOWN_REVISION
  FreeSid(sid);
}
