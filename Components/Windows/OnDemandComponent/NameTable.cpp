#include "Components/Windows/OnDemandComponent/NameTable.h"

NameTable::NameTable(const CodeName* pairs, unsigned count) : m_count(0) {
  for (unsigned index = 0; index < count && index < kMaxPairs; ++index) {
    m_pairs[index] = pairs[index];
    m_count = index + 1;
  }
}

const WideChar* NameTable::Find(uint32_t code) const {
  for (unsigned index = 0; index < m_count; ++index) {
    if (m_pairs[index].code == code) return m_pairs[index].name;
  }
  return QV_W("");
}
