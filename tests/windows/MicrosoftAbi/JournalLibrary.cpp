// A report database library built with clang for the Microsoft C++ ABI, as the
// host's own jrn.dll is: CJrnDB from host/jrn.h, recording what it is asked
// to do (read by the proof host through the plain exports below) and writing
// nothing but an empty file for each Create.
#define JRN_BUILD 1
#include "host/jrn.h"
#include "tests/windows/MicrosoftAbi/MicrosoftJournalLibrary.h"
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

static_assert(sizeof(CJrnDB) == 8, "the table pointer and the journal, as GCC lays them out");

extern "C" {
__declspec(dllimport) void* __stdcall CreateFileA(const char* path, unsigned long access, unsigned long share,
                                                  void* security, unsigned long disposition,
                                                  unsigned long flags, void* templateFile);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
}

namespace {

// The descriptors the component passes, as the report's layout fixes them.
const unsigned char kFields[6][4] = {{4, 0, 0x11, 0}, {4, 0, 0x11, 0}, {4, 0, 0x11, 0},
                                     {0, 0, 2, 0},    {4, 0, 0x11, 0}, {0, 0, 2, 0}};
const unsigned char kIndexes[3][12] = {{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0},
                                       {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
                                       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}};

long volatile g_constructions = 0;
long volatile g_destructions = 0;
long volatile g_creates = 0;
long volatile g_goodCreates = 0;
long volatile g_closes = 0;
long volatile g_inserts = 0;
MsJrnRecord g_lastRecord;

bool SameBytes(const unsigned char* a, const unsigned char* b, unsigned size) {
  for (unsigned i = 0; i < size; ++i) if (a[i] != b[i]) return false;
  return true;
}

// Any non-null value marks an open database.
char g_openMark;
JrnJournal* OpenMark() { return reinterpret_cast<JrnJournal*>(&g_openMark); }

}  // namespace

CJrnDB::CJrnDB() : m_journal(nullptr) { InterlockedIncrement(&g_constructions); }

CJrnDB::~CJrnDB() {
  Close();
  InterlockedIncrement(&g_destructions);
}

bool CJrnDB::Create(const char* fileName, int fieldCount, const TJrnField* fields, int indexCount,
                    const TJrnIndex* indexes, int option1, int option2) {
  InterlockedIncrement(&g_creates);
  bool good = fileName != nullptr && fieldCount == 6 && indexCount == 3 && option1 == 2 &&
              option2 == 4 && fields != nullptr && indexes != nullptr;
  for (int i = 0; good && i < 6; ++i) good = SameBytes(fields[i].bytes, kFields[i], 4);
  for (int i = 0; good && i < 3; ++i) good = SameBytes(indexes[i].bytes, kIndexes[i], 12);
  if (!good) return false;
  void* file = CreateFileA(fileName, 0x40000000, 0, nullptr, 2, 0, nullptr);  // write, create always
  if (file == reinterpret_cast<void*>(-1)) return false;
  CloseHandle(file);
  InterlockedIncrement(&g_goodCreates);
  m_journal = OpenMark();
  return true;
}

void CJrnDB::Close() {
  if (m_journal != nullptr) InterlockedIncrement(&g_closes);
  m_journal = nullptr;
}

int CJrnDB::Insert(const void* const* data, const uint32_t* sizes, int recordType) {
  if (m_journal == nullptr || data == nullptr || sizes == nullptr) return -1;
  MsJrnRecord record;
  record.recordType = recordType;
  for (int i = 0; i < 6; ++i) record.sizes[i] = sizes[i];
  record.code = sizes[1] == 4 && data[1] != nullptr ? *static_cast<const uint32_t*>(data[1]) : 0;
  g_lastRecord = record;
  InterlockedIncrement(&g_inserts);
  return 0;
}

extern "C" {
long __cdecl MsJrnLiveObjects() { return g_constructions - g_destructions; }
long __cdecl MsJrnCreates() { return g_creates; }
long __cdecl MsJrnGoodCreates() { return g_goodCreates; }
long __cdecl MsJrnCloses() { return g_closes; }
long __cdecl MsJrnInserts() { return g_inserts; }
MsJrnRecord __cdecl MsJrnLastRecord() { return g_lastRecord; }
int __stdcall MsJrnLibraryEntry(void*, unsigned long, void*) { return 1; }
}
