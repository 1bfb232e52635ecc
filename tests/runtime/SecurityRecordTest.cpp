// SecurityRecord: the World SID, the ACL of one access-allowed entry, the
// attributes and the descriptor behind the trace-file mutex, all from the module
// heap and all given back.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/TraceSession.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

using SecurityRecordTest = HeapHeldTest;

std::vector<unsigned char> Bytes(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  return std::vector<unsigned char>(bytes, bytes + size);
}

void PutLittleEndian(std::vector<unsigned char>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The SID S-1-1-<subAuthority>: revision 1, one sub-authority, the World
// authority 0 0 0 0 0 1, the sub-authority little-endian.
std::vector<unsigned char> WorldSidBytes(uint32_t subAuthority) {
  std::vector<unsigned char> sid = {1, 1, 0, 0, 0, 0, 0, 1};
  PutLittleEndian(sid, subAuthority, 4);
  return sid;
}

// An ACL of revision 2 holding one access-allowed entry for `sid`: the 8-byte
// header (revision, pad, size, count, pad), then the entry (type 0, flags 0,
// size, mask, SID).
std::vector<unsigned char> AclBytes(uint32_t accessMask, const std::vector<unsigned char>& sid) {
  const uint32_t aceSize = 8 + static_cast<uint32_t>(sid.size());
  const uint32_t aclSize = 8 + aceSize;
  std::vector<unsigned char> acl = {ACL_REVISION, 0};
  PutLittleEndian(acl, aclSize, 2);
  PutLittleEndian(acl, 1, 2);
  PutLittleEndian(acl, 0, 2);
  acl.push_back(ACCESS_ALLOWED_ACE_TYPE);
  acl.push_back(0);
  PutLittleEndian(acl, aceSize, 2);
  PutLittleEndian(acl, accessMask, 4);
  acl.insert(acl.end(), sid.begin(), sid.end());
  return acl;
}

TEST_F(SecurityRecordTest, HoldsTheWorldSidAndOneEntryWithTheMask) {
  struct Case {
    const char* what;
    unsigned long subAuthority;
    unsigned long accessMask;
  };
  const Case cases[] = {
      {"the trace-file mutex: Everyone, full access", SECURITY_WORLD_RID, GENERIC_ALL},
      {"another sub-authority and mask", 0x12345678ul, GENERIC_READ | GENERIC_WRITE},
  };
  for (const Case& c : cases) {
    const long liveBefore = HVControlHeapLiveBlocks();
    SecurityRecord* record = SecurityRecord::Create(c.subAuthority, c.accessMask);
    ASSERT_NE(nullptr, record) << c.what;
    EXPECT_EQ(liveBefore + 3, HVControlHeapLiveBlocks())
        << c.what << ": the record, the SID copy and the ACL";

    const std::vector<unsigned char> sid = WorldSidBytes(static_cast<uint32_t>(c.subAuthority));
    ASSERT_NE(nullptr, record->sid) << c.what;
    EXPECT_EQ(sid.size(), GetLengthSid(record->sid)) << c.what;
    EXPECT_EQ(sid, Bytes(record->sid, sid.size())) << c.what;

    // The ACL block is exactly as long as the SID plus 16 and filled by the entry.
    const std::vector<unsigned char> acl = AclBytes(static_cast<uint32_t>(c.accessMask), sid);
    ASSERT_EQ(sid.size() + 16, acl.size());
    ASSERT_NE(nullptr, record->acl) << c.what;
    EXPECT_EQ(acl, Bytes(record->acl, acl.size())) << c.what;

    SECURITY_ATTRIBUTES* attributes = SecurityRecord::Attributes(record);
    ASSERT_EQ(&record->attributes, attributes) << c.what;
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), static_cast<size_t>(attributes->nLength)) << c.what;
    EXPECT_EQ(static_cast<void*>(&record->descriptor), attributes->lpSecurityDescriptor) << c.what;
    EXPECT_FALSE(attributes->bInheritHandle) << c.what;

    // An absolute descriptor whose DACL is present, not defaulted, and is the record's ACL.
    EXPECT_EQ(SECURITY_DESCRIPTOR_REVISION, record->descriptor.Revision) << c.what;
    EXPECT_EQ(SE_DACL_PRESENT, record->descriptor.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED))
        << c.what;
    EXPECT_EQ(record->acl, record->descriptor.Dacl) << c.what;

    SecurityRecord::Destroy(record);
    EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks()) << c.what << ": every block given back";
  }
}

TEST_F(SecurityRecordTest, NullRecordHasNoAttributesAndDestroysToNothing) {
  const long liveBefore = HVControlHeapLiveBlocks();
  EXPECT_EQ(nullptr, SecurityRecord::Attributes(nullptr));
  SecurityRecord::Destroy(nullptr);
  EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks());
}

TEST_F(SecurityRecordTest, AFailedAllocationPassesOutAndLeavesNoBlock) {
  // The record, the SID copy and the ACL are the three allocations.
  for (int skip = 0; skip < 3; ++skip) {
    const long liveBefore = HVControlHeapLiveBlocks();
    HVControlHeapFailAlloc(skip, 1);
    int code = 0;
    SecurityRecord* record = nullptr;
    try {
      record = SecurityRecord::Create(SECURITY_WORLD_RID, GENERIC_ALL);
    } catch (const CLMemoryException& e) {
      code = e.code;
    }
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(nullptr, record) << "failing allocation " << skip;
    EXPECT_EQ(1, code) << "failing allocation " << skip;
    EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks()) << "failing allocation " << skip;
  }
}

}  // namespace
