#include "tools/qvondem-host/Json.h"

#include "hostsim/hv_remote/ScanText.h"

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
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
