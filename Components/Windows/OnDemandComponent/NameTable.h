// A table of (code, UTF-16 name) pairs, searched from its first pair.
#pragma once

#include <stdint.h>

#include "platform/WideChar.h"

struct CodeName {
  uint32_t code;
  const WideChar* name;
};

class NameTable {
 public:
  enum { kMaxPairs = 48 };

  // Copies `count` pairs (at most kMaxPairs) in their order.
  NameTable(const CodeName* pairs, unsigned count);

  // The name of the first pair with this code; the empty text when there is none.
  const WideChar* Find(uint32_t code) const;
  unsigned Count() const { return m_count; }
  const CodeName& At(unsigned index) const { return m_pairs[index]; }

 private:
  CodeName m_pairs[kMaxPairs];
  unsigned m_count;
};
