/*
 * Turns text, names and raw bytes into JSON, hexadecimal and base64. Text is dumped with the
 * replace handler, because nlohmann-json's default one throws on invalid UTF-8. Names avoid that
 * loss: NameJson tests the bytes first and encodes them when they are not UTF-8.
 */
#include "tools/qvondem-host/Json.h"

#include "protocol/ScanText.h"
#include "tools/qvondem-host/SafeText.h"

static std::string JsonText(const std::string& utf8) {
  return nlohmann::json(utf8).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonString(const std::string& utf8) { return JsonText(utf8); }

std::string JsonString(const std::u16string& utf16) { return JsonText(Utf16ToUtf8(utf16)); }

std::string JsonDump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xA7 becomes "a7".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // The uint8_t cast keeps a negative char from spreading its sign bits over the group. Missing
    // bytes stay zero and are marked by "=": the single byte 0x4D gives indexes 19 and 16, so
    // "TQ==".
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (left > 1) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (left > 2) group |= uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

nlohmann::json NameJson(const std::u16string& text) {
  const std::string bytes = NameBytes(text);
  if (IsUtf8(bytes)) return nlohmann::json(bytes);
  return nlohmann::json{{"bytes", Base64(bytes)}};
}

std::string JsonName(const std::u16string& text) { return JsonDump(NameJson(text)); }
