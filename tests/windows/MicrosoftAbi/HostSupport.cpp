// The pieces the Microsoft-ABI host programs share.
#include "tests/windows/MicrosoftAbi/HostSupport.h"

#include "tests/windows/MicrosoftAbi/NoRuntime.h"

namespace {

const unsigned long kGenericWrite = 0x40000000;
const unsigned long kCreateAlways = 2;
void* const kInvalidHandle = reinterpret_cast<void*>(-1);

}  // namespace

unsigned Length(const char* text) {
  unsigned n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// The loop stops at the end of a or at the first difference, so the last comparison holds only
// when both strings end together: "stop" against "stopped" compares NUL with 'p'.
bool SameText(const char* a, const char* b) {
  unsigned i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

// The result is built aside and then copied, so to may be a or b itself, as in AntivirusTestText.
// Text past 511 characters is cut; the buffer is shared between calls.
void Join(char* to, const char* a, const char* b) {
  static char joined[512];  // static: no frame needs a stack probe
  unsigned n = 0;
  for (unsigned i = 0; a[i] != '\0' && n < 511; ++i) joined[n++] = a[i];
  for (unsigned i = 0; b[i] != '\0' && n < 511; ++i) joined[n++] = b[i];
  joined[n] = '\0';
  for (unsigned i = 0; i <= n; ++i) to[i] = joined[i];
}

// Returns a pointer into the command line, just after the last space that has text behind it.
// Trailing spaces stay in the result, and a line without spaces comes back whole.
const char* LastArgument() {
  const char* line = GetCommandLineA();
  const char* last = line;
  for (const char* p = line; *p != '\0'; ++p)
    if (*p == ' ' && p[1] != ' ' && p[1] != '\0') last = p + 1;
  return last;
}

bool WriteSmallFile(const char* path, const char* text) {
  void* file = CreateFileA(path, kGenericWrite, 0, nullptr, kCreateAlways, 0, nullptr);
  if (file == kInvalidHandle) return false;
  unsigned long written = 0;
  WriteFile(file, text, Length(text), &written, nullptr);
  CloseHandle(file);
  return true;
}

const char* AntivirusTestText() {
  static char text[80];
  Join(text, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-", "STANDARD-ANTIVIRUS-");
  Join(text, text, "TEST-FILE!$H+H*");
  return text;
}

// The first 16 bytes are kept for a header, so chunks start at offset 16.
Blob::Blob() : m_size(16) { memset(m_bytes, 0, sizeof(m_bytes)); }

void Blob::Chunk(unsigned long id, const unsigned char* data, unsigned long size) {
  Word(id);
  Word(size);
  for (unsigned long i = 0; i < size; ++i) Byte(data[i]);
}

const void* Blob::Finish() {
  Word(0);
  Word(0);
  unsigned long total = m_size;
  // Steps back to write the total at offset 8, then restores the size. One 4-byte chunk gives 16 +
  // 12 + 8 = 36.
  m_size = 8;
  Word(total);
  m_size = total;
  return m_bytes;
}

void Blob::Byte(unsigned char b) {
  if (m_size < sizeof(m_bytes)) m_bytes[m_size] = b;
  ++m_size;
}

// Low byte first: 1005 (0x3ED) becomes ED 03 00 00.
void Blob::Word(unsigned long w) {
  for (int i = 0; i < 4; ++i) Byte(static_cast<unsigned char>(w >> (8 * i)));
}

// The caller's buffer must hold 24 bytes plus, for each root, 4 and its length; roots carry no
// NUL.
unsigned long ScanSettings(unsigned char* out, const char* const* roots, unsigned long count,
                           unsigned long delayMs) {
  unsigned long words[6] = {0x31535651u, 1, delayMs, 0, 0, count};
  unsigned long n = 0;
  for (unsigned long w : words)
    for (int i = 0; i < 4; ++i) out[n++] = static_cast<unsigned char>(w >> (8 * i));
  for (unsigned long r = 0; r < count; ++r) {
    unsigned long length = Length(roots[r]);
    for (int i = 0; i < 4; ++i) out[n++] = static_cast<unsigned char>(length >> (8 * i));
    for (unsigned long i = 0; i < length; ++i) out[n++] = static_cast<unsigned char>(roots[r][i]);
  }
  return n;
}
