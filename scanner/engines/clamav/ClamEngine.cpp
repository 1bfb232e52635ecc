#include "scanner/engines/clamav/ClamEngine.h"

#include <clamav.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/posix/RootTrust.h"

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

// Set once an engine is made with SCAN_ENGINE_FLAG_DEBUG: cl_debug() has no off.
std::atomic<bool> g_debugMessages{false};

void OnEngineMessage(enum cl_msg severity, const char* full, const char* msg, void*) {
  if (severity == CL_MSG_INFO_VERBOSE && full != nullptr && g_debugMessages.load()) fputs(full, stderr);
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
  uint64_t fileSize = 0;        // the outermost file's
  bool stopped = false;
  bool limitsOnly = false;      // a second look for the limit met: nothing but names is kept
  bool zip = false;             // the outermost file is a zip
  uint32_t open = 0;            // layers begun and not yet ended: the depth of the next one
  size_t seen = 0;              // layers met, the file itself included
  uint32_t deepest = 0;         // the deepest layer met
  size_t layers = 0;            // layers met below the file itself
  uint64_t layerBytes = 0;      // their sizes, the file's own included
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

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

namespace {

const size_t kZipHeader = 30;

// Walks the local headers at the start of a zip of `size` bytes, each read
// by `read(offset, header)` (false when it cannot be): true when one of them
// is a member that is not encrypted and holds bytes (or whose sizes come
// after its data, so that they are not known here). A zip whose members are
// all empty has nothing for the engine to read.
template <typename ReadHeader>
bool WalkZipHeaders(uint64_t size, ReadHeader read) {
  uint64_t at = 0;
  uint8_t h[kZipHeader];
  while (at <= size && size - at >= kZipHeader && read(at, h) && memcmp(h, "PK\x03\x04", 4) == 0) {
    const uint32_t flags = Le16(h + 6);
    const uint32_t packed = Le32(h + 18);
    const uint32_t unpacked = Le32(h + 22);
    const uint64_t header = kZipHeader + uint64_t(Le16(h + 26)) + Le16(h + 28);
    if ((flags & 1) == 0 && ((flags & 8) != 0 || unpacked != 0)) return true;
    if ((flags & 8) != 0) return false;  // an encrypted member of unknown size: the walk ends
    const uint64_t next = at + header + packed;
    if (next > size) return false;
    at = next;
  }
  return false;
}

}  // namespace

bool ZipHasReadableMember(const uint8_t* bytes, size_t size) {
  return WalkZipHeaders(size, [bytes](uint64_t at, uint8_t* header) {
    memcpy(header, bytes + at, kZipHeader);
    return true;
  });
}

bool ZipFileHasReadableMember(int fd, uint64_t size) {
  return WalkZipHeaders(size, [fd](uint64_t at, uint8_t* header) {
    size_t done = 0;
    while (done < kZipHeader) {
      const ssize_t got = pread(fd, header + done, kZipHeader - done, off_t(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  });
}

namespace {

// Called for every layer before it is scanned (a layer libclamav knows to be
// clean included), with the layer's own descriptor when it has one: the
// stop/pause checkpoint between layers, and what is met, for the limits.
cl_error_t OnLayer(int fd, const char* type, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr) return CL_CLEAN;
  // A stop ends the scan as a detection would: libclamav goes no further,
  // and keeps nothing of this file as known to be clean (a layer skipped as
  // clean would be served clean from its cache to the next scan).
  if (scan->stopped || !scan->progress->Checkpoint(0)) {
    scan->stopped = true;
    return CL_VIRUS;
  }
  const uint32_t level = scan->open;
  scan->deepest = std::max(scan->deepest, level);
  if (scan->seen++ == 0) {
    scan->zip = BoundedText(type) == "CL_TYPE_ZIP";
    scan->layerBytes += scan->fileSize;
    return CL_CLEAN;
  }
  ++scan->layers;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) scan->layerBytes += uint64_t(st.st_size);
  return CL_CLEAN;
}

// A layer's scan begins (one that was not known to be clean) and ends: the
// layers met in between lie inside it.
cl_error_t OnLayerBegins(int, const char*, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan != nullptr) ++scan->open;
  return CL_CLEAN;
}

cl_error_t OnLayerEnds(int, int, const char*, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan != nullptr && scan->open > 0) --scan->open;
  return CL_CLEAN;  // the layer's result stands
}

// The members' names and depths. Only registered when members are reported:
// libclamav hands this callback each layer whole, so it reads the whole of
// every layer into memory first (the outermost file included).
cl_error_t OnFileInspection(int, const char* type, const char** ancestors, size_t, const char* fileName,
                            size_t, const char*, uint32_t recursionLevel, uint32_t, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || recursionLevel == 0 || scan->limitsOnly) return CL_CLEAN;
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

// A folder of the engine's own for libclamav's temporary files, in the
// system's temporary folder (TMPDIR, else /tmp): mkdtemp makes it new, owned
// by this user and closed to everyone else, so that no other local user can
// see, replace or fill what libclamav writes there, and the scans of other
// processes do not share its parent folder. Empty when it cannot be made:
// libclamav then keeps its own default.
std::string MakePrivateTempFolder() {
  const char* base = getenv("TMPDIR");
  std::string name = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qvondem-clamav-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data());
}

