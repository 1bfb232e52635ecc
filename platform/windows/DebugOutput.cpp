// Debugger-output capture on Windows: OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C with the text's length and address; a vectored handler
// sees it before anyone else and passes it on unchanged.
#include "platform/DebugOutput.h"

#include <windows.h>

#include <vector>

namespace {

// Copies the process's debugger output into every live DebugOutputCapture. The first capture
// installs one shared handler, which appends each text to all listed captures, and the last one to
// go removes it. The shared lock guards the list and the handler, each capture's own lock guards
// its text, and the shared one is taken first.
const DWORD kDebugPrintException = 0x40010006;

struct Captures {
  std::mutex lock;
  std::vector<DebugOutputCapture*> alive;
  PVOID handler = nullptr;
};

// Never destroyed, so it stays usable at exit whatever the order in which static objects are
// destroyed.
Captures& AllCaptures() {
  static Captures* captures = new Captures;
  return *captures;
}

LONG CALLBACK OnException(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != kDebugPrintException || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  if (text == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  Captures& captures = AllCaptures();
  // Held through the loop, so a capture's destructor cannot finish while a text is being appended
  // to it.
  std::lock_guard<std::mutex> guard(captures.lock);
  for (DebugOutputCapture* capture : captures.alive) capture->Append(text);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  Captures& captures = AllCaptures();
  std::lock_guard<std::mutex> guard(captures.lock);
  // The 1 puts this handler at the front of the vectored handlers.
  if (captures.handler == nullptr) captures.handler = AddVectoredExceptionHandler(1, &OnException);
  captures.alive.push_back(this);
  registration_ = 1;
}

DebugOutputCapture::~DebugOutputCapture() {
  Captures& captures = AllCaptures();
  std::lock_guard<std::mutex> guard(captures.lock);
  for (auto it = captures.alive.begin(); it != captures.alive.end(); ++it) {
    if (*it == this) {
      captures.alive.erase(it);
      break;
    }
  }
  if (captures.alive.empty() && captures.handler != nullptr) {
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
