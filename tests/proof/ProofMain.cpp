// The proof suite's main: a child process started by a multi-process test
// carries its role in QV_PROOF_ROLE and runs that role instead of the tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/proof/ProofChildRoles.h"

int main(int argc, char** argv) {
  const char* role = getenv("QV_PROOF_ROLE");
  if (role != nullptr && *role != 0) return RunProofChildRole(role);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
