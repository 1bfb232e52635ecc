// The run-time library functions of msvcrt that glibc lacks: case-blind
// compares and upper-casing (ASCII, as in the "C" locale), the multi-byte
// string functions of the UTF-8 code page, 16-bit string functions and _ftime.
#include "platform/posix/Win32Posix.h"

namespace {

int LowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

extern "C" {

int _stricmp(const char* left, const char* right) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(left);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(right);
  for (;; ++a, ++b) {
    int ca = LowerAscii(*a);
    int cb = LowerAscii(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int _strcmpi(const char* left, const char* right) { return _stricmp(left, right); }

int _strnicmp(const char* left, const char* right, size_t count) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(left);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(right);
  for (size_t i = 0; i < count; ++i) {
    int ca = LowerAscii(a[i]);
    int cb = LowerAscii(b[i]);
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

char* _strupr(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
  }
  return text;
}

char* _strlwr(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(LowerAscii(*p));
  return text;
}

int _ismbcalnum(unsigned int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

unsigned char* _mbscpy(unsigned char* destination, const unsigned char* source) {
  strcpy(reinterpret_cast<char*>(destination), reinterpret_cast<const char*>(source));
  return destination;
}

unsigned char* _mbscat(unsigned char* destination, const unsigned char* source) {
  strcat(reinterpret_cast<char*>(destination), reinterpret_cast<const char*>(source));
  return destination;
}

void _ftime(struct _timeb* result) {
  // The coarse clock is the one `time` reads: with the precise clock the
  // seconds here could be one ahead of `time`'s for part of a tick after each
  // second, and a line stamped from both would go back a second. Its steps
  // (one kernel tick) are finer than the Windows run-time library's.
  struct timespec now;
#ifdef CLOCK_REALTIME_COARSE
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  clock_gettime(CLOCK_REALTIME, &now);
#endif
  time_t seconds = now.tv_sec;
  // The zone's offset and daylight flag hold for a whole second: each thread
  // converts its time once a second, not once a call.
  thread_local time_t zoneSecond = 0;
  thread_local bool zoneKnown = false;
  thread_local short zoneWest = 0;
  thread_local short zoneDaylight = 0;
  if (!zoneKnown || zoneSecond != seconds) {
    struct tm local;
    localtime_r(&seconds, &local);
    // Minutes west of UTC for standard time; the daylight hour is in dstflag.
    long west = -local.tm_gmtoff / 60 + (local.tm_isdst > 0 ? 60 : 0);
    zoneWest = static_cast<short>(west);
    zoneDaylight = static_cast<short>(local.tm_isdst > 0 ? 1 : 0);
    zoneSecond = seconds;
    zoneKnown = true;
  }
  result->time = seconds;
  result->millitm = static_cast<unsigned short>(now.tv_nsec / 1000000);
  result->timezone = zoneWest;
  result->dstflag = zoneDaylight;
}

}  // extern "C"

size_t wcslen(const WideChar* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

WideChar* wcscpy(WideChar* destination, const WideChar* source) {
  size_t i = 0;
  do {
    destination[i] = source[i];
  } while (source[i++] != 0);
  return destination;
}

WideChar* wcsncpy(WideChar* destination, const WideChar* source, size_t count) {
  size_t i = 0;
  for (; i < count && source[i] != 0; ++i) destination[i] = source[i];
  for (; i < count; ++i) destination[i] = 0;
  return destination;
}

WideChar* wcscat(WideChar* destination, const WideChar* source) {
  wcscpy(destination + wcslen(destination), source);
  return destination;
}

int wcscmp(const WideChar* left, const WideChar* right) {
  for (;; ++left, ++right) {
    uint16_t a = static_cast<uint16_t>(*left);
    uint16_t b = static_cast<uint16_t>(*right);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

int wcsncmp(const WideChar* left, const WideChar* right, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t a = static_cast<uint16_t>(left[i]);
    uint16_t b = static_cast<uint16_t>(right[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
  return 0;
}

const WideChar* wcschr(const WideChar* text, WideChar character) {
  for (;; ++text) {
    if (*text == character) return text;
    if (*text == 0) return nullptr;
  }
}

WideChar* wcschr(WideChar* text, WideChar character) {
  return const_cast<WideChar*>(wcschr(static_cast<const WideChar*>(text), character));
}
