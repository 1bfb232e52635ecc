// The built-in engine's signature list. The one built-in signature is the
// standard anti-virus test file: a file that begins with the 68-character test
// string, optionally followed by white space (space, tab, CR, LF, Ctrl-Z), and
// is at most 128 bytes long.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct ScanSignature {
  uint32_t id;
  const char* name;
};

// The first bytes of a file that a match can depend on.
enum : size_t { SIGNATURE_HEAD_SIZE = 128 };

// `head` holds the first min(fileSize, SIGNATURE_HEAD_SIZE) bytes of a file of
// `fileSize` bytes. Null when nothing matches.
const ScanSignature* MatchSignature(const uint8_t* head, size_t headSize, uint64_t fileSize);

// The 68-character test string, put together at run time so that no source or
// binary holds it in one piece.
std::string TestVirusString();
