#include "hostsim/jrn/JrnJournal.h"

#include <filesystem>
#include <map>

#include "journal/JrnFormat.h"
#include "journal/JrnReader.h"

// The file itself: its handle and where the next record goes.
class JrnFile {
 public:
  JrnFile(HANDLE handle, uint64_t end) : m_handle(handle), m_end(end) {}
  ~JrnFile() { CloseHandle(m_handle); }
  JrnFile(const JrnFile&) = delete;
  JrnFile& operator=(const JrnFile&) = delete;

  bool Append(const uint8_t* record, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Only this object moves the file pointer; after a whole append it already
    // stands at the end, so the seek is needed only after a failure.
    if (!m_atEnd && !Seek(m_end)) return false;
    m_atEnd = false;
    DWORD written = 0;
    BOOL ok = WriteFile(m_handle, record, static_cast<DWORD>(size), &written, nullptr);
    if (!ok || written != size) {
      // Cut off what part of the record reached the file, so that the next
      // record follows the last whole one.
      if (Seek(m_end)) SetEndOfFile(m_handle);
      return false;
    }
    m_end += size;
    m_atEnd = true;
    return true;
  }

  static bool WriteAt(HANDLE handle, uint64_t offset, const std::vector<uint8_t>& bytes) {
    if (!SeekHandle(handle, offset)) return false;
    DWORD written = 0;
    return WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

  static bool SeekHandle(HANDLE handle, uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(handle, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return !(low == 0xFFFFFFFFu && GetLastError() != 0);
  }

 private:
  bool Seek(uint64_t offset) { return SeekHandle(m_handle, offset); }

  std::mutex m_lock;
  HANDLE m_handle;
  uint64_t m_end;
  bool m_atEnd = false;  // the file pointer is known to stand at m_end
};

namespace {

// Open journal files by their absolute path.
struct OpenFiles {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<JrnFile>> files;
};

OpenFiles& Files() {
  static OpenFiles* files = new OpenFiles;
  return *files;
}

std::string FileKey(const char* fileName) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(fileName, ec);
  if (ec) return fileName;
  return path.lexically_normal().string();
}

// Brings a freshly opened file to the point where records can be appended:
// a new or empty file (or one whose header was never finished) gets its
// header; a journal loses its torn tail, whatever the torn bytes hold. The
// file is read one record at a time. Returns the append position, or false
// when the file must be left alone: it is no regular file, no journal, or it
// has damage with whole records after it, which cutting would lose.
bool Prepare(HANDLE handle, int fieldCount, const TJrnField* fields, int indexCount,
             const TJrnIndex* indexes, int option1, int option2, uint64_t& end) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  JrnStream stream;
  bool journal = stream.Attach(handle);
  if (!journal && (stream.FileBytes() == 0 || stream.TornHeader())) {
    std::vector<uint8_t> header =
        jrn::EncodeHeader(fieldCount, fields, indexCount, indexes, option1, option2);
    if (!JrnFile::SeekHandle(handle, 0) || !SetEndOfFile(handle)) return false;
    if (!JrnFile::WriteAt(handle, 0, header)) return false;
    end = header.size();
    return true;
  }
  if (!journal) return false;
  JrnRecord record;
  JrnDamage damage;
  for (;;) {
    JrnStream::Item item = stream.Next(record, damage);
    if (item == JrnStream::kDamage) return false;
    if (item == JrnStream::kEnd) break;
  }
  if (stream.Tail() == JrnTail::Torn) {
    if (!JrnFile::SeekHandle(handle, stream.ValidBytes()) || !SetEndOfFile(handle)) return false;
  }
  end = stream.ValidBytes();
  return true;
}

}  // namespace

JrnJournal::JrnJournal(std::shared_ptr<JrnFile> file, int fieldCount)
    : m_file(std::move(file)), m_fieldCount(fieldCount) {}

JrnJournal::~JrnJournal() {
  OpenFiles& files = Files();
  std::lock_guard<std::mutex> guard(files.lock);
  m_file.reset();  // the last holder closes the file, under the lock so a new open waits
}

JrnJournal* JrnJournal::Open(const char* fileName, int fieldCount, const TJrnField* fields,
                             int indexCount, const TJrnIndex* indexes, int option1, int option2) {
  if (fileName == nullptr || *fileName == '\0') return nullptr;
  if (fieldCount < 0 || fieldCount > jrn::kMaxDescriptors || indexCount < 0 ||
      indexCount > jrn::kMaxDescriptors)
    return nullptr;
  if ((fieldCount > 0 && fields == nullptr) || (indexCount > 0 && indexes == nullptr))
    return nullptr;
  std::string key = FileKey(fileName);
  OpenFiles& files = Files();
  std::lock_guard<std::mutex> guard(files.lock);
  std::shared_ptr<JrnFile> file = files.files[key].lock();
  if (!file) {
    // Other processes may read the journal while it is open, not write it.
    HANDLE handle = CreateFileA(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      files.files.erase(key);
      return nullptr;
    }
    uint64_t end = 0;
    if (!Prepare(handle, fieldCount, fields, indexCount, indexes, option1, option2, end)) {
      CloseHandle(handle);
      files.files.erase(key);
      return nullptr;
    }
    file = std::make_shared<JrnFile>(handle, end);
    files.files[key] = file;
  }
  return new JrnJournal(file, fieldCount);
}

bool JrnJournal::Append(const uint8_t* record, size_t size) { return m_file->Append(record, size); }
