// UTF-8 and UTF-16 coding.
#include "platform/posix/Utf.h"

namespace qvwin32 {

// Converts between code points and UTF-8 or UTF-16, one character per call. The decoders need at
// least one unit before end, since they read the first without checking. They always advance the
// cursor, so a caller can loop until end, and on bad input they return false with the replacement
// character in codePoint. The encoders return how many units they wrote, add no terminator, and
// expect a valid code point, as they do no checking.
bool DecodeUtf8(const unsigned char** cursor, const unsigned char* end, uint32_t* codePoint) {
  const unsigned char* p = *cursor;
  unsigned char lead = *p++;
  *codePoint = kReplacementCharacter;
  if (lead < 0x80) {
    *codePoint = lead;
    *cursor = p;
    return true;
  }
  int trailing;
  uint32_t value;
  // Only the second byte has a range that depends on the lead byte. Narrowing it rejects overlong
  // forms, surrogates and values above U+10FFFF without a check on the final value.
  uint32_t lowest2nd = 0x80, highest2nd = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) lowest2nd = 0xA0;  // overlong
    if (lead == 0xED) highest2nd = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) lowest2nd = 0x90;  // overlong
    if (lead == 0xF4) highest2nd = 0x8F;  // above U+10FFFF
  } else {
    *cursor = p;
    return false;
  }
  for (int i = 0; i < trailing; ++i) {
    unsigned char low = i == 0 ? lowest2nd : 0x80;
    unsigned char high = i == 0 ? highest2nd : 0xBF;
    // The offending byte is not consumed, so it starts the next character: E2 82 41 gives one
    // replacement character, then "A".
    if (p == end || *p < low || *p > high) {
      *cursor = p;
      return false;
    }
    // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (*p++ & 0x3Fu);
  }
  *codePoint = value;
  *cursor = p;
  return true;
}

bool DecodeUtf16(const WideChar** cursor, const WideChar* end, uint32_t* codePoint) {
  const WideChar* p = *cursor;
  uint32_t first = static_cast<uint16_t>(*p++);
  *cursor = p;
  if (first < 0xD800 || first > 0xDFFF) {
    *codePoint = first;
    return true;
  }
  *codePoint = kReplacementCharacter;
  // A lone surrogate uses up one unit only, so whatever follows it is decoded on its own.
  if (first >= 0xDC00 || p == end) return false;
  uint32_t second = static_cast<uint16_t>(*p);
  if (second < 0xDC00 || second > 0xDFFF) return false;
  *cursor = p + 1;
  *codePoint = 0x10000u + ((first - 0xD800u) << 10) + (second - 0xDC00u);
  return true;
}

// The branch limits give the shortest form, which is the only one DecodeUtf8 accepts. U+20AC falls
// in the third branch and gives E2 82 AC.
int EncodeUtf8(uint32_t codePoint, char out[4]) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

int EncodeUtf16(uint32_t codePoint, WideChar out[2]) {
  if (codePoint < 0x10000) {
    out[0] = static_cast<WideChar>(codePoint);
    return 1;
  }
  // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which splits into 0x3D and
  // 0x200 and gives D83D DE00.
  codePoint -= 0x10000;
  out[0] = static_cast<WideChar>(0xD800 + (codePoint >> 10));
  out[1] = static_cast<WideChar>(0xDC00 + (codePoint & 0x3FF));
  return 2;
}

}  // namespace qvwin32
