#include "tools/qvondem-host/Json.h"

#include <stdio.h>

#include "hostsim/hv_remote/ScanText.h"

std::string JsonString(const std::u16string& utf16) {
  std::string out = "\"";
  for (unsigned char c : Utf16ToUtf8(utf16)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string JsonString(const std::string& utf8) { return JsonString(Utf8ToUtf16(utf8)); }

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
