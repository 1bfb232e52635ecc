// What a module built with clang for the Microsoft C++ ABI needs when it links
// no C or C++ run-time library: kernel32 and user32 through mingw-w64's import
// libraries, the two memory functions the compiler may call, its own operator
// delete, and text output.
#pragma once

extern "C" {
__declspec(dllimport) void* __stdcall GetProcessHeap(void);
__declspec(dllimport) void* __stdcall HeapAlloc(void* heap, unsigned long flags, unsigned long size);
__declspec(dllimport) int __stdcall HeapFree(void* heap, unsigned long flags, void* block);
__declspec(dllimport) long __stdcall InterlockedIncrement(long volatile* value);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

void* __cdecl memset(void* to, int value, unsigned int size);
void* __cdecl memcpy(void* to, const void* from, unsigned int size);
}

// Writes one line to standard output (at most 1021 characters).
void PrintLine(const char* format, ...);
// Formats into `out` (at least 1024 bytes, as wvsprintfA); returns the length.
int Format(char* out, const char* format, ...);
