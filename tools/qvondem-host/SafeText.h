// Names as they are shown to people, and names as their bytes.
//
// SafeText is for every human-readable output (result lines, progress,
// summary, report table): valid UTF-8 passes unchanged, but a control
// character (C0, DEL, C1, and the bidi controls U+202A..U+202E and
// U+2066..U+2069, which reorder the text shown after them) and every byte
// that is not part of valid UTF-8 is written as a backslash escape of its
// bytes (ESC as \x1b, a stray 0xFF as \xff, U+202E as \xe2\x80\xae), so a
// file name cannot move the cursor, end a line, change the terminal or
// disguise its extension. The result is pure printable UTF-8. It is not
// reversible (a name may itself hold "\x1b" as four characters): programs
// read JSON or CSV.
//
// The scan carries a name's bytes that are not UTF-8 in its UTF-16 texts as
// lone low surrogates U+DC80..U+DCFF, one per byte (see ScanText.h);
// NameBytes turns such a text back into the name's exact bytes.
#pragma once

#include <string>

std::string SafeText(const std::string& bytes);
std::string SafeText(const std::u16string& text);

// The exact bytes of a name carried as UTF-16: UTF-8 for what is Unicode, the
// original byte for each U+DC80..U+DCFF that stands alone, and for any other
// lone surrogate (a Windows name) its generalized UTF-8 form (ED A0 80 ...).
std::string NameBytes(const std::u16string& text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& bytes);
