// Report journal insert against SQLite: the six-field record of an admitted
// scan event, one record at a time. SQLite gets the same six columns and three
// indexes, WAL, synchronous NORMAL, one transaction per record and a prepared
// statement.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/EventBuffer.h"
#include "bench/PhysicalBaseline.h"
#include "host/jrn.h"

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

void OursJournalInsert(benchmark::State& state) {
  Record record;
  CJrnDB db;
  std::string path = Dir().File(("ours-" + std::to_string(++g_generation) + ".jrn").c_str());
  if (!db.Create(path.c_str(), 6, kFields, 3, kIndexes, 2, 4)) {
    state.SkipWithError("CJrnDB::Create failed");
    return;
  }
  int failures = 0;
  for (auto _ : state) failures += db.Insert(record.data, record.sizes, 1) < 0;
  if (failures) state.SkipWithError("Insert failed");
  state.SetItemsProcessed(state.iterations());
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void PeerSqliteInsert(benchmark::State& state) {
  Record record;
  std::string path = Dir().File(("peer-" + std::to_string(++g_generation) + ".db").c_str());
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
  if (!ok) {
    state.SkipWithError(db ? sqlite3_errmsg(db) : "sqlite3_open failed");
  } else {
    const HandDecodedEvent& event = record.event;
    int failures = 0;
    for (auto _ : state) {
      // One transaction per record: the statement runs in autocommit mode.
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
    }
    if (failures) state.SkipWithError("SQLite insert failed");
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("journal/ours_insert", OursJournalInsert)->UseRealTime();
  benchmark::RegisterBenchmark("journal/peer_sqlite_insert", PeerSqliteInsert)->UseRealTime();
}
