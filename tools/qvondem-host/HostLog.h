// The host log: one JSON object per line for everything the host received,
// in the order it arrived.
//   {"kind":"status","code":N,"name":"TS_..."}
//   {"kind":"command","code":N,"size":S,"hex":"..."}     the whole command buffer
//   {"kind":"reply","code":N,"size":S,"hex":"..."}       the whole reply buffer
//   {"kind":"statistics","size":S,"hex":"..."}
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

class HostLog {
 public:
  HostLog() = default;
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // False (with the reason) when the file cannot be created; an existing one
  // is replaced (NamedFile.h). A log never opened writes nothing.
  bool Open(const std::string& path, std::string& reason);

  void Status(unsigned long code);
  void Command(const uint8_t* buffer, unsigned long size);
  void Reply(const uint8_t* buffer, unsigned long size);
  void Statistics(const uint8_t* buffer, unsigned long size);

  // True once a line could not be written (a full disk, a closed pipe).
  bool Failed();

 private:
  void Line(const std::string& line);

  std::mutex m_lock;
  FILE* m_file = nullptr;
  bool m_failed = false;
};
