// The report database: a journal file that records are appended to.
#include <atomic>
#include <vector>

#include "host/jrn.h"
#include "hostsim/jrn/JrnControl.h"
#include "hostsim/jrn/JrnFormat.h"
#include "hostsim/jrn/JrnJournal.h"

namespace {
std::atomic<uint32_t> g_failedCreates{0};
std::atomic<uint32_t> g_failedInserts{0};
}  // namespace

uint32_t JrnControlFailedCreates() { return g_failedCreates.load(); }
uint32_t JrnControlFailedInserts() { return g_failedInserts.load(); }

CJrnDB::CJrnDB() : m_journal(nullptr) {}

CJrnDB::~CJrnDB() { Close(); }

// A database already open is closed first, so Create may be called again.
bool CJrnDB::Create(const char* fileName, int fieldCount, const TJrnField* fields, int indexCount,
                    const TJrnIndex* indexes, int option1, int option2) {
  Close();
  m_journal =
      JrnJournal::Open(fileName, fieldCount, fields, indexCount, indexes, option1, option2);
  if (m_journal == nullptr) ++g_failedCreates;
  return m_journal != nullptr;
}

void CJrnDB::Close() {
  delete m_journal;
  m_journal = nullptr;
}

// Results: 0 written; -1 not open; -2 missing data or sizes; -3 record too
// large; -4 the write failed (nothing of the record stays in the file).
int CJrnDB::Insert(const void* const* data, const uint32_t* sizes, int recordType) {
  if (m_journal == nullptr) return -1;
  int count = m_journal->FieldCount();
  if (count > 0 && (data == nullptr || sizes == nullptr)) return -2;
  for (int i = 0; i < count; ++i) {
    if (data[i] == nullptr && sizes[i] != 0) return -2;
  }
  std::vector<uint8_t> record;
  if (!jrn::EncodeRecord(recordType, count, data, sizes, record)) return -3;
  if (m_journal->Append(record)) return 0;
  ++g_failedInserts;
  return -4;
}
