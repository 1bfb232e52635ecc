#include "tools/qvondem-host/ReportFormat.h"

#include "hostsim/hv_remote/ScanText.h"
#include "hostsim/hv_remote/ScanWire.h"
#include "hostsim/jrn/JrnReader.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/SafeText.h"

namespace {

const int kFields = 6;

bool IsNumberField(int index) { return index == 0 || index == 1 || index == 2 || index == 4; }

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
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return true;
}

std::string JsonField(const JrnRecord& record, int index) {
  if (IsNumberField(index)) {
    uint32_t value = 0;
    return NumberField(record, index, value) ? std::to_string(value) : "null";
  }
  std::u16string text;
  return TextField(record, index, text) ? JsonName(text) : "null";
}

std::string CsvQuote(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A field for the table (names escaped for the terminal, see SafeText) or
// for CSV (a name's exact bytes).
std::string PlainField(const JrnRecord& record, int index, bool exact = false) {
  if (IsNumberField(index)) {
    uint32_t value = 0;
    return NumberField(record, index, value) ? std::to_string(value) : "";
  }
  std::u16string text;
  TextField(record, index, text);
  return exact ? NameBytes(text) : SafeText(text);
}

std::string Pad(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size() + 1, ' ');
}

}  // namespace

std::string FormatReportBegin(ReportFormat format) {
  if (format == ReportFormat::Json) return "[";
  if (format == ReportFormat::Csv) return "type,field0,field1,field2,field3,field4,field5\n";
  return Pad("#", 4) + Pad("type", 4) + Pad("param1", 7) + Pad("event", 30) + Pad("value", 6) +
         Pad("object", 40) + Pad("value", 6) + "detail\n";
}

std::string FormatReportRecord(const JrnRecord& record, size_t index, ReportFormat format) {
  std::string out;
  if (format == ReportFormat::Json) {
    if (index != 0) out += ",";
    out += "\n  {\"type\":" + std::to_string(record.type) + ",\"fields\":[";
    for (int f = 0; f < kFields; ++f) {
      if (f != 0) out += ",";
      out += JsonField(record, f);
    }
    return out + "]}";
  }
  if (format == ReportFormat::Csv) {
    out += std::to_string(record.type);
    for (int f = 0; f < kFields; ++f) out += "," + CsvQuote(PlainField(record, f, true));
    return out + "\n";
  }
  uint32_t code = 0;
  std::string event = PlainField(record, 1);
  if (NumberField(record, 1, code) && *EventCodeName(code) != '\0') {
    event += " " + std::string(EventCodeName(code));
  }
  return Pad(std::to_string(index + 1), 4) + Pad(std::to_string(record.type), 4) +
         Pad(PlainField(record, 0), 7) + Pad(event, 30) + Pad(PlainField(record, 2), 6) +
         Pad(PlainField(record, 3), 40) + Pad(PlainField(record, 4), 6) + PlainField(record, 5) +
         "\n";
}

std::string FormatReportEnd(ReportFormat format, size_t count) {
  if (format == ReportFormat::Json) return count == 0 ? "]\n" : "\n]\n";
  return "";
}

std::string FormatReport(const std::vector<JrnRecord>& records, ReportFormat format) {
  std::string out = FormatReportBegin(format);
  for (size_t r = 0; r < records.size(); ++r) out += FormatReportRecord(records[r], r, format);
  return out + FormatReportEnd(format, records.size());
}
