// The report database: a journal file that records are appended to.
#include <atomic>
#include <vector>

#include "host/jrn.h"
#include "hostsim/jrn/JrnCallLog.h"
#include "journal/JrnFormat.h"
#include "hostsim/jrn/JrnJournal.h"

namespace {

std::atomic<uint32_t> g_failedCreates{0};
std::atomic<uint32_t> g_failedInserts{0};

const int kMaxLoggedDescriptors = 64;
const size_t kLocalRecordBytes = 2048;

JrnCall MakeCall(JrnCall::Op op, const CJrnDB* db) {
  JrnCall call;
  call.op = op;
  call.db = db;
  return call;
}

// Results: 0 written; -1 not open; -2 missing data or sizes; -3 record too
// large; -4 the write failed (nothing of the record stays in the file).
int InsertInto(JrnJournal* journal, const void* const* data, const uint32_t* sizes,
               int recordType) {
  if (journal == nullptr) return -1;
  int count = journal->FieldCount();
  if (count > 0 && (data == nullptr || sizes == nullptr)) return -2;
  for (int i = 0; i < count; ++i) {
    if (data[i] == nullptr && sizes[i] != 0) return -2;
  }
  const size_t bytes = jrn::RecordBytes(count, sizes);
  if (bytes == 0) return -3;
  // A report record is a few hundred bytes: it is encoded on the stack, and
  // only a larger one takes a block of the heap.
  uint8_t local[kLocalRecordBytes];
  std::vector<uint8_t> large;
  uint8_t* record = local;
  if (bytes > sizeof local) {
    large.resize(bytes);
    record = large.data();
  }
  jrn::EncodeRecord(recordType, count, data, sizes, bytes, record);
  if (journal->Append(record, bytes)) return 0;
  ++g_failedInserts;
  return -4;
}

}  // namespace

uint32_t JrnControlFailedCreates() { return g_failedCreates.load(); }
uint32_t JrnControlFailedInserts() { return g_failedInserts.load(); }

CJrnDB::CJrnDB() : m_journal(nullptr) {}

// Destruction releases an open database.
CJrnDB::~CJrnDB() {
  if (JrnCallLogOn()) {
    JrnCall call = MakeCall(JrnCall::Destroy, this);
    call.result = m_journal != nullptr ? 1 : 0;
    JrnLogCall(call);
  }
  delete m_journal;
  m_journal = nullptr;
}

// A database that is open must be closed before it is created again: a Create
// on an open database fails and leaves it open, as the host's library may.
bool CJrnDB::Create(const char* fileName, int fieldCount, const TJrnField* fields, int indexCount,
                    const TJrnIndex* indexes, int option1, int option2) {
  bool created = false;
  if (m_journal == nullptr) {
    m_journal =
        JrnJournal::Open(fileName, fieldCount, fields, indexCount, indexes, option1, option2);
    created = m_journal != nullptr;
    // Each open by a scan marks where its run begins, so that a reader can
    // tell the runs apart whatever order their records come in. A run start
    // that cannot be written leaves the database open: the scan's own records
    // matter more than the mark.
    if (created) {
      const std::vector<uint8_t> start = jrn::EncodeRunStart();
      m_journal->Append(start.data(), start.size());
    }
  }
  if (!created) ++g_failedCreates;
  if (JrnCallLogOn()) {
    JrnCall call = MakeCall(JrnCall::Create, this);
    if (fileName != nullptr) call.fileName = fileName;
    call.fieldCount = fieldCount;
    call.indexCount = indexCount;
    for (int i = 0; fields != nullptr && i < fieldCount && i < kMaxLoggedDescriptors; ++i)
      call.fields.push_back(fields[i]);
    for (int i = 0; indexes != nullptr && i < indexCount && i < kMaxLoggedDescriptors; ++i)
      call.indexes.push_back(indexes[i]);
    call.option1 = option1;
    call.option2 = option2;
    call.result = created ? 1 : 0;
    JrnLogCall(call);
  }
  return created;
}

void CJrnDB::Close() {
  if (JrnCallLogOn()) JrnLogCall(MakeCall(JrnCall::Close, this));
  delete m_journal;
  m_journal = nullptr;
}

int CJrnDB::Insert(const void* const* data, const uint32_t* sizes, int recordType) {
  const int result = InsertInto(m_journal, data, sizes, recordType);
  if (JrnCallLogOn()) {
    JrnCall call = MakeCall(JrnCall::Insert, this);
    call.recordType = recordType;
    const int count = m_journal != nullptr ? m_journal->FieldCount() : 0;
    for (int i = 0; sizes != nullptr && i < count; ++i) call.sizes.push_back(sizes[i]);
    call.result = result;
    JrnLogCall(call);
  }
  return result;
}
