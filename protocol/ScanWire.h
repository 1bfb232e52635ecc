// Little-endian byte writer and bounded reader for the scan task's
// messages and settings. Header-only, so that the scan task and the tools that
// talk to it share one definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class ScanByteWriter {
 public:
  void U32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(uint8_t(value >> shift));
  }
  void U64(uint64_t value) {
    U32(uint32_t(value));
    U32(uint32_t(value >> 32));
  }
  void Bytes(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
  }
  // A 32-bit byte count followed by the bytes.
  void SizedString(const std::string& text) {
    U32(uint32_t(text.size()));
    Bytes(text.data(), text.size());
  }
  // UTF-16LE text with its terminating NUL, preceded by its size in bytes (NUL
  // included); an empty optional text is written as size 0.
  void SizedText(const std::u16string& text) {
    U32(uint32_t(2 * (text.size() + 1)));
    for (char16_t c : text) {
      m_bytes.push_back(uint8_t(c));
      m_bytes.push_back(uint8_t(c >> 8));
    }
    m_bytes.push_back(0);
    m_bytes.push_back(0);
  }
  const std::vector<uint8_t>& Result() const { return m_bytes; }
  std::vector<uint8_t>& Result() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// Reads never go past the end of the buffer; the first read that would sets
// the reader's failed flag, and every later read gives zero or empty.
class ScanByteReader {
 public:
  ScanByteReader(const void* data, size_t size)
      : m_data(static_cast<const uint8_t*>(data)), m_size(data ? size : 0) {}

  uint32_t U32() {
    if (!Have(4)) return 0;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | m_data[m_pos + i];
    m_pos += 4;
    return value;
  }
  uint64_t U64() {
    uint64_t low = U32();
    uint64_t high = U32();
    return low | (high << 32);
  }
  std::string SizedString() {
    uint32_t size = U32();
    if (!Have(size)) return std::string();
    std::string text(reinterpret_cast<const char*>(m_data + m_pos), size);
    m_pos += size;
    return text;
  }
  // UTF-16LE text of `size` bytes (NUL included) as written by SizedText; the
  // text ends at the first NUL inside those bytes. Size 0 gives an empty text.
  std::u16string SizedText() {
    uint32_t size = U32();
    if (size == 0 || !Have(size)) return std::u16string();
    std::u16string text;
    for (uint32_t i = 0; i + 1 < size; i += 2) {
      char16_t c = char16_t(m_data[m_pos + i] | (m_data[m_pos + i + 1] << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    m_pos += size;
    return text;
  }
  // Moves past `count` bytes, or fails as a read of them would.
  void Skip(size_t count) {
    if (Have(count)) m_pos += count;
  }
  bool Failed() const { return m_failed; }
  size_t Remaining() const { return m_size - m_pos; }
  size_t Position() const { return m_pos; }

 private:
  bool Have(size_t count) {
    if (m_failed || count > m_size - m_pos) {
      m_failed = true;
      m_pos = m_size;
      return false;
    }
    return true;
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  bool m_failed = false;
};
