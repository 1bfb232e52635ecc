/*
 * Loads a journal file whole into memory, closes it, and hands the bytes to JrnParse, so that what
 * JrnReader reports comes from that one copy; a failed or refused read leaves empty contents with
 * only an error text.
 */
#include "hostsim/jrn/JrnReader.h"

#include "platform/Win32.h"

namespace {

// Journals larger than this are not read into memory.
const DWORD kMaxFileBytes = 1024u * 1024u * 1024u;

}  // namespace

JRN_API bool JrnReadFileBytes(const char* path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (path == nullptr) return false;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  DWORD size = GetFileSize(file, &high);
  // The high half must be zero, or a file of 4 GiB + 10 bytes would pass as one of 10 bytes.
  // Exactly 1 GiB still passes.
  bool ok = !(size == 0xFFFFFFFFu && GetLastError() != 0) && high == 0 && size <= kMaxFileBytes;
  if (ok) {
    bytes.resize(size);
    DWORD done = 0;
    // The file may shrink while it is read: keep what was read.
    while (done < size) {
      DWORD got = 0;
      if (!ReadFile(file, bytes.data() + done, size - done, &got, nullptr)) {
        ok = false;
        break;
      }
      if (got == 0) break;
      done += got;
    }
    bytes.resize(done);
  }
  CloseHandle(file);
  if (!ok) bytes.clear();
  return ok;
}

bool JrnReader::Open(const char* path) {
  m_contents = JrnContents();
  std::vector<uint8_t> bytes;
  if (!JrnReadFileBytes(path, bytes)) {
    m_contents.error = "cannot read the file";
    return false;
  }
  m_contents = JrnParse(bytes.data(), bytes.size());
  return m_contents.journal;
}
