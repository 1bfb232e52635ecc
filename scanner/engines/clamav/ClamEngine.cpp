#include "scanner/engines/clamav/ClamEngine.h"

#include <clamav.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Names and member paths from the engine are C strings of its own making:
// each is read up to this many bytes, whatever its length.
const size_t kMaxNameBytes = 1024;
// Members reported one by one per file; beyond this they are counted.
const size_t kMaxMemberEvents = 1000;
// Detections kept per file in all-match mode.
const size_t kMaxDetections = 256;

// Why small files are scanned from memory (ClamEngine::kMemoryScanMax): given
// a descriptor, libclamav reads the file into fresh anonymous pages under one
// lock of the whole process and unmaps them afterwards; with several scan
// threads that lock, the page faults and the TLB flushes they cause on every
// core running the process cost more than the matching itself. Larger files
// still go by descriptor, so a scan thread holds at most that much.

// The scanning thread's buffer for such files, kept between them.
struct FileBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  char* Reserve(size_t want) {
    if (want > size) {
      // Doubling, so that a run of growing files reallocates a few times only.
      size = std::max<size_t>(want, std::min<size_t>(2 * size, size_t(ClamEngine::kMemoryScanMax)));
      bytes.reset(new char[size]);
    }
    return bytes.get();
  }
};
thread_local FileBuffer t_fileBuffer;

// Reads up to `size` bytes from the start of `fd` into `buffer`: fewer when
// the file ends first. -1 with errno set when a read fails.
ssize_t ReadWhole(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, buffer + done, size - done, off_t(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += size_t(got);
  }
  return ssize_t(done);
}

std::string BoundedText(const char* text) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, kMaxNameBytes));
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// What libclamav says while a database loads goes to the loading thread's
// collector (the reason of a refusal is in it); what it says at any other
// time is dropped, so that the scan's own output stays the only output.
thread_local std::string* t_loadMessages = nullptr;

void OnEngineMessage(enum cl_msg severity, const char*, const char* msg, void*) {
  if (t_loadMessages == nullptr || msg == nullptr || severity != CL_MSG_ERROR) return;
  std::string line = BoundedText(msg);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  if (line.empty()) return;
  if (!t_loadMessages->empty()) *t_loadMessages += "; ";
  *t_loadMessages += line;
}

cl_error_t InitOnce() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    cl_set_clcb_msg(OnEngineMessage);
    result = cl_init(CL_INIT_DEFAULT);
  });
  return result;
}

// One file's scan: what the callbacks collect.
struct ScanContext {
  ScanProgress* progress = nullptr;
  bool stopped = false;
  bool sawMember = false;
  bool zipWithEntries = false;  // the file begins with the header of a zip member not encrypted
  std::vector<EngineFinding> members;
  size_t moreMembers = 0;
  std::vector<std::string> names;  // every detection, in all-match mode
};

std::string LayerName(const char* name, const char* type) {
  if (name != nullptr) return BoundedText(name);
  std::string kind = BoundedText(type);
  if (StartsWith(kind, "CL_TYPE_")) kind.erase(0, 8);
  return "[" + kind + "]";
}

cl_error_t OnFileInspection(int, const char* type, const char** ancestors, size_t,
                            const char* fileName, size_t fileSize, const char* fileBuffer,
                            uint32_t recursionLevel, uint32_t, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr) return CL_CLEAN;
  if (!scan->progress->Checkpoint(0)) {
    scan->stopped = true;
    return CL_BREAK;
  }
  if (recursionLevel == 0) {
    // A local header, and bit 0 of its flags (at offset 6) clear: a member
    // the engine can read without a password.
    scan->zipWithEntries = BoundedText(type) == "CL_TYPE_ZIP" && fileBuffer != nullptr &&
                           fileSize >= 8 && memcmp(fileBuffer, "PK\x03\x04", 4) == 0 &&
                           (uint8_t(fileBuffer[6]) & 1) == 0;
    return CL_CLEAN;
  }
  scan->sawMember = true;
  if (scan->members.size() >= kMaxMemberEvents) {
    ++scan->moreMembers;
    return CL_CLEAN;
  }
  // The path inside the outermost file: the ancestors below it, then this one.
  std::string path;
  for (uint32_t level = 1; ancestors != nullptr && level < recursionLevel && level < 64; ++level) {
    if (ancestors[level] == nullptr) continue;  // a layer without a name of its own
    path += BoundedText(ancestors[level]) + "/";
  }
  path += LayerName(fileName, type);
  EngineFinding member;
  member.outcome = EngineOutcome::ArchiveMember;
  member.text = path;
  member.value = recursionLevel;
  scan->members.push_back(member);
  return CL_CLEAN;
}

