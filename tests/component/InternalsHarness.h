// For tests that reach the component's internals directly: a module-heap
// reference on the framework heap for the test's duration, so that every block
// the code under test takes is counted and must come back.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/DebugOutput.h"
#include "runtime/ModuleHeap.h"
#include "runtime/TraceSession.h"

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

// The component's trace lines while its internals are driven directly: a
// trace session of this process at `level`, and the debugger output captured.
class ComponentTraceScope {
 public:
  explicit ComponentTraceScope(uint32_t level) {
    HVControlRegistryUseMemory();
    HVControlRegistrySetDWord("Software\\QuenvarLab\\Components\\101", "TraceLevel", level);
    TraceSessionOpen(257);
  }
  ~ComponentTraceScope() { TraceSessionClose(); }
  ComponentTraceScope(const ComponentTraceScope&) = delete;
  ComponentTraceScope& operator=(const ComponentTraceScope&) = delete;

  // Component lines that begin with `prefix`.
  size_t Count(const std::string& prefix) const {
    const std::string text = m_capture.Text();
    const std::string tagged = "QVONDEMAND : " + prefix;
    size_t count = 0;
    for (size_t at = text.find(tagged); at != std::string::npos; at = text.find(tagged, at + 1)) ++count;
    return count;
  }

 private:
  DebugOutputCapture m_capture;
};
