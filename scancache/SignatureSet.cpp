/*
 * Writes what a scan ran under as two texts, so that a change in either shows as a difference
 * between strings. SignatureSetFor fills the options from the settings and the engine's name, and
 * the signatures from the engine's report and then, through Databases, from the files on disk.
 * Every value is appended by Field, so the order of calls is part of the result and must stay the
 * same from run to run.
 */
#include "scancache/SignatureSet.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// With "engine" and "libclamav" this appends engine=9:libclamav; where 9 counts bytes. The name
// itself carries no size, so it must not contain '='.
void Field(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += '=';
  out += std::to_string(value.size());  // sized, so that no value can run into the next
  out += ':';
  out += value;
  out += ';';
}

void Field(std::string& out, const std::string& name, uint64_t value) { Field(out, name, std::to_string(value)); }

// Sorts its own copy, so the order the values were given in makes no difference. Duplicates stay,
// and an empty list adds nothing.
void List(std::string& out, const std::string& name, std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  for (const std::string& value : values) Field(out, name, value);
}

bool SignedDatabase(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(tolower(c)); });
  return extension == ".cvd" || extension == ".cld" || extension == ".cud";
}

// "ClamAV-VDB:build time:version:signatures:...": the three fields after the
// magic, or "" when the header is not there.
std::string SignedHeader(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[512] = {};
  in.read(header, sizeof header);
  const std::string text(header, size_t(in.gcount()));
  if (text.compare(0, 11, "ClamAV-VDB:") != 0) return std::string();
  size_t end = 11;
  // For "ClamAV-VDB:T:27:900:63" the colons are found at 12, 15 and 19, and the result is the 8
  // characters "T:27:900". With fewer than three colons, all that was read after the magic is
  // returned.
  for (int colons = 0; colons < 3 && end != std::string::npos; ++colons) end = text.find(':', end + 1);
  return text.substr(11, end == std::string::npos ? std::string::npos : end - 11);
}

void DatabaseFile(std::string& out, const fs::path& path, const std::string& name) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    // A missing or unreadable file still leaves a record, so the text changes once the file can be
    // read.
    Field(out, "unreadable", name);
    return;
  }
  const auto modified = fs::last_write_time(path, ec).time_since_epoch().count();
  Field(out, "file", name);
  Field(out, "size", uint64_t(size));
  Field(out, "modified", std::to_string(int64_t(modified)));
  if (SignedDatabase(path)) Field(out, "header", SignedHeader(path));
}

void Databases(std::string& out, const std::vector<std::string>& databases) {
  std::vector<std::string> sorted = databases;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& database : sorted) {
    const fs::path root = fs::u8path(database);
    Field(out, "database", database);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      DatabaseFile(out, root, database);
      continue;
    }
    std::vector<std::pair<std::string, fs::path>> files;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (fs::is_regular_file(it->path(), kind)) {
        files.emplace_back(it->path().lexically_relative(root).u8string(), it->path());
      }
    }
    // An error ends the loop above early; the files found until then are still recorded below.
    if (ec) Field(out, "unlisted", database);
    // A directory is listed in no fixed order: without the sort, the same files could give
    // different texts.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) DatabaseFile(out, file.second, file.first);
  }
}

}  // namespace

SignatureSet SignatureSetFor(const ScanSettings& settings, const EngineReport& engine,
                             const std::vector<std::string>& databases) {
  SignatureSet set;
  std::string& options = set.options;
  Field(options, "engine", engine.name);
  Field(options, "flags", settings.engineFlags);
  List(options, "pua-exclude", settings.puaExcludes);
  List(options, "pua-include", settings.puaIncludes);
  for (const auto& limit : settings.engineLimits) {
    Field(options, "limit" + std::to_string(limit.first), limit.second);
  }
  Field(options, "max-file-size", settings.maxFileSize);
  Field(options, "max-scan-size", settings.maxScanSize);

  std::string& signatures = set.signatures;
  Field(signatures, "version", engine.version);
  Field(signatures, "signatures", engine.signatures);
  Field(signatures, "database-version", engine.databaseVersion);
  Field(signatures, "database-time", std::to_string(engine.databaseTime));
  Databases(signatures, databases);
  return set;
}
