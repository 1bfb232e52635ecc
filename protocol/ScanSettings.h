// The scan task's own settings, carried as the data of task
// settings chunk 1005 (the component passes that data through unread).
//
// Layout, 32-bit little-endian words, no padding:
//
//   offset  size  field
//   0       4     magic 0x31535651 ("QVS1" in the file's byte order)
//   4       4     flags: bit 0 descend into subfolders, bit 1 no member events
//   8       4     pause after each object, in milliseconds (0: none)
//   12      4     statistics interval in milliseconds (0: the default, 100)
//   16      4+L   quarantine folder: byte count L, then L bytes of UTF-8 (L 0: none)
//   20+L    4     root count n
//   ...           n roots, each a byte count and that many bytes of UTF-8:
//                 a folder is walked, a file is scanned on its own; events
//                 name objects by the root as given and the part below it
//                 (a relative root is taken from the scanning process's
//                 working folder: a host in another process sends absolute
//                 ones); "-" is
//                 the scanning process's standard input, read to its end and
//                 scanned as one object named "stdin" (SCAN_ROOT_STANDARD_INPUT)
//   ...           optional records to the end of the data, each a tag, a byte
//                 count L and L bytes; a tag not known here is skipped:
//                   16 exclude: a regular expression (UTF-8, RE2's syntax:
//                      scanner/PathFilter.h); a file whose path it finds
//                      is neither scanned nor reported
//                   17 exclude folder: the same for folders met in the walk
//                   18 include: when any is given, only files whose path one
//                      of them finds are scanned
//                   19 largest file scanned, in bytes (64-bit; 0: no limit)
//                   20 most bytes scanned of one file (64-bit; 0: no limit)
//                   21 walk flags (32-bit SCAN_WALK_*)
//                   1 scan threads (32-bit; 0: one per processor)
//                   2 engine (32-bit SCAN_ENGINE_*)
//                   3 signature database path (UTF-8), a file or a folder; may
//                     repeat, every one is loaded into the one engine (none:
//                     the default)
//                   4 engine flags (32-bit SCAN_ENGINE_FLAG_*)
//                   22 a PUA category to leave out (UTF-8)
//                   23 a PUA category to load (UTF-8)
//                   24 include folder: when any is given, only folders whose
//                      path one of them finds are listed, a root's own too
//                   25 cache of clean verdicts: the file's path (UTF-8); files
//                      unchanged since a clean verdict there are not read
//                   26 days a clean verdict of other signatures is still
//                      served from the cache (32-bit; 0: never)
//                   32 + SCAN_LIMIT_*: an engine limit (64-bit), present only
//                     when given (0 is a value of its own: no limit)
//                 Records 3, 16 to 18 and 22 to 24 may repeat, one value each.
//
// Data that does not begin with the magic is not for the scanner; data that
// begins with it but does not decode within its size is refused. Data without
// the optional records (what older hosts send) walks without filters and
// scans with one thread and the built-in engine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/ScanWire.h"

enum : uint32_t {
  SCAN_SETTINGS_MAGIC = 0x31535651u,
  SCAN_FLAG_RECURSE = 1u,
  // The members of containers are not reported one by one (no
  // SCAN_EV_ARCHIVE), for a host that uses none: libclamav then need not
  // hold each layer of a file in memory whole. Chosen with the engine.
  SCAN_FLAG_NO_MEMBER_EVENTS = 2u,
  SCAN_DEFAULT_STATISTICS_MS = 100u,
};

enum : uint32_t {
  SCAN_OPTION_THREADS = 1u,
  SCAN_OPTION_ENGINE = 2u,
  SCAN_OPTION_DATABASE = 3u,
  SCAN_OPTION_ENGINE_FLAGS = 4u,
  SCAN_OPTION_EXCLUDE = 16u,
  SCAN_OPTION_EXCLUDE_FOLDER = 17u,
  SCAN_OPTION_INCLUDE = 18u,
  SCAN_OPTION_MAX_FILE_SIZE = 19u,
  SCAN_OPTION_MAX_SCAN_SIZE = 20u,
  SCAN_OPTION_WALK_FLAGS = 21u,
  SCAN_OPTION_PUA_EXCLUDE = 22u,
  SCAN_OPTION_PUA_INCLUDE = 23u,
  SCAN_OPTION_INCLUDE_FOLDER = 24u,
  SCAN_OPTION_CACHE_FILE = 25u,
  SCAN_OPTION_CACHE_KEEP_DAYS = 26u,
  SCAN_OPTION_LIMIT_FIRST = 32u,  // + SCAN_LIMIT_*
};

