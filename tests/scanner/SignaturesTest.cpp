// The built-in engine's signature rule for the standard anti-virus test file.
#include <stdint.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"

namespace {

struct SignatureCase {
  const char* name;
  std::string content;
  bool detected;
};

class SignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTest, FollowsTheTestFileRule) {
  const SignatureCase& c = GetParam();
  const uint8_t* head = reinterpret_cast<const uint8_t*>(c.content.data());
  // Only the head is handed over, capped at SIGNATURE_HEAD_SIZE, while the third argument is the
  // uncapped size. The matcher can thus judge the total length without seeing every byte.
  size_t headSize = std::min(c.content.size(), size_t(SIGNATURE_HEAD_SIZE));
  const ScanSignature* found = MatchSignature(head, headSize, c.content.size());
  EXPECT_EQ(found != nullptr, c.detected);
  // A null result is the expected outcome of the negative rows, so the name is read only after a
  // match.
  if (found) {
    EXPECT_STREQ(found->name, "EICAR-Test-File");
  }
}

// The 68 characters must come first, and only white space or 0x1A may follow, up to 128 bytes in
// total: 60 spaces still match, 61 make 129 and do not.
INSTANTIATE_TEST_SUITE_P(
    TestFile, SignatureTest,
    ::testing::Values(
        SignatureCase{"Exact", TestVirusString(), true},
        SignatureCase{"TrailingWhiteSpace", TestVirusString() + " \t\r\n\x1A", true},
        SignatureCase{"PaddedTo128", TestVirusString() + std::string(128 - 68, ' '), true},
        SignatureCase{"LongerThan128", TestVirusString() + std::string(129 - 68, ' '), false},
        SignatureCase{"TrailingText", TestVirusString() + "x", false},
        SignatureCase{"OneCharacterShort", TestVirusString().substr(0, 67), false},
        SignatureCase{"NotAtTheStart", " " + TestVirusString(), false},
        SignatureCase{"Empty", std::string(), false}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

TEST(TestVirusString, IsTheStandardSixtyEightCharacters) {
  std::string s = TestVirusString();
  // Must stop the test on failure, because size() - 5 below would wrap around on a shorter string.
  ASSERT_EQ(s.size(), 68u);
  EXPECT_EQ(s.substr(0, 3), "X5O");
  EXPECT_EQ(s.substr(s.size() - 5), "$H+H*");
  EXPECT_NE(s.find("STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
}

}  // namespace