void OnVirusFound(int, const char* name, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || name == nullptr || scan->names.size() >= kMaxDetections) return;
  std::string text = BoundedText(name);
  if (std::find(scan->names.begin(), scan->names.end(), text) == scan->names.end()) {
    scan->names.push_back(text);
  }
}

const char* const kDatabaseEndings[] = {
    ".cvd", ".cld", ".cud", ".ndb", ".ndu", ".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu",
    ".msb", ".msu", ".ldb", ".ldu", ".idb", ".cdb", ".cbc", ".pdb", ".gdb", ".wdb", ".yar",
    ".yara", ".db",  ".fp",  ".sfp", ".ftm", ".crb", ".imp",
};

}  // namespace

EngineOutcome OutcomeForDetectionName(const std::string& name) {
  if (!StartsWith(name, "Heuristics.")) return EngineOutcome::Detected;
  if (StartsWith(name, "Heuristics.Limits.Exceeded.MaxFileSize") ||
      StartsWith(name, "Heuristics.Limits.Exceeded.MaxScanSize")) {
    return EngineOutcome::SizeSkipped;
  }
  if (StartsWith(name, "Heuristics.Limits.Exceeded.")) return EngineOutcome::LimitSkipped;
  if (StartsWith(name, "Heuristics.Broken.")) return EngineOutcome::Corrupted;
  if (StartsWith(name, "Heuristics.Encrypted.")) {
    // Archives need a password for their members; other kinds are encrypted documents.
    static const char* const kArchives[] = {"Zip", "RAR", "7Zip", "7z", "ARJ", "Egg"};
    const std::string kind = name.substr(strlen("Heuristics.Encrypted."));
    for (const char* archive : kArchives) {
      if (StartsWith(kind, archive)) return EngineOutcome::PasswordProtected;
    }
    return EngineOutcome::Encrypted;
  }
  return EngineOutcome::Heuristic;
}

std::string ClamEngine::DefaultDatabaseFolder() {
  InitOnce();
  return BoundedText(cl_retdbdir());
}

bool ClamEngine::FolderHoldsDatabase(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(fs::u8path(folder), ec)) return false;
  for (fs::directory_iterator it(fs::u8path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().u8string();
    for (const char* ending : kDatabaseEndings) {
      const size_t n = strlen(ending);
      if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) return true;
    }
  }
  return false;
}

std::unique_ptr<ClamEngine> ClamEngine::Load(const std::string& database, uint32_t engineFlags,
                                             std::string& error, uint64_t maxFileSize,
                                             uint64_t maxScanSize) {
  struct stat st;
  if (stat(database.c_str(), &st) != 0) {
    error = "cannot open the signature database " + database + ": " +
            std::error_code(errno, std::generic_category()).message();
    return nullptr;
  }
  cl_error_t result = InitOnce();
  if (result != CL_SUCCESS) {
    error = std::string("libclamav cannot start: ") + cl_strerror(result);
    return nullptr;
  }
  cl_engine* engine = cl_engine_new();
  if (engine == nullptr) {
    error = "libclamav cannot make an engine: out of memory";
    return nullptr;
  }
  if (maxFileSize != 0) cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, (long long)maxFileSize);
  if (maxScanSize != 0) cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, (long long)maxScanSize);
  std::string messages;
  unsigned int signatures = 0;
  t_loadMessages = &messages;
  result = cl_load(database.c_str(), engine, &signatures, CL_DB_STDOPT);
  if (result == CL_SUCCESS && signatures != 0) result = cl_engine_compile(engine);
  t_loadMessages = nullptr;
  if (result != CL_SUCCESS) {
    error = "the signature database " + database + " is refused by libclamav: " +
            (messages.empty() ? std::string(cl_strerror(result)) : messages);
    cl_engine_free(engine);
    return nullptr;
  }
  if (signatures == 0) {
    error = "the signature database " + database + " holds no signatures";
    cl_engine_free(engine);
    return nullptr;
  }
  cl_engine_set_clcb_file_inspection(engine, OnFileInspection);
  cl_engine_set_clcb_virus_found(engine, OnVirusFound);
  return std::unique_ptr<ClamEngine>(new ClamEngine(engine, signatures, engineFlags));
}

ClamEngine::ClamEngine(cl_engine* engine, uint32_t signatures, uint32_t engineFlags)
    : m_engine(engine), m_signatures(signatures), m_engineFlags(engineFlags) {}

ClamEngine::~ClamEngine() { cl_engine_free(m_engine); }

std::string ClamEngine::Name() const { return std::string("libclamav ") + cl_retver(); }

