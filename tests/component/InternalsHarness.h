// For tests that reach the component's internals directly: a module-heap
// reference on the framework heap for the test's duration, so that every block
// the code under test takes is counted and must come back.
#pragma once

#include <gtest/gtest.h>

#include "hostsim/hv_remote/HVControl.h"
#include "runtime/ModuleHeap.h"

class ModuleHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    ASSERT_GE(HVGetRoot(&m_root), 0);
    HeapAcquire(m_root);
    m_blocks = HVControlHeapLiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(HVControlHeapLiveBlocks(), m_blocks) << "blocks left on the module heap";
    HeapRelease();
  }

 private:
  hOBJECT m_root = nullptr;
  long m_blocks = 0;
};