void OnVirusFound(int, const char* name, void* context) {
  ScanContext* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || name == nullptr || scan->stopped || scan->names.size() >= kMaxDetections) return;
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

namespace {

// The libclamav bits clamscan scans with when it is given no option.
const uint32_t kDefaultParse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_PDF |
                               CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_HWP3 | CL_SCAN_PARSE_XMLDOCS |
                               CL_SCAN_PARSE_MAIL | CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_HTML |
                               CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ONENOTE | CL_SCAN_PARSE_IMAGE |
                               CL_SCAN_PARSE_IMAGE_FUZZY_HASH;
const uint32_t kDefaultGeneral = CL_SCAN_GENERAL_HEURISTICS;
const uint32_t kDefaultHeuristic = 0;  // no alert: broken files and limits are not threats
const uint32_t kDefaultLoad = CL_DB_STDOPT;

enum class Field { General, Parse, Heuristic, Load };

// One row per engine option: the flag that is the opposite of clamscan's
// default, the libclamav bits it sets (or, with `clears`, takes away).
struct OptionRow {
  uint32_t flag;
  Field field;
  uint32_t bits;
  bool clears;
};

const OptionRow kOptionRows[] = {
    {SCAN_ENGINE_FLAG_ALL_MATCH, Field::General, CL_SCAN_GENERAL_ALLMATCHES, false},
    {SCAN_ENGINE_FLAG_NO_HEURISTIC_ALERTS, Field::General, CL_SCAN_GENERAL_HEURISTICS, true},
    {SCAN_ENGINE_FLAG_HEURISTIC_PRECEDENCE, Field::General, CL_SCAN_GENERAL_HEURISTIC_PRECEDENCE, false},
    {SCAN_ENGINE_FLAG_NO_ARCHIVE, Field::Parse, CL_SCAN_PARSE_ARCHIVE, true},
    {SCAN_ENGINE_FLAG_NO_PDF, Field::Parse, CL_SCAN_PARSE_PDF, true},
    {SCAN_ENGINE_FLAG_NO_OLE2, Field::Parse, CL_SCAN_PARSE_OLE2, true},
    {SCAN_ENGINE_FLAG_NO_MAIL, Field::Parse, CL_SCAN_PARSE_MAIL, true},
    {SCAN_ENGINE_FLAG_NO_HTML, Field::Parse, CL_SCAN_PARSE_HTML, true},
    {SCAN_ENGINE_FLAG_NO_PE, Field::Parse, CL_SCAN_PARSE_PE, true},
    {SCAN_ENGINE_FLAG_NO_ELF, Field::Parse, CL_SCAN_PARSE_ELF, true},
    {SCAN_ENGINE_FLAG_NO_SWF, Field::Parse, CL_SCAN_PARSE_SWF, true},
    {SCAN_ENGINE_FLAG_NO_XMLDOCS, Field::Parse, CL_SCAN_PARSE_XMLDOCS, true},
    {SCAN_ENGINE_FLAG_NO_HWP3, Field::Parse, CL_SCAN_PARSE_HWP3, true},
    {SCAN_ENGINE_FLAG_NO_ONENOTE, Field::Parse, CL_SCAN_PARSE_ONENOTE, true},
    {SCAN_ENGINE_FLAG_NO_IMAGE, Field::Parse, CL_SCAN_PARSE_IMAGE, true},
    {SCAN_ENGINE_FLAG_NO_IMAGE_FUZZY_HASH, Field::Parse, CL_SCAN_PARSE_IMAGE_FUZZY_HASH, true},
    {SCAN_ENGINE_FLAG_ALERT_BROKEN, Field::Heuristic, CL_SCAN_HEURISTIC_BROKEN, false},
    {SCAN_ENGINE_FLAG_ALERT_BROKEN_MEDIA, Field::Heuristic, CL_SCAN_HEURISTIC_BROKEN_MEDIA, false},
    {SCAN_ENGINE_FLAG_ALERT_MACROS, Field::Heuristic, CL_SCAN_HEURISTIC_MACROS, false},
    {SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX, Field::Heuristic, CL_SCAN_HEURISTIC_EXCEEDS_MAX, false},
    {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED, Field::Heuristic,
     CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC, false},
    {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_ARCHIVE, Field::Heuristic, CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE, false},
    {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_DOC, Field::Heuristic, CL_SCAN_HEURISTIC_ENCRYPTED_DOC, false},
    {SCAN_ENGINE_FLAG_ALERT_PHISHING_SSL, Field::Heuristic, CL_SCAN_HEURISTIC_PHISHING_SSL_MISMATCH, false},
    {SCAN_ENGINE_FLAG_ALERT_PHISHING_CLOAK, Field::Heuristic, CL_SCAN_HEURISTIC_PHISHING_CLOAK, false},
    {SCAN_ENGINE_FLAG_ALERT_PARTITION_INTERSECTION, Field::Heuristic, CL_SCAN_HEURISTIC_PARTITION_INTXN,
     false},
    {SCAN_ENGINE_FLAG_DETECT_PUA, Field::Load, CL_DB_PUA, false},
    {SCAN_ENGINE_FLAG_NO_BYTECODE, Field::Load, CL_DB_BYTECODE, true},
    {SCAN_ENGINE_FLAG_BYTECODE_UNSIGNED, Field::Load, CL_DB_BYTECODE_UNSIGNED, false},
    {SCAN_ENGINE_FLAG_OFFICIAL_DB_ONLY, Field::Load, CL_DB_OFFICIAL_ONLY, false},
};

// One row per engine limit: the setting and the libclamav field it sets.
struct LimitRow {
  uint32_t limit;  // SCAN_LIMIT_*
  cl_engine_field field;
};

const LimitRow kLimitRows[] = {
    {SCAN_LIMIT_MAX_FILES, CL_ENGINE_MAX_FILES},
    {SCAN_LIMIT_MAX_RECURSION, CL_ENGINE_MAX_RECURSION},
    {SCAN_LIMIT_MAX_SCANTIME, CL_ENGINE_MAX_SCANTIME},
    {SCAN_LIMIT_MAX_EMBEDDEDPE, CL_ENGINE_MAX_EMBEDDEDPE},
    {SCAN_LIMIT_MAX_HTMLNORMALIZE, CL_ENGINE_MAX_HTMLNORMALIZE},
    {SCAN_LIMIT_MAX_HTMLNOTAGS, CL_ENGINE_MAX_HTMLNOTAGS},
    {SCAN_LIMIT_MAX_SCRIPTNORMALIZE, CL_ENGINE_MAX_SCRIPTNORMALIZE},
    {SCAN_LIMIT_MAX_ZIPTYPERCG, CL_ENGINE_MAX_ZIPTYPERCG},
    {SCAN_LIMIT_MAX_PARTITIONS, CL_ENGINE_MAX_PARTITIONS},
    {SCAN_LIMIT_MAX_ICONSPE, CL_ENGINE_MAX_ICONSPE},
    {SCAN_LIMIT_MAX_RECHWP3, CL_ENGINE_MAX_RECHWP3},
    {SCAN_LIMIT_PCRE_MATCH_LIMIT, CL_ENGINE_PCRE_MATCH_LIMIT},
    {SCAN_LIMIT_PCRE_RECMATCH_LIMIT, CL_ENGINE_PCRE_RECMATCH_LIMIT},
    {SCAN_LIMIT_PCRE_MAX_FILESIZE, CL_ENGINE_PCRE_MAX_FILESIZE},
    // Given, they stand over maxFileSize and maxScanSize: 0 is no limit, as
    // with clamscan (while maxFileSize 0 keeps libclamav's own).
    {SCAN_LIMIT_MAX_FILESIZE, CL_ENGINE_MAX_FILESIZE},
    {SCAN_LIMIT_MAX_SCANSIZE, CL_ENGINE_MAX_SCANSIZE},
    // SCAN_LIMIT_MAX_DIR_RECURSION is the walk's, not the engine's.
};

// A name a scan gave as its verdict is a threat: the limit and broken-file
// names come only when their alert was asked for, and are then found, as
// clamscan finds them.
EngineOutcome ThreatOutcome(const std::string& name) {
  const EngineOutcome outcome = OutcomeForDetectionName(name);
  switch (outcome) {
    case EngineOutcome::Corrupted:
    case EngineOutcome::LimitSkipped:
    case EngineOutcome::SizeSkipped:
      return EngineOutcome::Heuristic;
    default:
      return outcome;
  }
}

const char kLimitPrefix[] = "Heuristics.Limits.Exceeded.";

}  // namespace

