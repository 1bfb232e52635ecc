/*
 * Finds names by linear scan, so pairs need no sorting and the earliest duplicate wins.
 */
#include "Components/Windows/OnDemandComponent/NameTable.h"

const WideChar* NameTable::Find(uint32_t code) const {
  for (unsigned index = 0; index < m_count; ++index) {
    if (m_pairs[index].code == code) return m_pairs[index].name;
  }
  return QV_W("");
}
