#include "tools/qvondem-host/ReportFormat.h"

#include "protocol/ReportFields.h"
#include "protocol/ScanWire.h"
#include "journal/JrnFormat.h"
#include "journal/JrnReader.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/SafeText.h"

namespace {

using Ordered = nlohmann::ordered_json;

// A 32-bit field: its value when it holds exactly 4 bytes.
bool NumberField(const JrnRecord& record, int index, uint32_t& value) {
  if (index >= int(record.fields.size()) || record.fields[index].size() != 4) return false;
  ScanByteReader in(record.fields[index].data(), 4);
  value = in.U32();
  return true;
}

// A text field: UTF-16LE up to its first NUL; false when the field is empty.
bool TextField(const JrnRecord& record, int index, std::u16string& text) {
  text.clear();
  if (index >= int(record.fields.size()) || record.fields[index].empty()) return false;
  const std::vector<uint8_t>& bytes = record.fields[index];
  // The i + 1 bound leaves out an odd last byte. The low byte comes first: 41 00 gives U+0041.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  // A field that begins with a NUL still counts as present, so JSON shows an empty string for it,
  // not null.
  return true;
}

// Returns nullptr for an unlisted kind; callers test for that and fall back to the number.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case 1: return "file";
    case 2: return "folder";
    case 3: return "link";
    case 4: return "other";
    default: return nullptr;
  }
}

Ordered NumberJson(const JrnRecord& record, int index) {
  uint32_t value = 0;
  return NumberField(record, index, value) ? Ordered(value) : Ordered();
}

// A name without loss: a string when its bytes are UTF-8, else its bytes in base64.
Ordered NameValue(const JrnRecord& record, int index) {
  std::u16string text;
  if (!TextField(record, index, text)) return Ordered();
  const std::string bytes = NameBytes(text);
  if (IsUtf8(bytes)) return Ordered(bytes);
  return Ordered{{"bytes", Base64(bytes)}};
}

Ordered RecordJson(const JrnRecord& record) {
  Ordered out;
  out["recordType"] = record.type;
  out[ReportFieldName(REPORT_FIELD_OBJECT)] = NumberJson(record, REPORT_FIELD_OBJECT);
  uint32_t code = 0;
  const bool haveCode = NumberField(record, REPORT_FIELD_EVENT, code);
  out[ReportFieldName(REPORT_FIELD_EVENT)] = haveCode ? Ordered(code) : Ordered();
  out["eventName"] = haveCode && *EventCodeName(code) != '\0' ? Ordered(EventCodeName(code)) : Ordered();
  uint32_t kind = 0;
  if (!NumberField(record, REPORT_FIELD_KIND, kind)) {
    out[ReportFieldName(REPORT_FIELD_KIND)] = Ordered();
  } else if (KindName(kind) != nullptr) {
    out[ReportFieldName(REPORT_FIELD_KIND)] = KindName(kind);
  } else {
    out[ReportFieldName(REPORT_FIELD_KIND)] = kind;
  }
  out[ReportFieldName(REPORT_FIELD_PATH)] = NameValue(record, REPORT_FIELD_PATH);
  out[ReportFieldName(REPORT_FIELD_VALUE)] = NumberJson(record, REPORT_FIELD_VALUE);
  out[ReportFieldName(REPORT_FIELD_DETAIL)] = NameValue(record, REPORT_FIELD_DETAIL);
  return out;
}

// Only text holding a comma, a quote or a line break is wrapped in quotes, with inner quotes
// doubled: a"b becomes "a""b".
std::string CsvQuote(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string NumberText(const JrnRecord& record, int index) {
  uint32_t value = 0;
  return NumberField(record, index, value) ? std::to_string(value) : std::string();
}

std::string KindText(const JrnRecord& record) {
  uint32_t kind = 0;
  if (!NumberField(record, REPORT_FIELD_KIND, kind)) return std::string();
  return KindName(kind) != nullptr ? KindName(kind) : std::to_string(kind);
}

// A name for CSV (its exact bytes) or the table (escaped for a terminal).
std::string NameText(const JrnRecord& record, int index, bool exact) {
  std::u16string text;
  // The result can be ignored: TextField clears the text first, so a missing field gives an empty
  // string.
  TextField(record, index, text);
  return exact ? NameBytes(text) : SafeText(text);
}

// Adds at least one space, so neighbouring columns stay apart: with width 6, "12" becomes seven
// characters. Text of the full width or more is not cut and pushes the rest of its row right.
std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

// The table's columns before the path; the event column fits the longest
// name ("129 RG_OM_DISINFECT_ON_REBOOT_FAILED").
const size_t kNumberWidth = 6, kTypeWidth = 4, kObjectWidth = 7, kEventWidth = 37,
             kKindWidth = 6, kValueWidth = 10;
// The widths add up to 70, and the 6 is the extra space Pad puts after each of the six columns, so
// the path and its detail line start after 76 characters.
const size_t kPathColumn =
    kNumberWidth + kTypeWidth + kObjectWidth + kEventWidth + kKindWidth + kValueWidth + 6;

// The record type, the six fields by their names, and the event's name after its code.
std::string CsvHeader() {
  std::string header = "recordType";
  for (const ReportFieldInfo& field : kReportFieldTable) {
    header += std::string(",") + field.name;
    if (field.field == REPORT_FIELD_EVENT) header += ",eventName";
  }
  return header + "\n";
}

}  // namespace

