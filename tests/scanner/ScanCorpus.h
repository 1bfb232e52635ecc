// The engine tests' corpus and signature database, made at run time by
// make_scan_corpus.py from the test string (which no source holds whole).
#pragma once

#include <filesystem>
#include <string>

struct ScanCorpus {
  std::filesystem::path corpus;    // the files to scan
  std::filesystem::path database;  // own.ndb and own.hdb
};

// Makes the corpus under `folder`. False with the reason in `error` when
// python3 or the zip tool is missing or the script fails.
bool MakeScanCorpus(const std::filesystem::path& folder, ScanCorpus& made, std::string& error);
