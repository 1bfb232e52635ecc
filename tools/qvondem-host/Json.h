// JSON text for the tool's machine-readable outputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// A JSON string literal (quotes included) for UTF-8 text: quotes, backslashes
// and control characters escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& utf8);
// The same for UTF-16 text (surrogate pairs joined, lone surrogates U+FFFD).
std::string JsonString(const std::u16string& utf16);
// Lower-case hexadecimal of the bytes.
std::string HexBytes(const uint8_t* data, size_t size);
