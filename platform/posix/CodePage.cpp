// MultiByteToWideChar and WideCharToMultiByte. The ANSI and OEM code pages of
// this layer are UTF-8, so CP_ACP, CP_OEMCP and CP_UTF8 all convert UTF-8.
#include "platform/posix/Utf.h"
#include "platform/posix/Win32Posix.h"

namespace {

bool KnownCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8;
}

// Appends units to an optional bounded output; counts them always.
template <typename Unit>
class BoundedOutput {
 public:
  BoundedOutput(Unit* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {}
  // False once the output buffer is full (only when a buffer was given).
  bool Put(const Unit* units, int count) {
    if (buffer_ != nullptr) {
      if (count > capacity_ - written_) return false;
      for (int i = 0; i < count; ++i) buffer_[written_ + i] = units[i];
    }
    written_ += count;
    return true;
  }
  // Puts a run of ASCII units of the other width, one output unit each; stops
  // where the buffer is full, as putting them one at a time would.
  template <typename From>
  bool PutAscii(const From* units, int count) {
    if (buffer_ != nullptr) {
      int room = capacity_ - written_;
      int fits = count < room ? count : room;
      for (int i = 0; i < fits; ++i) buffer_[written_ + i] = static_cast<Unit>(units[i]);
      if (fits < count) {
        written_ += fits;
        return false;
      }
    }
    written_ += count;
    return true;
  }
  int Written() const { return written_; }

 private:
  Unit* buffer_;
  int capacity_;
  int written_ = 0;
};

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                        WideChar* wide, int wideCount) {
  if (!KnownCodePage(codePage) || multiByte == nullptr || multiByteCount == 0 ||
      multiByteCount < -1 || wideCount < 0 || (wideCount > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD allowed = MB_ERR_INVALID_CHARS | (codePage == CP_UTF8 ? 0u : MB_PRECOMPOSED);
  if ((flags & ~allowed) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t length = multiByteCount == -1 ? strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(multiByte);
  const unsigned char* end = cursor + length;
  BoundedOutput<WideChar> output(wideCount == 0 ? nullptr : wide, wideCount);
  while (cursor < end) {
    // ASCII, by far the most common text, converts byte for unit.
    if (*cursor < 0x80) {
      const unsigned char* run = cursor;
      while (run < end && *run < 0x80) ++run;
      if (!output.PutAscii(cursor, static_cast<int>(run - cursor))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      cursor = run;
      continue;
    }
    uint32_t codePoint;
    if (!qvwin32::DecodeUtf8(&cursor, end, &codePoint) && (flags & MB_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    WideChar units[2];
    int count = qvwin32::EncodeUtf16(codePoint, units);
    if (!output.Put(units, count)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  return output.Written();
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WideChar* wide, int wideCount,
                        LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar) {
  if (!KnownCodePage(codePage) || wide == nullptr || wideCount == 0 || wideCount < -1 ||
      multiByteCount < 0 || (multiByteCount > 0 && multiByte == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (codePage == CP_UTF8) {
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (defaultChar != nullptr || usedDefaultChar != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  size_t length = 0;
  if (wideCount == -1) {
    while (wide[length] != 0) ++length;
    ++length;
  } else {
    length = static_cast<size_t>(wideCount);
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  const WideChar* cursor = wide;
  const WideChar* end = wide + length;
  BoundedOutput<char> output(multiByteCount == 0 ? nullptr : multiByte, multiByteCount);
  while (cursor < end) {
    // ASCII, by far the most common text, converts unit for byte.
    if (static_cast<uint16_t>(*cursor) < 0x80) {
      const WideChar* run = cursor;
      while (run < end && static_cast<uint16_t>(*run) < 0x80) ++run;
      if (!output.PutAscii(cursor, static_cast<int>(run - cursor))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      cursor = run;
      continue;
    }
    uint32_t codePoint;
    char units[4];
    int count;
    if (qvwin32::DecodeUtf16(&cursor, end, &codePoint)) {
      count = qvwin32::EncodeUtf8(codePoint, units);
    } else if ((flags & WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    } else if (codePage == CP_UTF8) {
      count = qvwin32::EncodeUtf8(qvwin32::kReplacementCharacter, units);
    } else {
      // A lone surrogate has no ANSI form: the default character stands in.
      units[0] = defaultChar != nullptr ? *defaultChar : '?';
      count = 1;
      if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
    }
    if (!output.Put(units, count)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  return output.Written();
}

}  // extern "C"
