// Capture of the debugger output (OutputDebugStringA) for tests.
#pragma once

#include <mutex>
#include <string>

// While alive, collects every OutputDebugStringA text of the process, in order.
// Several captures may be alive at once; each sees everything.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::string Text() const;
  void Clear();

  // Used by the platform's hook; appends one output text.
  void Append(const char* text);

 private:
  mutable std::mutex lock_;
  std::string text_;
  unsigned registration_ = 0;
};
