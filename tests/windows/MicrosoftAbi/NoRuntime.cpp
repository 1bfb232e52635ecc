// The run-time pieces of a module built with clang for the Microsoft C++ ABI
// without a run-time library.
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

#include <stdarg.h>

extern "C" {
__declspec(dllimport) int __stdcall wvsprintfA(char* out, const char* format, va_list arguments);

// Byte by byte through volatile pointers, so that the compiler does not turn
// the loops back into calls of these very functions.
void* __cdecl memset(void* to, int value, unsigned int size) {
  volatile unsigned char* bytes = static_cast<unsigned char*>(to);
  for (unsigned int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value);
  return to;
}

void* __cdecl memcpy(void* to, const void* from, unsigned int size) {
  volatile unsigned char* out = static_cast<unsigned char*>(to);
  const volatile unsigned char* in = static_cast<const unsigned char*>(from);
  for (unsigned int i = 0; i < size; ++i) out[i] = in[i];
  return to;
}
}

void operator delete(void* block) noexcept {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}
void operator delete(void* block, unsigned int) noexcept { operator delete(block); }

void PrintLine(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = wvsprintfA(line, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length > 1021) length = 1021;
  line[length++] = '\r';
  line[length++] = '\n';
  unsigned long written = 0;
  WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), line, static_cast<unsigned long>(length),
            &written, nullptr);
}

int Format(char* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int length = wvsprintfA(out, format, arguments);
  va_end(arguments);
  return length < 0 ? 0 : length;
}
