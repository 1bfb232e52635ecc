// Scan task object 59000/59000: records what it is asked to do, and delivers
// its messages on a framework thread of its own.
#pragma once

#include <memory>
#include <vector>

#include "hostsim/hv_remote/Framework.h"
#include "hostsim/hv_remote/FrameworkThread.h"

namespace hvsim {

class ScanTaskObject : public FrameworkObject {
 public:
  ScanTaskObject();
  void OnAdded(hOBJECT self) override;
  void OnClose() override;

  hOBJECT Self() const { return m_self; }
  std::shared_ptr<FrameworkThread> Thread() const { return m_thread; }

 private:
  hOBJECT m_self = nullptr;
  std::shared_ptr<FrameworkThread> m_thread;
};

}  // namespace hvsim