EngineVerdict ClamEngine::ScanFile(FILE* file, const fs::path& path, ScanProgress& progress) const {
  EngineVerdict verdict;
  const int fd = fileno(file);
  struct stat st;
  // libclamav takes a file it cannot read for an empty one, and calls it
  // clean: the first byte must be readable (and there, when the file has a
  // size) before it is scanned. A file small enough for memory is read whole
  // here, which proves the same.
  const bool known = fd >= 0 && fstat(fd, &st) == 0;
  const bool inMemory = known && S_ISREG(st.st_mode) && st.st_size > 0 &&
                        uint64_t(st.st_size) <= kMemoryScanMax;
  char first = 0;
  char* bytes = nullptr;
  errno = 0;
  ssize_t got = -1;
  if (inMemory) {
    bytes = t_fileBuffer.Reserve(size_t(st.st_size));
    got = ReadWhole(fd, bytes, size_t(st.st_size));
  } else if (known) {
    got = pread(fd, &first, 1, 0);
  }
  if (got < 0 || (st.st_size > 0 && got == 0)) {
    const int err = errno != 0 ? errno : EIO;
    EngineFinding finding;
    finding.outcome = EngineOutcome::ReadError;
    finding.value = uint32_t(err);
    finding.text = "cannot read file: " + std::error_code(err, std::generic_category()).message();
    verdict.findings.push_back(finding);
    return verdict;
  }

  struct cl_scan_options options;
  memset(&options, 0, sizeof options);
  options.parse = ~0u;
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  if (m_engineFlags & SCAN_ENGINE_FLAG_ALL_MATCH) options.general |= CL_SCAN_GENERAL_ALLMATCHES;
  // Limits and broken files are always asked for, so that they become their
  // events; they are not counted as threats (OutcomeEvents.h).
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_BROKEN;
  if (m_engineFlags & SCAN_ENGINE_FLAG_ALERT_ENCRYPTED) {
    options.heuristic |= CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  }

  ScanContext context;
  context.progress = &progress;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  const std::string name = path.u8string();
  cl_error_t result;
  if (inMemory) {
    cl_fmap_t* map = cl_fmap_open_memory(bytes, size_t(got));
    if (map == nullptr) {
      result = CL_EMEM;
    } else {
      result = cl_scanmap_callback(map, name.c_str(), &virname, &scanned, m_engine, &options,
                                   &context);
      cl_fmap_close(map);
    }
    verdict.bytes = uint64_t(got);
  } else {
    result = cl_scandesc_callback(fd, name.c_str(), &virname, &scanned, m_engine, &options, &context);
    verdict.bytes = uint64_t(st.st_size);
  }
  if (context.stopped) {
    verdict.stopped = true;
    return verdict;
  }

  verdict.findings = context.members;
  if (context.moreMembers != 0) {
    EngineFinding more;
    more.outcome = EngineOutcome::ArchiveMember;
    more.text = "(" + std::to_string(context.moreMembers) + " more members)";
    verdict.findings.push_back(more);
  }

  std::vector<std::string> names;
  if (result == CL_VIRUS) {
    if ((m_engineFlags & SCAN_ENGINE_FLAG_ALL_MATCH) && !context.names.empty()) {
      names = context.names;
    } else {
      names.push_back(virname != nullptr ? BoundedText(virname) : std::string("Unnamed"));
    }
  }
  bool threat = false;
  for (const std::string& detection : names) {
    EngineFinding finding;
    finding.outcome = OutcomeForDetectionName(detection);
    finding.text = detection;
    if (finding.outcome == EngineOutcome::SizeSkipped) verdict.bytes = 0;
    verdict.findings.push_back(finding);
    threat = true;
  }

  EngineFinding status;
  switch (result) {
    case CL_CLEAN:
    case CL_VIRUS:
    case CL_BREAK:
      break;
    case CL_EFORMAT:
      status.outcome = EngineOutcome::Corrupted;
      status.text = cl_strerror(result);
      break;
    case CL_EMAXREC:
    case CL_EMAXFILES:
    case CL_ETIMEOUT:
      status.outcome = EngineOutcome::LimitSkipped;
      status.text = cl_strerror(result);
      break;
    case CL_EMAXSIZE:
      status.outcome = EngineOutcome::SizeSkipped;
      status.text = cl_strerror(result);
      verdict.bytes = 0;
      break;
    default:
      status.outcome = EngineOutcome::ReadError;
      status.value = uint32_t(result);
      status.text = std::string("cannot scan file: ") + cl_strerror(result);
      break;
  }
  if (status.outcome == EngineOutcome::Clean && !threat && context.zipWithEntries &&
      !context.sawMember) {
    status.outcome = EngineOutcome::Corrupted;
    status.text = "no member of the archive could be read";
  }
  if (status.outcome != EngineOutcome::Clean || !threat) verdict.findings.push_back(status);
  return verdict;
}
