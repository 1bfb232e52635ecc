// The event report store: report settings, the filter table and the records.
#include "Components/Windows/OnDemandComponent/EventReport.h"

#include <string.h>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/TaskSettings.h"
#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"

// Keeps a task's event report: settings pick the report file and level, and scan events that pass
// the filter become database records. ApplyReportSettings opens or closes Report and turns the
// level into ReportMask and ReportColumn; WriteReportRecord then gets an event's level bits and
// record type from LookupEventFilter and tests the bits against the mask. This state lives in the
// task's members between calls, with ReportOpen telling whether records can be inserted. The rows
// here are searched by code from the first, so 134 may stand between 122 and 123.
const EventFilterRow EventFilterTable[kEventFilterRowCount] = {
    {1, 7, {0, 0}},   {2, 7, {0, 0}},   {3, 7, {0, 0}},   {4, 7, {0, 0}},   {5, 7, {0, 0}},
    {6, 7, {0, 0}},   {7, 7, {0, 0}},   {8, 7, {0, 0}},   {9, 7, {0, 0}},   {10, 7, {0, 0}},
    {101, 7, {0, 0}}, {102, 7, {0, 0}}, {103, 3, {1, 1}}, {104, 1, {1, 3}}, {105, 1, {1, 3}},
    {106, 1, {1, 3}}, {107, 3, {1, 1}}, {108, 3, {1, 1}}, {109, 3, {1, 1}}, {110, 1, {1, 3}},
    {111, 3, {1, 1}}, {112, 1, {1, 3}}, {113, 1, {1, 3}}, {114, 7, {0, 0}}, {115, 3, {1, 1}},
    {116, 1, {1, 3}}, {117, 1, {1, 3}}, {118, 1, {1, 3}}, {119, 1, {1, 3}}, {120, 1, {1, 3}},
    {121, 7, {0, 0}}, {122, 3, {1, 1}}, {134, 3, {1, 0}}, {123, 7, {0, 0}}, {124, 7, {0, 0}},
    {125, 3, {1, 1}}, {126, 1, {1, 3}}, {127, 3, {1, 1}}, {128, 1, {1, 3}}, {129, 3, {1, 1}},
    {130, 7, {0, 0}}, {131, 1, {1, 3}}, {132, 1, {1, 3}}, {133, 1, {1, 3}},
};

// The four 32-bit fields share one descriptor, the two text fields the other.
const TJrnField kReportFields[kReportFieldCount] = {
    {{0x04, 0x00, 0x11, 0x00}}, {{0x04, 0x00, 0x11, 0x00}}, {{0x04, 0x00, 0x11, 0x00}},
    {{0x00, 0x00, 0x02, 0x00}}, {{0x04, 0x00, 0x11, 0x00}}, {{0x00, 0x00, 0x02, 0x00}},
};