ClamScanOptions ClamOptionsFor(uint32_t engineFlags) {
  ClamScanOptions options;
  options.general = kDefaultGeneral;
  options.parse = kDefaultParse;
  options.heuristic = kDefaultHeuristic;
  options.load = kDefaultLoad;
  for (const OptionRow& row : kOptionRows) {
    if ((engineFlags & row.flag) == 0) continue;
    uint32_t* field = row.field == Field::General   ? &options.general
                      : row.field == Field::Parse   ? &options.parse
                      : row.field == Field::Heuristic ? &options.heuristic
                                                      : &options.load;
    *field = row.clears ? (*field & ~row.bits) : (*field | row.bits);
  }
  return options;
}

void FillClamScanOptions(const ClamScanOptions& wanted, struct cl_scan_options& options) {
  memset(&options, 0, sizeof options);
  options.general = wanted.general;
  options.parse = wanted.parse;
  options.heuristic = wanted.heuristic;
  options.mail = wanted.mail;
  options.dev = wanted.dev;
}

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

namespace {

bool StatDatabase(const std::string& database, std::string& error) {
  struct stat st;
  if (stat(database.c_str(), &st) != 0) {
    error = "cannot open the signature database " + database + ": " +
            std::error_code(errno, std::generic_category()).message();
    return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// For tests: called when a database is held, before it is loaded.
std::function<void(const std::string&)>& HeldDatabaseHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A database opened once by its name, checked on that descriptor and loaded
// through it: libclamav is given a link, in the engine's private folder, to
// the descriptor (/proc/self/fd/N) under the database's own file name (its
// ending tells libclamav the format). Whatever becomes of the name after the
// open (the file, or a folder on its way, exchanged), what was checked is
// what is loaded. Where the descriptor cannot be reached so, the name is
// loaded and must still lead to the file held, before and after.
class HeldDatabase {
 public:
  HeldDatabase() = default;
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  ~HeldDatabase() {
    if (!m_link.empty()) unlink(m_link.c_str());
    if (!m_linkFolder.empty()) rmdir(m_linkFolder.c_str());
    if (m_fd >= 0) close(m_fd);
  }

  bool Hold(const std::string& database, const std::string& privateFolder, size_t index,
            std::string& error) {
    m_name = database;
    m_loadPath = database;
    m_fd = open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0 || fstat(m_fd, &m_info) != 0) {
      error = "cannot open the signature database " + database + ": " +
              std::error_code(errno, std::generic_category()).message();
      return false;
    }
    std::string why;
    if (!S_ISREG(m_info.st_mode) && !S_ISDIR(m_info.st_mode)) {
      why = "not a regular file or a folder";
    } else if (qvwin32::TrustedWhenRoot(m_info, why) && S_ISDIR(m_info.st_mode)) {
      CheckEntries(why);
    }
    if (!why.empty()) {
      error = "cannot use the signature database " + database + ": " + why;
      return false;
    }
    if (!privateFolder.empty()) {
      std::string leaf = fs::u8path(database).filename().u8string();
      if (leaf.empty() || leaf == "." || leaf == "..") leaf = "database";
      const std::string folder = privateFolder + "/database-" + std::to_string(index);
      const std::string link = folder + "/" + leaf;
      struct stat reached;
      if (mkdir(folder.c_str(), 0700) == 0) {
        m_linkFolder = folder;
        if (symlink(("/proc/self/fd/" + std::to_string(m_fd)).c_str(), link.c_str()) == 0) {
          m_link = link;
          if (stat(link.c_str(), &reached) == 0 && SameFile(reached, m_info)) m_loadPath = link;
        }
      }
    }
    if (HeldDatabaseHook()) HeldDatabaseHook()(database);
    return true;
  }

  // The path libclamav loads.
  const std::string& LoadPath() const { return m_loadPath; }

  // After the load: when the name itself was loaded, it must still be the file held.
  bool StillTheOneHeld(std::string& error) const {
    if (m_loadPath != m_name) return true;
    struct stat now;
    if (stat(m_name.c_str(), &now) == 0 && SameFile(now, m_info)) return true;
    error = "the signature database " + m_name + " changed while it was loaded";
    return false;
  }

  // libclamav's words, with the database's name where they name the link.
  std::string Named(std::string text) const {
    if (m_loadPath == m_name) return text;
    for (size_t at = text.find(m_loadPath); at != std::string::npos;
         at = text.find(m_loadPath, at + m_name.size())) {
      text.replace(at, m_loadPath.size(), m_name);
    }
    return text;
  }

 private:
  // A folder's entries, as libclamav will open them (links followed): none
  // may be a FIFO, a device or a socket, and run as root each file must be
  // trusted. Entries cannot change under a trusted folder.
  void CheckEntries(std::string& why) const {
    const int listing = openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
    if (folder == nullptr) {
      if (listing >= 0) close(listing);
      why = std::error_code(errno, std::generic_category()).message();
      return;
    }
    while (struct dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat file;
      if (fstatat(dirfd(folder), name.c_str(), &file, 0) != 0 || S_ISDIR(file.st_mode)) continue;
      std::string reason;
      if (!S_ISREG(file.st_mode)) {
        reason = "not a regular file";
      } else if (!qvwin32::TrustedWhenRoot(file, reason)) {
      } else {
        continue;
      }
      why = "its file " + BoundedText(name.c_str()) + " is " + reason;
      break;
    }
    closedir(folder);
  }

  std::string m_name;
  std::string m_loadPath;
  std::string m_link;
  std::string m_linkFolder;
  int m_fd = -1;
  struct stat m_info {};
};

std::string PuaCategories(const std::vector<std::string>& categories) {
  std::string text = ".";
  for (const std::string& category : categories) text += category + ".";
  return text;
}

}  // namespace

std::unique_ptr<ClamEngine> ClamEngine::Load(const std::vector<std::string>& databases,
                                             const ScanSettings& settings, std::string& error) {
  if (databases.empty()) {
    error = "no signature database named";
    return nullptr;
  }
  if ((settings.engineFlags & SCAN_ENGINE_FLAG_DEBUG) != 0 && !g_debugMessages.exchange(true)) cl_debug();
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
  // libclamav's temporary files, and the links to the databases held.
  std::string tempFolder = MakePrivateTempFolder();
  auto refuse = [&](const std::string& why) {
    error = why;
    cl_engine_free(engine);
    if (!tempFolder.empty()) {
      std::error_code ec;
      fs::remove_all(fs::path(tempFolder), ec);
    }
    return nullptr;
  };
  std::vector<std::unique_ptr<HeldDatabase>> held;
  for (const std::string& database : databases) {
    held.emplace_back(new HeldDatabase);
    std::string why;
    if (!held.back()->Hold(database, tempFolder, held.size(), why)) return refuse(why);
  }
  if (settings.maxFileSize != 0) {
    cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, (long long)settings.maxFileSize);
  }
  if (settings.maxScanSize != 0) {
    cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, (long long)settings.maxScanSize);
  }
  for (const LimitRow& row : kLimitRows) {
    const auto given = settings.engineLimits.find(row.limit);
    if (given == settings.engineLimits.end()) continue;
    const uint64_t value = std::min<uint64_t>(given->second, uint64_t(INT64_MAX));
    if (cl_engine_set_num(engine, row.field, (long long)value) != CL_SUCCESS) {
      return refuse("libclamav refuses the limit " + std::to_string(value));
    }
  }
  uint32_t load = ClamOptionsFor(settings.engineFlags).load;
  const std::vector<std::string>* categories = nullptr;
  // The categories choose among the PUA signatures of the official databases;
  // CL_DB_PUA_MODE is not set, as it would load PUA signatures only (and
  // clamscan's categories leave every other signature loaded).
  if (!settings.puaIncludes.empty()) {
    load |= CL_DB_PUA | CL_DB_PUA_INCLUDE;
    categories = &settings.puaIncludes;
  } else if (!settings.puaExcludes.empty()) {
    load |= CL_DB_PUA | CL_DB_PUA_EXCLUDE;
    categories = &settings.puaExcludes;
  }
  if (categories != nullptr &&
      cl_engine_set_str(engine, CL_ENGINE_PUA_CATEGORIES, PuaCategories(*categories).c_str()) !=
          CL_SUCCESS) {
    return refuse("libclamav refuses the PUA categories");
  }
  DatabaseInfo info;
  for (size_t i = 0; i < databases.size(); ++i) {
    const std::string& database = databases[i];
    std::string messages;
    unsigned int signatures = 0;
    t_loadMessages = &messages;
    result = cl_load(held[i]->LoadPath().c_str(), engine, &signatures, load);
    t_loadMessages = nullptr;
    if (result != CL_SUCCESS) {
      return refuse("the signature database " + database + " is refused by libclamav: " +
                    (messages.empty() ? std::string(cl_strerror(result)) : held[i]->Named(messages)));
    }
    std::string changed;
    if (!held[i]->StillTheOneHeld(changed)) return refuse(changed);
    if (signatures == 0 && databases.size() == 1) {
      return refuse("the signature database " + database + " holds no signatures");
    }
    info.signatures += signatures;
  }
  if (info.signatures == 0) return refuse("the signature databases hold no signatures");
  {
    std::string messages;
    t_loadMessages = &messages;
    result = cl_engine_compile(engine);
    t_loadMessages = nullptr;
    if (result != CL_SUCCESS) {
      std::string names;
      for (const std::string& database : databases) names += (names.empty() ? "" : ", ") + database;
      for (const auto& database : held) messages = database->Named(messages);
      return refuse("the signature database " + names + " is refused by libclamav: " +
                    (messages.empty() ? std::string(cl_strerror(result)) : messages));
    }
  }
  held.clear();  // loaded and compiled: the links and descriptors go
  int err = 0;
  info.version = uint32_t(cl_engine_get_num(engine, CL_ENGINE_DB_VERSION, &err));
  info.builtAt = int64_t(cl_engine_get_num(engine, CL_ENGINE_DB_TIME, &err));
  cl_engine_set_clcb_pre_cache(engine, OnLayer);
  cl_engine_set_clcb_pre_scan(engine, OnLayerBegins);
  cl_engine_set_clcb_post_scan(engine, OnLayerEnds);
  if ((settings.flags & SCAN_FLAG_NO_MEMBER_EVENTS) == 0) {
    cl_engine_set_clcb_file_inspection(engine, OnFileInspection);
  }
  cl_engine_set_clcb_virus_found(engine, OnVirusFound);
  std::unique_ptr<ClamEngine> made(new ClamEngine(engine, info, settings.engineFlags));
  made->m_tempFolder = tempFolder;
  if (!made->m_tempFolder.empty() &&
      cl_engine_set_str(engine, CL_ENGINE_TMPDIR, made->m_tempFolder.c_str()) != CL_SUCCESS) {
    fs::remove(fs::path(made->m_tempFolder));
    made->m_tempFolder.clear();
  }
  made->m_limits.maxFileSize = uint64_t(cl_engine_get_num(engine, CL_ENGINE_MAX_FILESIZE, &err));
  made->m_limits.maxScanSize = uint64_t(cl_engine_get_num(engine, CL_ENGINE_MAX_SCANSIZE, &err));
  made->m_limits.maxScanTimeMs = uint64_t(cl_engine_get_num(engine, CL_ENGINE_MAX_SCANTIME, &err));
  made->m_limits.maxRecursion = uint32_t(cl_engine_get_num(engine, CL_ENGINE_MAX_RECURSION, &err));
  made->m_limits.maxFiles = uint32_t(cl_engine_get_num(engine, CL_ENGINE_MAX_FILES, &err));
  return made;
}

