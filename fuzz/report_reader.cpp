// The report command's reader and its three outputs on arbitrary file bytes:
// the journal is read one record at a time, as `qvondem-host report` reads
// it, and each record goes out as a table row, JSON and CSV. The streaming
// reader gives exactly the records, run starts and damage of the whole-file
// reader; the JSON parses to one object per record with the eight named
// keys; the CSV has its header and one row of eight cells per record; the
// table has at least one line per record and per run start, and no control
// character but its line ends.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.h"
#include "journal/JrnReader.h"
#include "tools/qvondem-host/ReportFormat.h"

namespace {

// Rows and cells of CSV text with "..." quoting ("" for a quote).
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(cell);
      cell.clear();
    } else if (c == '\n') {
      row.push_back(cell);
      cell.clear();
      rows.push_back(row);
      row.clear();
    } else {
      cell += c;
    }
  }
  FUZZ_CHECK(!quoted);
  FUZZ_CHECK(cell.empty() && row.empty());  // every row ends with its line feed
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that ASan sees any read past the bytes.
  std::vector<uint8_t> bytes(data, data + size);
  bytes.shrink_to_fit();
  const uint8_t* begin = bytes.empty() ? nullptr : bytes.data();

  JrnContents whole = JrnParse(begin, bytes.size());
  JrnStream stream;
  bool journal = stream.OpenBytes(begin, bytes.size());
  FUZZ_CHECK(journal == whole.journal);

  ReportWriter tableWriter(ReportFormat::Table);
  ReportWriter jsonWriter(ReportFormat::Json);
  ReportWriter csvWriter(ReportFormat::Csv);
  std::string table = tableWriter.Begin();
  std::string json = jsonWriter.Begin();
  std::string csv = csvWriter.Begin();
  size_t count = 0;
  size_t damage = 0;
  size_t runs = 0;
  JrnRecord record;
  JrnDamage notice;
  for (JrnStream::Item item; (item = stream.Next(record, notice)) != JrnStream::kEnd;) {
    if (item == JrnStream::kDamage) {
      FUZZ_CHECK(damage < whole.damage.size());
      FUZZ_CHECK(notice.offset == whole.damage[damage].offset);
      FUZZ_CHECK(notice.length == whole.damage[damage].length);
      ++damage;
      continue;
    }
    if (item == JrnStream::kRunStart) {
      FUZZ_CHECK(runs < whole.runStarts.size());
      FUZZ_CHECK(record.offset == whole.runStarts[runs].offset);
      FUZZ_CHECK(whole.runStarts[runs].records == count);
      FUZZ_CHECK(record.fields.empty());
      table += tableWriter.RunStart();
      json += jsonWriter.RunStart();
      csv += csvWriter.RunStart();
      ++runs;
      continue;
    }
    FUZZ_CHECK(count < whole.records.size());
    FUZZ_CHECK(record.offset == whole.records[count].offset);
    FUZZ_CHECK(record.fields == whole.records[count].fields);
    table += tableWriter.Record(record);
    json += jsonWriter.Record(record);
    csv += csvWriter.Record(record);
    ++count;
  }
  FUZZ_CHECK(count == whole.records.size());
  FUZZ_CHECK(damage == whole.damage.size());
  FUZZ_CHECK(runs == whole.runStarts.size());
  FUZZ_CHECK(stream.ValidBytes() == whole.validBytes);
  FUZZ_CHECK(stream.Tail() == whole.tail);
  table += tableWriter.End();
  json += jsonWriter.End();
  csv += csvWriter.End();

  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed.is_array() && parsed.size() == count);
  static const char* const kKeys[] = {"recordType", "object", "eventCode", "eventName",
                                      "objectKind", "path",   "value",     "detail"};
  for (const nlohmann::json& entry : parsed) {
    FUZZ_CHECK(entry.is_object() && entry.size() == 8);
    for (const char* key : kKeys) FUZZ_CHECK(entry.contains(key));
    FUZZ_CHECK(entry["recordType"].is_number_integer());
  }

  std::vector<std::vector<std::string>> rows = CsvRows(csv);
  FUZZ_CHECK(rows.size() == count + 1);
  for (size_t i = 0; i < 8; ++i) FUZZ_CHECK(rows[0][i] == kKeys[i]);
  for (const std::vector<std::string>& row : rows) FUZZ_CHECK(row.size() == 8);

  size_t lines = 0;
  for (char c : table) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') ++lines;
    FUZZ_CHECK(c == '\n' || (u >= 0x20 && u != 0x7F));
  }
  // The header, a line per record, perhaps its detail line and a guessed mark
  // where a new run begins, and a mark per run start.
  FUZZ_CHECK(lines >= count + runs + 1 && lines <= 3 * count + runs + 1);
  return 0;
}