// The engine limits a user can set, each named as the option that sets it.
// Not given: the engine's own value.
enum : uint32_t {
  SCAN_LIMIT_MAX_FILES = 0u,         // files scanned in one container
  SCAN_LIMIT_MAX_RECURSION,          // container nesting
  SCAN_LIMIT_MAX_SCANTIME,           // milliseconds for one file
  SCAN_LIMIT_MAX_EMBEDDEDPE,         // bytes of a file searched for embedded executables
  SCAN_LIMIT_MAX_HTMLNORMALIZE,      // bytes of HTML normalised
  SCAN_LIMIT_MAX_HTMLNOTAGS,         // bytes of normalised HTML scanned
  SCAN_LIMIT_MAX_SCRIPTNORMALIZE,    // bytes of script normalised
  SCAN_LIMIT_MAX_ZIPTYPERCG,         // bytes of a zip whose type is looked at again
  SCAN_LIMIT_MAX_PARTITIONS,         // partitions of a disk image
  SCAN_LIMIT_MAX_ICONSPE,            // icons of an executable
  SCAN_LIMIT_MAX_RECHWP3,            // recursive calls of the HWP3 parser
  SCAN_LIMIT_PCRE_MATCH_LIMIT,       // calls of the PCRE match function
  SCAN_LIMIT_PCRE_RECMATCH_LIMIT,    // recursive calls of the PCRE match function
  SCAN_LIMIT_PCRE_MAX_FILESIZE,      // largest file PCRE subsignatures run on
  SCAN_LIMIT_MAX_DIR_RECURSION,      // folder levels walked below a root
  SCAN_LIMIT_MAX_FILESIZE,           // bytes of the largest file the engine scans (0: no limit)
  SCAN_LIMIT_MAX_SCANSIZE,           // bytes the engine reads of one file (0: no limit)
  SCAN_LIMIT_COUNT,
};

enum : uint32_t {
  SCAN_WALK_ONE_FILE_SYSTEM = 1u,      // folders on another file system than their root are not entered
  SCAN_WALK_SKIP_SYSTEM_FOLDERS = 2u,  // /proc, /sys and /dev are entered only when named as a root
  // Each entry an exclude or include expression leaves out is named by an
  // uncounted RG_OM_NOTPROCESSED event (SCAN_DETAIL_EXCLUDED, ScanMessages.h).
  SCAN_WALK_NAME_EXCLUDED = 4u,
  // Symbolic links. By default a root that is a link is followed and a link
  // inside the tree is reported, not followed (RG_OM_NOTPROCESSED, object
  // kind link). These change that, for links to folders and to files apart:
  SCAN_WALK_ROOT_FOLDER_LINK_NOT_FOLLOWED = 8u,  // a root that is a link to a folder is reported
  SCAN_WALK_ROOT_FILE_LINK_NOT_FOLLOWED = 16u,   // a root that is a link to a file is reported
  SCAN_WALK_FOLLOW_FOLDER_LINKS = 32u,           // links to folders inside the tree are walked
  SCAN_WALK_FOLLOW_FILE_LINKS = 64u,             // links to files inside the tree are scanned
};

enum : uint32_t {
  SCAN_ENGINE_BUILT_IN = 0u,  // the one test signature
  SCAN_ENGINE_AUTO = 1u,      // libclamav with the given or the default database, else built-in
  SCAN_ENGINE_CLAMAV = 2u,    // libclamav, with the given or the default database
};

