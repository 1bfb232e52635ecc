/*
 * Writes the test string to a temporary file, has a Python script build the corpus and database
 * from it, then deletes that file whether or not the script succeeded.
 */
#include "tests/scanner/ScanCorpus.h"

#include <stdlib.h>

#include <fstream>

#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

bool MakeScanCorpus(const fs::path& folder, ScanCorpus& made, std::string& error) {
  fs::create_directories(folder);
  const fs::path testString = folder / "test-string.bin";
  {
    // The inner block closes the stream, so the bytes are on disk before the script opens the
    // file.
    std::ofstream out(testString, std::ios::binary);
    out << TestVirusString();
  }
  made.corpus = folder / "corpus";
  made.database = folder / "database";
  const std::string command = std::string("python3 '") + QV_SCAN_CORPUS_SCRIPT + "' '" +
                              testString.string() + "' '" + made.corpus.string() + "' '" +
                              made.database.string() + "' 2>&1";
  // The raw status from system(), not the plain exit code: on Linux an exit with 1 shows as 256.
  const int status = system(command.c_str());
  fs::remove(testString);
  if (status != 0) {
    error = "make_scan_corpus.py failed (python3 and zip are needed): status " + std::to_string(status);
    return false;
  }
  return true;
}