std::unique_ptr<ClamEngine> ClamEngine::Load(const std::string& database, uint32_t engineFlags,
                                             std::string& error, uint64_t maxFileSize,
                                             uint64_t maxScanSize) {
  ScanSettings settings;
  settings.engineFlags = engineFlags;
  settings.maxFileSize = maxFileSize;
  settings.maxScanSize = maxScanSize;
  return Load(std::vector<std::string>{database}, settings, error);
}

bool ClamEngine::Describe(const std::vector<std::string>& databases, DatabaseInfo& info,
                          std::string& error) {
  info = DatabaseInfo();
  if (InitOnce() != CL_SUCCESS) {
    error = "libclamav cannot start";
    return false;
  }
  for (const std::string& database : databases) {
    if (!StatDatabase(database, error)) return false;
    // The files of a folder that libclamav would load, or the file itself.
    std::vector<std::string> files;
    std::error_code ec;
    if (fs::is_directory(fs::u8path(database), ec)) {
      for (fs::directory_iterator it(fs::u8path(database), ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        for (const char* ending : kDatabaseEndings) {
          const size_t n = strlen(ending);
          if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) {
            files.push_back(it->path().u8string());
            break;
          }
        }
      }
    } else {
      files.push_back(database);
    }
    for (const std::string& file : files) {
      // A signed file says how many signatures it holds, its version and
      // build time; any other is counted as the engine counts it, by loading
      // it (such files are the small ones).
      if (struct cl_cvd* head = cl_cvdhead(file.c_str())) {
        info.signatures += head->sigs;
        if (head->version > info.version) {
          info.version = head->version;
          info.builtAt = int64_t(head->stime);
        }
        cl_cvdfree(head);
        continue;
      }
      cl_engine* scratch = cl_engine_new();
      if (scratch == nullptr) {
        error = "libclamav cannot make an engine: out of memory";
        return false;
      }
      std::string messages;
      unsigned int signatures = 0;
      t_loadMessages = &messages;
      const cl_error_t result = cl_load(file.c_str(), scratch, &signatures, kDefaultLoad);
      t_loadMessages = nullptr;
      cl_engine_free(scratch);
      if (result != CL_SUCCESS) {
        error = "the signature database " + file + " is refused by libclamav: " +
                (messages.empty() ? std::string(cl_strerror(result)) : messages);
        return false;
      }
      info.signatures += signatures;
    }
  }
  return true;
}

