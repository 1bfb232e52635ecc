// Debugger-output capture on Windows: OutputDebugStringA raises the debug-print
// exception (0x40010006) with the text's length and address; a vectored handler,
// which runs before the handler inside OutputDebugStringA, copies the text to
// every live capture and lets the exception go on to its normal handling.
#include "tests/support/DebugOutput.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/Win32.h"

namespace {

const DWORD kDebugPrintException = 0x40010006;

struct Captures {
  std::mutex lock;
  std::vector<DebugOutputCapture*> live;
  void* handler = nullptr;
};

Captures& TheCaptures() {
  static Captures* captures = new Captures;  // outlives every static capture
  return *captures;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != kDebugPrintException || record->NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  // Parameter 0: length including the terminating NUL; parameter 1: the text.
  size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  if (text == nullptr || length == 0) return EXCEPTION_CONTINUE_SEARCH;
  std::string copy(text, strnlen(text, length));
  Captures& captures = TheCaptures();
  std::lock_guard<std::mutex> guard(captures.lock);
  for (DebugOutputCapture* capture : captures.live) capture->Append(copy.c_str());
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  Captures& captures = TheCaptures();
  std::lock_guard<std::mutex> guard(captures.lock);
  if (captures.handler == nullptr) captures.handler = AddVectoredExceptionHandler(1, &OnException);
  captures.live.push_back(this);
  registration_ = 1;
}

DebugOutputCapture::~DebugOutputCapture() {
  Captures& captures = TheCaptures();
  std::lock_guard<std::mutex> guard(captures.lock);
  captures.live.erase(std::remove(captures.live.begin(), captures.live.end(), this),
                      captures.live.end());
  if (captures.live.empty() && captures.handler != nullptr) {
    RemoveVectoredExceptionHandler(captures.handler);
    captures.handler = nullptr;
  }
}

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