// Each bit is the opposite of the engine's default, so that 0 scans as
// clamscan does with no options.
enum : uint32_t {
  SCAN_ENGINE_FLAG_ALL_MATCH = 1u,        // every detection of a file, not the first only
  SCAN_ENGINE_FLAG_ALERT_ENCRYPTED = 2u,  // report encrypted archives and documents
  SCAN_ENGINE_FLAG_DETECT_PUA = 1u << 2,
  SCAN_ENGINE_FLAG_NO_HEURISTIC_ALERTS = 1u << 3,
  SCAN_ENGINE_FLAG_HEURISTIC_PRECEDENCE = 1u << 4,
  SCAN_ENGINE_FLAG_NO_ARCHIVE = 1u << 5,
  SCAN_ENGINE_FLAG_NO_PDF = 1u << 6,
  SCAN_ENGINE_FLAG_NO_OLE2 = 1u << 7,
  SCAN_ENGINE_FLAG_NO_MAIL = 1u << 8,
  SCAN_ENGINE_FLAG_NO_HTML = 1u << 9,
  SCAN_ENGINE_FLAG_NO_PE = 1u << 10,
  SCAN_ENGINE_FLAG_NO_ELF = 1u << 11,
  SCAN_ENGINE_FLAG_NO_SWF = 1u << 12,
  SCAN_ENGINE_FLAG_NO_XMLDOCS = 1u << 13,
  SCAN_ENGINE_FLAG_NO_HWP3 = 1u << 14,
  SCAN_ENGINE_FLAG_NO_ONENOTE = 1u << 15,
  SCAN_ENGINE_FLAG_NO_IMAGE = 1u << 16,
  SCAN_ENGINE_FLAG_NO_IMAGE_FUZZY_HASH = 1u << 17,
  SCAN_ENGINE_FLAG_ALERT_BROKEN = 1u << 18,
  SCAN_ENGINE_FLAG_ALERT_BROKEN_MEDIA = 1u << 19,
  SCAN_ENGINE_FLAG_ALERT_MACROS = 1u << 20,
  SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX = 1u << 21,
  SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_ARCHIVE = 1u << 22,
  SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_DOC = 1u << 23,
  SCAN_ENGINE_FLAG_ALERT_PHISHING_SSL = 1u << 24,
  SCAN_ENGINE_FLAG_ALERT_PHISHING_CLOAK = 1u << 25,
  SCAN_ENGINE_FLAG_ALERT_PARTITION_INTERSECTION = 1u << 26,
  SCAN_ENGINE_FLAG_NO_BYTECODE = 1u << 27,
  SCAN_ENGINE_FLAG_BYTECODE_UNSIGNED = 1u << 28,
  SCAN_ENGINE_FLAG_OFFICIAL_DB_ONLY = 1u << 29,
  // libclamav's debug messages on standard error, as clamscan's --debug (on
  // for the rest of the process once an engine was made with it); the
  // built-in engine has none.
  SCAN_ENGINE_FLAG_DEBUG = 1u << 30,
};

// The scan threads a scan asks for: 0 (SCAN_THREADS_PER_PROCESSOR) for one
// per processor, else 1 to SCAN_MAX_THREADS; more are not started, whatever is
// asked.
enum : uint32_t { SCAN_THREADS_PER_PROCESSOR = 0u, SCAN_MAX_THREADS = 256u };

// The root that stands for the scanning process's standard input, and the
// name its one object has in events. A host makes every other root absolute,
// so no file is named "-" here.
#define SCAN_ROOT_STANDARD_INPUT "-"
#define SCAN_STANDARD_INPUT_NAME "stdin"

// The number of scan threads a scan runs for `asked`, on a system with
// `processors` processors (0 when it cannot tell: one). The one place where
// the count is resolved.
inline uint32_t ResolveScanThreads(uint32_t asked, unsigned processors) {
  uint32_t count = asked;
  if (count == SCAN_THREADS_PER_PROCESSOR) count = processors != 0 ? uint32_t(processors) : 1u;
  return count < SCAN_MAX_THREADS ? count : uint32_t(SCAN_MAX_THREADS);
}