const TJrnIndex kReportIndexes[kReportIndexCount] = {
    {{0x02, 0x00, 0x00, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
};

namespace {

// Copies a report file name out of its chunk: up to the first NUL inside the
// chunk, or the chunk's bytes when it holds none.
void CopyChunkName(const SettingsChunk* chunk, NarrowString& name) {
  const char* text = reinterpret_cast<const char*>(chunk->Data());
  // The count stops at the chunk's size because the text may lack a terminator, which is added
  // below. Four bytes 'a', 'b', 0, 'x' give length 2 and the name "ab"; an empty chunk gives an
  // empty name.
  unsigned long length = 0;
  while (length < chunk->size && text[length] != 0) ++length;
  name.Reserve(length + 1, false);
  if (length != 0) memcpy(name.data(), text, length);
  name.data()[length] = 0;
}

}  // namespace

// The two settings are independent: a missing chunk leaves the earlier file or level in force.
void COnDemandTask::ApplyReportSettings(const SettingsBlob* settings) {
  const SettingsChunk* nameChunk = FindSettingsChunk(settings, SETTINGS_REPORT_FILE);
  if (nameChunk != nullptr) {
    NarrowString name;
    CopyChunkName(nameChunk, name);
    // The current name sent again, in whatever letter case, leaves the report as it is instead of
    // creating the database anew.
    const bool same = !ReportFileName.empty() && _strcmpi(ReportFileName.c_str(), name.c_str()) == 0;
    if (!same) {
      ReportFileName.Assign(name.c_str());
      if (TraceEnabled(1)) {
        WideString wide;
        ToWide(ReportFileName.c_str(), wide);
        Trace(1, QV_TAG_COMPONENT, QV_W("Report file name \"%ls\"\n"), wide.c_str());
      }
      // The old database is closed before Report is used again. ReportOpen drops to 0 here, so an
      // empty new name leaves the report off.
      if (ReportOpen) {
        Report.Close();
        ReportOpen = 0;
      }
      if (!ReportFileName.empty()) {
        const bool created = Report.Create(ReportFileName.c_str(), kReportFieldCount, kReportFields,
                                           kReportIndexCount, kReportIndexes, kReportOption1,
                                           kReportOption2);
        ReportOpen = created ? 1 : 0;
        if (!created && TraceEnabled(1))
          Trace(1, QV_TAG_COMPONENT, QV_W("Report creation FAILED\n"));
      }
    }
  }

  const SettingsChunk* levelChunk = FindSettingsChunk(settings, SETTINGS_REPORT_LEVEL);
  // A level chunk too short to hold its value is left alone.
  if (levelChunk != nullptr && levelChunk->size >= 4) {
    int32_t level;
    // Copied as bytes, so no alignment of the chunk's data is assumed.
    memcpy(&level, levelChunk->Data(), sizeof(level));
    if (TraceEnabled(1)) Trace(1, QV_TAG_COMPONENT, QV_W("Report level %d\n"), level);
    // Mask and column must change together, since the record types in a row's second column belong
    // to the level-zero mask.
    if (level != 0) {
      ReportColumn = 0;
      ReportMask = REPORT_MASK_LEVEL_SET;
    } else {
      ReportColumn = 1;
      ReportMask = REPORT_MASK_LEVEL_ZERO;
    }
  }
}

int COnDemandTask::LookupEventFilter(unsigned long code, int& recordType) const {
  for (const EventFilterRow& row : EventFilterTable) {
    if (row.code == code) {
      recordType = row.recordType[ReportColumn != 0 ? 1 : 0];
      return row.levelBits;
    }
  }
  // An unlisted code gets bits that neither mask clears, so it is not written. recordType stays
  // untouched, which is why the caller sets it first.
  return 7;
}

void COnDemandTask::WriteReportRecord(const ScanEvent& event) {
  if (!ReportOpen) return;
  int recordType = 0;
  const int levelBits = LookupEventFilter(event.code, recordType);
  // Bits 3 against mask -2 leave 2, so the event is skipped; against -4 they leave 0 and it is
  // written. Bits 1 pass both masks, bits 7 neither.
  if ((levelBits & ReportMask) != 0) return;

  static const uint32_t kZero = 0;
  static const WideChar kEmpty[1] = {0};
  // Defaults for an event with fewer than three items. The array holds pointers into the event and
  // its items, which must stay alive until Insert returns.
  const void* data[kReportFieldCount] = {&event.param1, &event.code, &kZero, kEmpty, &kZero, kEmpty};
  uint32_t sizes[kReportFieldCount] = {4, 4, 4, 0, 4, 0};

  // Item 0 is the object (its kind and path), item 1 the event, item 2 the
  // detail (its value and text).
  const unsigned long count = event.items.Count();
  for (unsigned long index = 0; index < count && index < 3; ++index) {
    const EventItem* item = event.items.Item(index);
    // Size in bytes with the terminator: three characters give 2 * (3 + 1) = 8.
    const uint32_t textSize =
        item->text != nullptr ? static_cast<uint32_t>(2 * (WideLength(item->text) + 1)) : 0;
    switch (index) {
      case 0:
        data[REPORT_FIELD_KIND] = &item->value;
        data[REPORT_FIELD_PATH] = item->text;
        sizes[REPORT_FIELD_PATH] = textSize;
        break;
      case 1:
        data[REPORT_FIELD_EVENT] = &item->value;
        break;
      case 2:
        data[REPORT_FIELD_VALUE] = &item->value;
        data[REPORT_FIELD_DETAIL] = item->text;
        sizes[REPORT_FIELD_DETAIL] = textSize;
        break;
    }
  }
  Report.Insert(data, sizes, recordType);
}