void ClamEngine::SetHeldDatabaseHookForTests(std::function<void(const std::string&)> hook) {
  HeldDatabaseHook() = std::move(hook);
}

ClamEngine::ClamEngine(cl_engine* engine, const DatabaseInfo& info, uint32_t engineFlags)
    : m_engine(engine), m_info(info), m_engineFlags(engineFlags) {}

ClamEngine::~ClamEngine() {
  cl_engine_free(m_engine);
  // What libclamav left there (it removes its files unless told to keep them).
  if (!m_tempFolder.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(m_tempFolder), ec);
  }
}

bool ClamEngine::NearLimit(uint64_t fileSize, uint32_t deepest, size_t layers,
                           uint64_t layerBytes) const {
  const Limits& l = m_limits;
  if (l.maxFileSize != 0 && fileSize > l.maxFileSize) return true;
  if (l.maxScanSize != 0 && std::max(fileSize, layerBytes) >= l.maxScanSize) return true;
  // A layer one above the deepest allowed: what it holds was not looked at.
  if (l.maxRecursion != 0 && deepest + 1 >= l.maxRecursion) return true;
  if (l.maxFiles != 0 && layers + 1 >= l.maxFiles) return true;
  return false;
}

std::string ClamEngine::VersionName() {
  InitOnce();
  return std::string("libclamav ") + cl_retver();
}

