/*
 * Walks names one UTF-8 sequence at a time, either to escape what must not be shown or to check
 * validity. UTF-16 names go through NameBytes first, so both SafeText overloads share one escaping
 * loop. Nothing is kept between calls.
 */
#include "tools/qvondem-host/SafeText.h"

#include <stddef.h>
#include <stdint.h>

#include "protocol/ScanText.h"

namespace {

// C0, DEL and C1, and the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069), which reorder the text after them: a
// name "invoice<U+202E>txt.exe" would show as "invoiceexe.txt".
bool IsControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void Escape(std::string& out, uint8_t byte) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

}  // namespace

std::string SafeText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t length = Utf8SequenceAt(bytes, i, cp);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next byte and a valid character
      // after a stray one is kept.
      Escape(out, uint8_t(bytes[i]));
      ++i;
      continue;
    }
    if (IsControl(cp)) {
      for (size_t k = 0; k < length; ++k) Escape(out, uint8_t(bytes[i + k]));
    } else {
      out.append(bytes, i, length);
    }
    i += length;
  }
  return out;
}

std::string SafeText(const std::u16string& text) { return SafeText(NameBytes(text)); }

std::string NameBytes(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      // Skips the low half, which would otherwise be read again as a lone surrogate.
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(char(c - 0xDC00));
      continue;
    }
    AppendUtf8(out, c);  // a lone surrogate gets its three-byte form
  }
  return out;
}

bool IsUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t length = Utf8SequenceAt(bytes, i, cp);
    if (length == 0) return false;
    // The length is nonzero here, so the loop advances; an empty string returns true.
    i += length;
  }
  return true;
}
