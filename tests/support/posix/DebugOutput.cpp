// Debugger-output capture over the layer's listener hook.
#include "tests/support/DebugOutput.h"

#include "platform/posix/Win32PosixControl.h"

namespace {

// Forwards debugger output to a capture object while it is registered. The constructor registers
// Deliver with the object itself as context, and the destructor takes the registration back by its
// number; a lock guards the text between appends and reads.
void Deliver(const char* text, void* context) {
  static_cast<DebugOutputCapture*>(context)->Append(text);
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  registration_ = QvAddDebugOutputListener(&Deliver, this);
}

DebugOutputCapture::~DebugOutputCapture() { QvRemoveDebugOutputListener(registration_); }

std::string DebugOutputCapture::Text() const {
  std::lock_guard<std::mutex> guard(lock_);
  return text_;
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  text_.clear();
}

void DebugOutputCapture::Append(const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  text_ += text;
}
