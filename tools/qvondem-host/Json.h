// JSON text for the tool's machine-readable outputs, written with nlohmann-json.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <nlohmann/json.hpp>

// A JSON string literal (quotes included) for UTF-8 text: quotes, backslashes
// and control characters escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& utf8);
// The same for UTF-16 text (surrogate pairs joined, lone surrogates U+FFFD).
std::string JsonString(const std::u16string& utf16);
// A name (a path, a detail text) without loss: a JSON string when the name's
// bytes are UTF-8 (see NameBytes in SafeText.h), else {"bytes":"BASE64"}
// holding its exact bytes in standard base64.
nlohmann::json NameJson(const std::u16string& text);
std::string JsonName(const std::u16string& text);
// Standard base64 (RFC 4648, with padding).
std::string Base64(const std::string& bytes);
// A document as text (indent < 0: on one line), invalid UTF-8 as U+FFFD.
std::string JsonDump(const nlohmann::json& value, int indent = -1);
// Lower-case hexadecimal of the bytes.
std::string HexBytes(const uint8_t* data, size_t size);
