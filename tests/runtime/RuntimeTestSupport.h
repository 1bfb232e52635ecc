// Shared pieces of the runtime tests: the runtime's static set-up, the fixture
// that gives every test a fresh framework and no heap or session, and helpers
// to configure the trace and read what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/Halvic.h"

// The key of component 257, as the session reads it.
extern const char kComponentKey[];

// Framework root of the stand-in.
hOBJECT TestRoot();

// Sets the stored trace level the way the component gets it: one session opened
// and closed with "TraceLevel" = `level` and no "TraceFile". Afterwards no heap
// reference and no session are held, and both values are gone from the registry.
void UseTraceLevel(unsigned level);

// Configures "TraceLevel" and "TraceFile" for the next first open.
void ConfigureTrace(unsigned level, const std::string& traceFile);

// The whole content of a file (empty when it cannot be read).
std::string ReadFileBytes(const std::string& path);
// Writes `content` to a new file.
void WriteFileBytes(const std::string& path, const std::string& content);

// Splits `text` at every `terminator`; a piece after the last terminator is kept
// as a last element. Terminators are not part of the pieces.
std::vector<std::string> SplitLines(const std::string& text, const std::string& terminator);

// The part of a trace line after its date/time and thread prefix:
// " TAG : message". Empty when the line does not have the prefix.
std::string AfterPrefix(const std::string& line);

// Everything the debugger output received while the object lived.
class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // All the texts, one after the other.
  std::string Text() const;
  // The text split at each "\n" (without it); a last piece without one is kept.
  std::vector<std::string> Lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Fresh framework and in-memory registry, trace level 0, no heap reference and
// no session before each test; after it every session and reference the test
// left is given back (and the test fails for it).
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A RuntimeTest that holds one reference on a framework heap for the whole
// test, and checks at its end that every block the test took was given back.
class HeapHeldTest : public RuntimeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  long m_liveBlocksBefore = 0;
};