std::string ClamEngine::Name() const { return VersionName(); }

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
  FillClamScanOptions(ClamOptionsFor(m_engineFlags), options);

  const std::string name = path.u8string();
  const uint64_t fileSize = inMemory ? uint64_t(got) : uint64_t(st.st_size);
  auto scan = [&](struct cl_scan_options with, ScanContext& context, const char** virname) {
    unsigned long scanned = 0;
    if (!inMemory) {
      return cl_scandesc_callback(fd, name.c_str(), virname, &scanned, m_engine, &with, &context);
    }
    cl_fmap_t* map = cl_fmap_open_memory(bytes, size_t(got));
    if (map == nullptr) return CL_EMEM;
    const cl_error_t result =
        cl_scanmap_callback(map, name.c_str(), virname, &scanned, m_engine, &with, &context);
    cl_fmap_close(map);
    return result;
  };

  ScanContext context;
  context.progress = &progress;
  context.fileSize = fileSize;
  const char* virname = nullptr;
  const auto began = std::chrono::steady_clock::now();
  const cl_error_t result = scan(options, context, &virname);
  verdict.bytes = fileSize;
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
    finding.outcome = ThreatOutcome(detection);
    finding.text = detection;
    verdict.findings.push_back(finding);
    threat = true;
  }

  // Without their alert, libclamav stops at a limit silently and calls the
  // rest clean, as clamscan does. When the scan came near a limit, a second
  // look with the limit alerts (and every match, so that no other name hides
  // them) names the limits met; the verdict stays that of the first scan.
  if ((m_engineFlags & SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX) == 0 && result != CL_BREAK) {
    std::vector<std::string> limits;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (m_limits.maxScanTimeMs != 0 && uint64_t(took.count()) >= m_limits.maxScanTimeMs) {
      limits.push_back(std::string(kLimitPrefix) + "MaxScanTime");
    } else if (NearLimit(fileSize, context.deepest, context.layers, context.layerBytes)) {
      struct cl_scan_options look = options;
      look.heuristic |= CL_SCAN_HEURISTIC_EXCEEDS_MAX;
      look.general |= CL_SCAN_GENERAL_ALLMATCHES;
      ScanContext second;
      second.progress = &progress;
      second.fileSize = fileSize;
      second.limitsOnly = true;
      const char* ignored = nullptr;
      scan(look, second, &ignored);
      if (second.stopped) {
        verdict.stopped = true;
        verdict.findings.clear();
        return verdict;
      }
      for (const std::string& met : second.names) {
        if (StartsWith(met, kLimitPrefix)) limits.push_back(met);
      }
    }
    for (const std::string& met : limits) {
      EngineFinding finding;
      finding.outcome = OutcomeForDetectionName(met);
      finding.text = met;
      // A file over the size limits was not read at all.
      if (finding.outcome == EngineOutcome::SizeSkipped && !threat) verdict.bytes = 0;
      verdict.findings.push_back(finding);
    }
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
  bool limited = false;
  for (const EngineFinding& finding : verdict.findings) {
    if (finding.outcome == EngineOutcome::LimitSkipped || finding.outcome == EngineOutcome::SizeSkipped) {
      limited = true;
    }
  }
  // A zip in which the engine met no member, though one is there to read.
  if (status.outcome == EngineOutcome::Clean && !threat && !limited && context.zip &&
      context.layers == 0 && (options.parse & CL_SCAN_PARSE_ARCHIVE) != 0 &&
      (inMemory ? ZipHasReadableMember(reinterpret_cast<const uint8_t*>(bytes), size_t(got))
                : ZipFileHasReadableMember(fd, fileSize))) {
    status.outcome = EngineOutcome::Corrupted;
    status.text = "no member of the archive could be read";
  }
  if (status.outcome != EngineOutcome::Clean || (!threat && !limited)) {
    verdict.findings.push_back(status);
  }
  return verdict;
}