struct ScanSettings {
  uint32_t flags = SCAN_FLAG_RECURSE;
  uint32_t objectDelayMs = 0;
  uint32_t statisticsIntervalMs = SCAN_DEFAULT_STATISTICS_MS;
  std::string quarantineDir;       // UTF-8; empty: quarantining fails
  std::vector<std::string> roots;  // UTF-8 paths
  std::vector<std::string> excludes;        // regular expressions, UTF-8
  std::vector<std::string> excludeFolders;  // regular expressions, UTF-8
  std::vector<std::string> includeFolders;  // when not empty: only the folders one of them finds
  std::vector<std::string> includes;        // regular expressions, UTF-8
  uint64_t maxFileSize = 0;                 // 0: no limit
  uint64_t maxScanSize = 0;                 // 0: no limit
  uint32_t walkFlags = 0;                   // SCAN_WALK_*
  uint32_t threads = 1;            // SCAN_THREADS_PER_PROCESSOR or 1 to SCAN_MAX_THREADS; see ResolveScanThreads
  uint32_t engine = SCAN_ENGINE_BUILT_IN;
  std::vector<std::string> databases;  // UTF-8 files or folders; none: the engine's default
  uint32_t engineFlags = 0;
  std::vector<std::string> puaExcludes;  // PUA categories left out
  std::vector<std::string> puaIncludes;  // PUA categories loaded (only these)
  std::map<uint32_t, uint64_t> engineLimits;  // SCAN_LIMIT_* given, and their values
  std::string cacheFile;       // UTF-8; empty: no cache
  uint32_t cacheKeepDays = 0;  // 0: only verdicts of the same signatures are served
};

// The settings that choose the engine and what it finds: the engine, its
// databases, flags, PUA categories and limits, and whether it names
// members, copied from `from` to `to`.
inline void CopyEngineChoice(const ScanSettings& from, ScanSettings& to) {
  to.engine = from.engine;
  to.databases = from.databases;
  to.engineFlags = from.engineFlags;
  to.puaExcludes = from.puaExcludes;
  to.puaIncludes = from.puaIncludes;
  to.engineLimits = from.engineLimits;
  to.flags = (to.flags & ~uint32_t(SCAN_FLAG_NO_MEMBER_EVENTS)) |
             (from.flags & uint32_t(SCAN_FLAG_NO_MEMBER_EVENTS));
}

inline std::vector<uint8_t> EncodeScanSettings(const ScanSettings& settings) {
  ScanByteWriter out;
  out.U32(SCAN_SETTINGS_MAGIC);
  out.U32(settings.flags);
  out.U32(settings.objectDelayMs);
  out.U32(settings.statisticsIntervalMs);
  out.SizedString(settings.quarantineDir);
  out.U32(uint32_t(settings.roots.size()));
  for (const std::string& root : settings.roots) out.SizedString(root);
  // Optional records: only what differs from the defaults.
  auto texts = [&](uint32_t tag, const std::vector<std::string>& values) {
    for (const std::string& value : values) {
      out.U32(tag);
      out.SizedString(value);  // the record's byte count, then the text
    }
  };
  texts(SCAN_OPTION_EXCLUDE, settings.excludes);
  texts(SCAN_OPTION_EXCLUDE_FOLDER, settings.excludeFolders);
  texts(SCAN_OPTION_INCLUDE, settings.includes);
  texts(SCAN_OPTION_INCLUDE_FOLDER, settings.includeFolders);
  auto u64Option = [&](uint32_t tag, uint64_t value) {
    if (value == 0) return;
    out.U32(tag);
    out.U32(8);
    out.U64(value);
  };
  u64Option(SCAN_OPTION_MAX_FILE_SIZE, settings.maxFileSize);
  u64Option(SCAN_OPTION_MAX_SCAN_SIZE, settings.maxScanSize);
  if (settings.walkFlags != 0) {
    out.U32(SCAN_OPTION_WALK_FLAGS);
    out.U32(4);
    out.U32(settings.walkFlags);
  }
  const ScanSettings defaults;
  auto u32Option = [&](uint32_t tag, uint32_t value, uint32_t unless) {
    if (value == unless) return;
    out.U32(tag);
    out.U32(4);
    out.U32(value);
  };
  u32Option(SCAN_OPTION_THREADS, settings.threads, defaults.threads);
  u32Option(SCAN_OPTION_ENGINE, settings.engine, defaults.engine);
  texts(SCAN_OPTION_DATABASE, settings.databases);
  u32Option(SCAN_OPTION_ENGINE_FLAGS, settings.engineFlags, defaults.engineFlags);
  texts(SCAN_OPTION_PUA_EXCLUDE, settings.puaExcludes);
  texts(SCAN_OPTION_PUA_INCLUDE, settings.puaIncludes);
  for (const auto& limit : settings.engineLimits) {
    if (limit.first >= SCAN_LIMIT_COUNT) continue;
    out.U32(SCAN_OPTION_LIMIT_FIRST + limit.first);
    out.U32(8);
    out.U64(limit.second);
  }
  if (!settings.cacheFile.empty()) texts(SCAN_OPTION_CACHE_FILE, {settings.cacheFile});
  u32Option(SCAN_OPTION_CACHE_KEEP_DAYS, settings.cacheKeepDays, 0);
  return out.Result();
}

