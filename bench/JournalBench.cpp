// The report journal stand-in (jrn, not the component): CJrnDB::Insert of the
// six-field record of an admitted scan event, against one raw write of the
// same record bytes to a file of its own, block beside block. Afterwards the
// journal is read back: every record is there, whole, with the fields given.
// For reference, SQLite with the same six columns and three indexes, WAL,
// synchronous NORMAL, a prepared statement: in autocommit (a transaction per
// record) and in transactions of 100 records.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/EventBuffer.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "host/jrn.h"
#include "journal/JrnReader.h"

namespace {

// The layout the component passes to Create: six field and three index
// descriptors.
const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

BenchDir& Dir() {
  static BenchDir dir("journal");
  return dir;
}

// The record of the benchmark event, as the report store fills it.
struct Record {
  std::vector<uint8_t> buffer = BuildInfectedEvent();
  HandDecodedEvent event;
  const void* data[6];
  uint32_t sizes[6];

  Record() {
    HandDecode(buffer.data(), buffer.size(), event);
    const void* fields[6] = {&event.param1,         &event.items[1].value,
                             &event.items[0].value, event.items[0].text,
                             &event.items[2].value, event.items[2].text};
    uint32_t bytes[6] = {4, 4, 4, event.items[0].textBytes, 4, event.items[2].textBytes};
    for (int i = 0; i < 6; ++i) {
      data[i] = fields[i];
      sizes[i] = bytes[i];
    }
  }
};

int g_generation = 0;

std::string NextPath(const char* prefix, const char* extension) {
  return Dir().File((std::string(prefix) + "-" + std::to_string(++g_generation) + extension).c_str());
}

constexpr long kBlock = 16;  // records a block

// Reads the journal back: one run start (the one Create) and `expected`
// records of type 1 with the record's fields. Empty when they all are there,
// otherwise what is wrong.
std::string ReadBack(const std::string& path, long expected, const Record& record) {
  JrnStream stream;
  if (!stream.Open(path.c_str())) return "the journal cannot be read back: " + stream.Error();
  JrnRecord read;
  JrnDamage damage;
  long records = 0;
  long runStarts = 0;
  for (;;) {
    JrnStream::Item item = stream.Next(read, damage);
    if (item == JrnStream::kEnd) break;
    if (item == JrnStream::kDamage) return "the journal read back has damaged bytes";
    if (item == JrnStream::kRunStart) {
      ++runStarts;
      continue;
    }
    ++records;
    if (read.type != 1 || read.fields.size() != 6) return "a record read back has the wrong shape";
    for (int i = 0; i < 6; ++i) {
      if (read.fields[i].size() != record.sizes[i] ||
          (record.sizes[i] && memcmp(read.fields[i].data(), record.data[i], record.sizes[i]) != 0))
        return "a field read back differs from the one inserted";
    }
  }
  if (runStarts != 1) return "run starts read back: " + std::to_string(runStarts) + ", opened: 1";
  if (records != expected) return "records read back: " + std::to_string(records) +
                                  ", inserted: " + std::to_string(expected);
  if (stream.Tail() != JrnTail::Clean) return "the journal ends in a torn record";
  return std::string();
}

void PairedInsertAndWrite(benchmark::State& state) {
  Record record;
  CJrnDB db;
  std::string path = NextPath("stand-in", ".jrn");
  RawAppendFile raw;
  if (!db.Create(path.c_str(), 6, kFields, 3, kIndexes, 2, 4) ||
      !raw.Open(NextPath("raw", ".bin"), false)) {
    state.SkipWithError("cannot create the journal or the raw file");
    return;
  }
  uint8_t bytes[1024];
  size_t size = EncodeReportRecord(record.event, 1, bytes, sizeof bytes);
  int failures = 0;
  RunPaired(
      state, kBlock,
      [&] {
        for (long i = 0; i < kBlock; ++i) failures += db.Insert(record.data, record.sizes, 1) < 0;
      },
      [&] {
        for (long i = 0; i < kBlock; ++i) failures += !raw.Write(bytes, size);
      });
  db.Close();
  if (failures) {
    state.SkipWithError("an insert or a write failed");
    return;
  }
  std::string problem = ReadBack(path, static_cast<long>(state.iterations()) * kBlock, record);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite with the same table and indexes; `batch` records a transaction (1:
// autocommit). The row count is read back at the end.
void PeerSqlite(benchmark::State& state, int batch) {
  Record record;
  std::string path = NextPath("sqlite", ".db");
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=NORMAL") &&
            Exec(db,
                 "CREATE TABLE report (f0 INTEGER, f1 INTEGER, f2 INTEGER, f3 BLOB, "
                 "f4 INTEGER, f5 BLOB)") &&
            Exec(db, "CREATE INDEX report_code ON report (f1, f2)") &&
            Exec(db, "CREATE INDEX report_object ON report (f3)") &&
            Exec(db, "CREATE INDEX report_task ON report (f0)") &&
            sqlite3_prepare_v2(db, "INSERT INTO report VALUES (?, ?, ?, ?, ?, ?)", -1, &insert,
                               nullptr) == SQLITE_OK;
  long inserted = 0;
  if (!ok) {
    state.SkipWithError(db ? sqlite3_errmsg(db) : "sqlite3_open failed");
  } else {
    const HandDecodedEvent& event = record.event;
    int failures = 0;
    for (auto _ : state) {
      if (batch > 1 && inserted % batch == 0) failures += !Exec(db, "BEGIN");
      sqlite3_bind_int64(insert, 1, event.param1);
      sqlite3_bind_int64(insert, 2, event.items[1].value);
      sqlite3_bind_int64(insert, 3, event.items[0].value);
      sqlite3_bind_blob(insert, 4, event.items[0].text, static_cast<int>(event.items[0].textBytes),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, event.items[2].value);
      sqlite3_bind_blob(insert, 6, event.items[2].text, static_cast<int>(event.items[2].textBytes),
                        SQLITE_STATIC);
      failures += sqlite3_step(insert) != SQLITE_DONE;
      sqlite3_reset(insert);
      ++inserted;
      if (batch > 1 && inserted % batch == 0) failures += !Exec(db, "COMMIT");
    }
    if (batch > 1 && inserted % batch != 0) failures += !Exec(db, "COMMIT");
    sqlite3_stmt* count = nullptr;
    long rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM report", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows = static_cast<long>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    if (failures) state.SkipWithError("SQLite insert failed");
    if (rows != inserted) state.SkipWithError("SQLite holds another row count than inserted");
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void SqliteAutocommit(benchmark::State& state) { PeerSqlite(state, 1); }
void SqliteBatch100(benchmark::State& state) { PeerSqlite(state, 100); }

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("journal/paired_stand_in_and_raw_write", PairedInsertAndWrite)
      ->UseRealTime();
  benchmark::RegisterBenchmark("journal/ref_sqlite_autocommit", SqliteAutocommit)->UseRealTime();
  benchmark::RegisterBenchmark("journal/ref_sqlite_batch100", SqliteBatch100)->UseRealTime();
}
