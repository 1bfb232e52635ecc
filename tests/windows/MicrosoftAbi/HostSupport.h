// What the Microsoft-ABI host programs share (built, like them, with no
// run-time library): text helpers, the command line's last word, small files
// to scan, and the settings they hand a task: the settings blob and the scan
// task's own record.
#pragma once

extern "C" {
__declspec(dllimport) unsigned long __stdcall GetCurrentDirectoryA(unsigned long size, char* path);
__declspec(dllimport) const char* __stdcall GetCommandLineA(void);
__declspec(dllimport) int __stdcall CreateDirectoryA(const char* path, void* security);
__declspec(dllimport) void* __stdcall CreateFileA(const char* path, unsigned long access, unsigned long share,
                                                  void* security, unsigned long disposition,
                                                  unsigned long flags, void* templateFile);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
}

// The task statuses the hosts wait for.
enum : unsigned long {
  TS_RUNNING = 1, TS_DONE = 2, TS_FAILED = 3, TS_ABORTED = 4, TS_PAUSED = 5,
  TS_STARTING = 6, TS_STOPING = 7, TS_RESTARTING = 9,
};

unsigned Length(const char* text);
bool SameText(const char* a, const char* b);
// to = a + b, within a buffer of 512; `to` may be `a` or `b`.
void Join(char* to, const char* a, const char* b);
// The last word of the command line.
const char* LastArgument();

// Writes `text` to a new file at `path` (replacing one there); false when the
// file cannot be made.
bool WriteSmallFile(const char* path, const char* text);
// The anti-virus test file's text, made from pieces so that no source or
// program file is itself one.
const char* AntivirusTestText();

// A settings blob: header, chunks, a closing chunk with id 0.
class Blob {
 public:
  Blob();
  void Chunk(unsigned long id, const unsigned char* data, unsigned long size);
  const void* Finish();

 private:
  void Byte(unsigned char b);
  void Word(unsigned long w);
  unsigned char m_bytes[2048];
  unsigned long m_size;
};

// The scan task's own settings into `out`: recurse, `delayMs` after each
// object, the roots in order. Returns the size.
unsigned long ScanSettings(unsigned char* out, const char* const* roots, unsigned long count,
                           unsigned long delayMs);