// True when the data begins with the settings magic.
inline bool IsScanSettings(const void* data, size_t size) {
  ScanByteReader in(data, size);
  return in.U32() == SCAN_SETTINGS_MAGIC && !in.Failed();
}

// False (and `settings` untouched) when the data is not complete settings.
inline bool DecodeScanSettings(const void* data, size_t size, ScanSettings& settings) {
  ScanByteReader in(data, size);
  if (in.U32() != SCAN_SETTINGS_MAGIC || in.Failed()) return false;
  ScanSettings decoded;
  decoded.flags = in.U32();
  decoded.objectDelayMs = in.U32();
  decoded.statisticsIntervalMs = in.U32();
  if (decoded.statisticsIntervalMs == 0) decoded.statisticsIntervalMs = SCAN_DEFAULT_STATISTICS_MS;
  decoded.quarantineDir = in.SizedString();
  uint32_t count = in.U32();
  if (in.Failed()) return false;
  // Every root takes at least its 4-byte count: a larger count cannot be real.
  if (count > in.Remaining() / 4) return false;
  for (uint32_t i = 0; i < count; ++i) {
    decoded.roots.push_back(in.SizedString());
    if (in.Failed()) return false;
  }
  while (in.Remaining() != 0) {
    const uint32_t tag = in.U32();
    const uint32_t length = in.U32();
    if (in.Failed() || length > in.Remaining()) return false;
    const uint8_t* record = static_cast<const uint8_t*>(data) + in.Position();
    in.Skip(length);
    ScanByteReader value(record, length);
    const std::string text(reinterpret_cast<const char*>(record), length);
    if (tag == SCAN_OPTION_EXCLUDE) {
      decoded.excludes.push_back(text);
    } else if (tag == SCAN_OPTION_EXCLUDE_FOLDER) {
      decoded.excludeFolders.push_back(text);
    } else if (tag == SCAN_OPTION_INCLUDE) {
      decoded.includes.push_back(text);
    } else if (tag == SCAN_OPTION_INCLUDE_FOLDER) {
      decoded.includeFolders.push_back(text);
    } else if (tag == SCAN_OPTION_MAX_FILE_SIZE) {
      decoded.maxFileSize = value.U64();
    } else if (tag == SCAN_OPTION_MAX_SCAN_SIZE) {
      decoded.maxScanSize = value.U64();
    } else if (tag == SCAN_OPTION_WALK_FLAGS) {
      decoded.walkFlags = value.U32();
    } else if (tag == SCAN_OPTION_DATABASE) {
      if (!text.empty()) decoded.databases.push_back(text);  // empty: the default, as always
    } else if (tag == SCAN_OPTION_PUA_EXCLUDE) {
      decoded.puaExcludes.push_back(text);
    } else if (tag == SCAN_OPTION_PUA_INCLUDE) {
      decoded.puaIncludes.push_back(text);
    } else if (tag >= SCAN_OPTION_LIMIT_FIRST && tag < SCAN_OPTION_LIMIT_FIRST + SCAN_LIMIT_COUNT) {
      decoded.engineLimits[tag - SCAN_OPTION_LIMIT_FIRST] = value.U64();
    } else if (tag == SCAN_OPTION_THREADS) {
      decoded.threads = value.U32();
    } else if (tag == SCAN_OPTION_ENGINE) {
      decoded.engine = value.U32();
    } else if (tag == SCAN_OPTION_ENGINE_FLAGS) {
      decoded.engineFlags = value.U32();
    } else if (tag == SCAN_OPTION_CACHE_FILE) {
      decoded.cacheFile = text;
    } else if (tag == SCAN_OPTION_CACHE_KEEP_DAYS) {
      decoded.cacheKeepDays = value.U32();
    }
    if (value.Failed()) return false;  // a known record too short for its value
  }
  settings = decoded;
  return true;
}
