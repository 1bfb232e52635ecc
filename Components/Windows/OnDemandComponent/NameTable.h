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

  // Copies the pairs in their order. A table with more pairs than the class
  // holds does not compile.
  template <unsigned N>
  explicit NameTable(const CodeName (&pairs)[N]) : m_count(N) {
    static_assert(N <= kMaxPairs, "a name table holds at most kMaxPairs pairs");
    for (unsigned index = 0; index < N; ++index) m_pairs[index] = pairs[index];
  }

  // The name of the first pair with this code; the empty text when there is none.
  const WideChar* Find(uint32_t code) const;
  unsigned Count() const { return m_count; }
  const CodeName& At(unsigned index) const { return m_pairs[index]; }

 private:
  CodeName m_pairs[kMaxPairs];
  unsigned m_count;
};
