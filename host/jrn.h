// The report database library (jrn) as the component uses it.
#pragma once

#include <stdint.h>

#include "platform/Platform.h"

#if defined(JRN_BUILD)
#define JRN_API QV_DLL_EXPORT
#else
#define JRN_API QV_DLL_IMPORT
#endif

#pragma pack(push, 1)
// Field descriptor: 4 bytes as the caller passes them.
struct TJrnField {
  uint8_t bytes[4];
};
// Index descriptor: 12 bytes as the caller passes them.
struct TJrnIndex {
  uint8_t bytes[12];
};
#pragma pack(pop)

class JrnJournal;

class JRN_API CJrnDB {
 public:
  CJrnDB();
  virtual ~CJrnDB();

  // Opens (creating or appending to) the database file. True when it is open
  // for Insert.
  bool Create(const char* fileName, int fieldCount, const TJrnField* fields, int indexCount,
              const TJrnIndex* indexes, int option1, int option2);
  void Close();
  // Adds one record of fieldCount fields; returns 0 on success, negative on failure.
  int Insert(const void* const* data, const uint32_t* sizes, int recordType);

 private:
  CJrnDB(const CJrnDB&) = delete;
  CJrnDB& operator=(const CJrnDB&) = delete;

  JrnJournal* m_journal;
};
