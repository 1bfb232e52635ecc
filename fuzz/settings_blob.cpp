// FindSettingsChunk, ApplyForwardList and ApplyReportSettings on an arbitrary
// settings blob. The blob's total size never claims more than the bytes given
// (the host's side of the contract); inside it, every chunk size and every
// text may lie. Found chunks lie wholly inside the total size, the forward
// list holds exactly the chunk's codes, and every block comes back.
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/TaskSettings.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"

static void CheckFound(const std::vector<uint8_t>& blob, uint32_t total, uint32_t id) {
  const SettingsChunk* chunk =
      FindSettingsChunk(reinterpret_cast<const SettingsBlob*>(blob.data()), id);
  if (chunk == nullptr) return;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(chunk);
  size_t offset = size_t(start - blob.data());
  FUZZ_CHECK(total >= 28);
  FUZZ_CHECK(offset >= 16 && offset + 8 <= total);
  FUZZ_CHECK(chunk->id == id);
  FUZZ_CHECK(uint64_t(offset) + 8 + chunk->size <= total);
}

// The report file name is made relative (no separators) so that the report
// lands in the fuzzer's working folder; it is deleted after each input.
static std::string NeutraliseReportName(std::vector<uint8_t>& blob) {
  const SettingsChunk* chunk =
      FindSettingsChunk(reinterpret_cast<const SettingsBlob*>(blob.data()), SETTINGS_REPORT_FILE);
  if (chunk == nullptr) return std::string();
  uint8_t* data = const_cast<uint8_t*>(chunk->Data());
  std::string name;
  for (uint32_t i = 0; i < chunk->size && data[i] != 0; ++i) {
    if (data[i] == '/' || data[i] == '\\' || data[i] == ':') data[i] = '_';
    name.push_back(char(data[i]));
  }
  return name;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzUseFrameworkHeap();

  std::vector<uint8_t> blob(data, data + size);
  if (blob.size() < 16) blob.resize(16, 0);
  uint32_t claimed;
  memcpy(&claimed, blob.data() + 8, 4);
  uint32_t total = claimed <= size ? claimed : uint32_t(size);
  memcpy(blob.data() + 8, &total, 4);
  // Exactly the bytes of the blob, so that ASan sees any read past them.
  blob.shrink_to_fit();

  for (uint32_t id : {1005u, 1006u, 1008u, 1009u, 7u}) CheckFound(blob, total, id);
  std::string reportName = NeutraliseReportName(blob);

  {
    FuzzBlockBalance balance;
    const SettingsBlob* settings = reinterpret_cast<const SettingsBlob*>(blob.data());
    void* block = MemAlloc(sizeof(COnDemandTask));
    COnDemandTask* task = new (block) COnDemandTask("fuzz");

    task->ApplyReportSettings(settings);
    task->ApplyForwardList(settings);

    const SettingsChunk* forward = FindSettingsChunk(settings, SETTINGS_FORWARD_LIST);
    if (forward == nullptr) {
      FUZZ_CHECK(task->ForwardList.Count() == 0);
    } else {
      uint32_t n = forward->size / 4;
      FUZZ_CHECK(task->ForwardList.Count() == n);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t code;
        memcpy(&code, forward->Data() + 4 * i, 4);
        FUZZ_CHECK(task->ForwardList.At(i) == code);
      }
    }
    const SettingsChunk* level = FindSettingsChunk(settings, SETTINGS_REPORT_LEVEL);
    if (level != nullptr && level->size >= 4) {
      uint32_t value;
      memcpy(&value, level->Data(), 4);
      FUZZ_CHECK(task->ReportColumn == (value != 0 ? 0u : 1u));
      FUZZ_CHECK(uint32_t(task->ReportMask) == (value != 0 ? 0xFFFFFFFEu : 0xFFFFFFFCu));
    }
    if (reportName.empty()) FUZZ_CHECK(task->ReportOpen == 0);

    task->DeletingDestructor(1);
  }
  if (!reportName.empty()) DeleteFileA(reportName.c_str());
  return 0;
}
