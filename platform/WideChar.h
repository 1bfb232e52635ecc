// The 16-bit character type used for every UTF-16 text of the component:
// wire texts, trace tags and formats, report text fields.
#pragma once

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t WideChar;
#define QV_W(text) L##text
#else
typedef char16_t WideChar;
#define QV_W(text) u##text
#endif
