// UTF-8 and UTF-16 decoding and encoding for the code-page conversions and the
// formatters. Decoders never read past the end they are given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/WideChar.h"

namespace qvwin32 {

const uint32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point from [*cursor, end). Advances *cursor by at least one
// unit. Returns false (and sets *codePoint to U+FFFD) for an ill-formed
// sequence: a bad lead byte, a missing or bad continuation, an overlong form,
// a surrogate or a value above U+10FFFF. An ill-formed sequence consumes its
// longest valid prefix (at least one byte).
bool DecodeUtf8(const unsigned char** cursor, const unsigned char* end, uint32_t* codePoint);

// Decodes one code point from [*cursor, end); a lone surrogate is ill-formed.
bool DecodeUtf16(const WideChar** cursor, const WideChar* end, uint32_t* codePoint);

// Encodes a code point; returns the number of units written (1 to 4 / 1 to 2).
int EncodeUtf8(uint32_t codePoint, char out[4]);
int EncodeUtf16(uint32_t codePoint, WideChar out[2]);

}  // namespace qvwin32