std::string ReportWriter::Begin() const {
  if (m_format == ReportFormat::Json) return "[";
  if (m_format == ReportFormat::Csv) return CsvHeader();
  return Pad("#", kNumberWidth) + Pad("type", kTypeWidth) + Pad("object", kObjectWidth) +
         Pad("event", kEventWidth) + Pad("kind", kKindWidth) + Pad("value", kValueWidth) +
         "path (detail below it)\n";
}

std::string ReportWriter::Record(const JrnRecord& record) {
  const size_t index = m_count++;
  if (m_format == ReportFormat::Json) {
    return std::string(index != 0 ? "," : "") + "\n  " +
           RecordJson(record).dump(-1, ' ', false, Ordered::error_handler_t::replace);
  }
  if (m_format == ReportFormat::Csv) {
    uint32_t code = 0;
    const bool haveCode = NumberField(record, REPORT_FIELD_EVENT, code);
    return std::to_string(record.type) + "," + NumberText(record, REPORT_FIELD_OBJECT) + "," +
           NumberText(record, REPORT_FIELD_EVENT) + "," + (haveCode ? EventCodeName(code) : "") + "," +
           KindText(record) + "," + CsvQuote(NameText(record, REPORT_FIELD_PATH, true)) + "," +
           NumberText(record, REPORT_FIELD_VALUE) + "," + CsvQuote(NameText(record, REPORT_FIELD_DETAIL, true)) + "\n";
  }
  std::string out;
  // Records before any run start belong to a first run that has no mark.
  if (m_runs == 0) m_runs = 1;
  // Without run starts, the object numbers are all there is: a scan counts
  // them up from 1, so where they start again another run probably follows.
  // With several scan threads they need not rise in order, so the mark says
  // that it is a guess.
  uint32_t object = 0;
  if (!m_realRuns && NumberField(record, REPORT_FIELD_OBJECT, object)) {
    if (m_haveObject && object < m_lastObject) {
      ++m_runs;
      out += "--- run " + std::to_string(m_runs) + " (guessed from the object numbers) ---\n";
    }
    m_haveObject = true;
    m_lastObject = object;
  }
  uint32_t code = 0;
  std::string event = NumberText(record, REPORT_FIELD_EVENT);
  if (NumberField(record, REPORT_FIELD_EVENT, code) && *EventCodeName(code) != '\0') {
    event += " " + std::string(EventCodeName(code));
  }
  out += Pad(std::to_string(index + 1), kNumberWidth) + Pad(std::to_string(record.type), kTypeWidth) +
         Pad(NumberText(record, REPORT_FIELD_OBJECT), kObjectWidth) + Pad(event, kEventWidth) +
         Pad(KindText(record), kKindWidth) + Pad(NumberText(record, REPORT_FIELD_VALUE), kValueWidth) +
         NameText(record, REPORT_FIELD_PATH, false) + "\n";
  const std::string detail = NameText(record, REPORT_FIELD_DETAIL, false);
  if (!detail.empty()) out += std::string(kPathColumn, ' ') + "detail: " + detail + "\n";
  return out;
}

std::string ReportWriter::RunStart() {
  m_realRuns = true;
  ++m_runs;
  if (m_format != ReportFormat::Table) return "";
  return "--- run " + std::to_string(m_runs) + " ---\n";
}

std::string ReportWriter::End() const {
  // With no records this closes Begin's bracket at once, giving []; otherwise the bracket gets its
  // own line.
  if (m_format == ReportFormat::Json) return m_count == 0 ? "]\n" : "\n]\n";
  return "";
}

std::string FormatReport(const std::vector<JrnRecord>& records, ReportFormat format) {
  ReportWriter writer(format);
  std::string out = writer.Begin();
  for (const JrnRecord& record : records) {
    if (record.type == jrn::kRunStartRecordType && record.fields.empty())
      out += writer.RunStart();
    else
      out += writer.Record(record);
  }
  return out + writer.End();
}
