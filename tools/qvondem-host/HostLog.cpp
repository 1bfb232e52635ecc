/*
 * Formats each received buffer or state as one JSON object and appends it to a file. The public
 * methods build the complete text first and pass it to Line, which alone takes the lock, so
 * records from several threads stay whole. A failed write sets a flag that is never cleared, and
 * later lines are still tried.
 */
#include "tools/qvondem-host/HostLog.h"

#include "protocol/ScanWire.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/NamedFile.h"

namespace {

uint32_t LeadingCode(const uint8_t* buffer, unsigned long size) {
  ScanByteReader in(buffer, size);
  return in.U32();
}

// Supplies the tail of a record, from the comma to the closing brace, so the caller must already
// have opened the object and written a member. Bytes 68 00 give ,"size":2,"hex":"6800"}.
std::string Sized(const uint8_t* buffer, unsigned long size) {
  return ",\"size\":" + std::to_string(size) + ",\"hex\":\"" + HexBytes(buffer, size) + "\"}";
}

}  // namespace

HostLog::~HostLog() {
  if (m_file != nullptr) fclose(m_file);
}

bool HostLog::Open(const std::string& path, std::string& reason) {
  m_file = CreateReplacingFile(path, reason);
  return m_file != nullptr;
}

void HostLog::Line(const std::string& line) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file == nullptr) return;
  if (fputs(line.c_str(), m_file) == EOF || fputc('\n', m_file) == EOF || fflush(m_file) != 0) {
    m_failed = true;
  }
}

bool HostLog::Failed() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_failed;
}

void HostLog::Status(unsigned long code) {
  Line("{\"kind\":\"status\",\"code\":" + std::to_string(code) +
       ",\"name\":" + JsonString(std::string(TaskStateName(uint32_t(code)))) + "}");
}

void HostLog::Command(const uint8_t* buffer, unsigned long size) {
  Line("{\"kind\":\"command\",\"code\":" + std::to_string(LeadingCode(buffer, size)) +
       Sized(buffer, size));
}

void HostLog::Reply(const uint8_t* buffer, unsigned long size) {
  Line("{\"kind\":\"reply\",\"code\":" + std::to_string(LeadingCode(buffer, size)) +
       Sized(buffer, size));
}

void HostLog::Statistics(const uint8_t* buffer, unsigned long size) {
  Line("{\"kind\":\"statistics\"" + Sized(buffer, size));
}
