/*
 * Holds zero-terminated narrow and wide text in module-heap blocks and converts between the two
 * through the ANSI code page. Append and Assign work out the size with its terminator, let Reserve
 * supply the room, then copy. When a block is given up, the members are changed before MemFree
 * runs, because MemFree can throw and the destructor would otherwise free the same block again.
 */
#include "runtime/Strings.h"

#include <string.h>

#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"

// ---------------------------------------------------------------------------
// NarrowString

NarrowString::~NarrowString() { FreeQuietly(m_text); }

unsigned long NarrowString::length() const {
  return m_text ? static_cast<unsigned long>(strlen(m_text)) : 0;
}

void NarrowString::Reserve(unsigned long n, bool keep) {
  if (m_capacity >= n) return;
  char* block = static_cast<char*>(MemAlloc(n));
  if (keep && m_text) {
    memcpy(block, m_text, strlen(m_text) + 1);
  } else {
    // n is at least 1 here, because 0 has already returned above, so the terminator has room.
    block[0] = '\0';
  }
  char* old = m_text;
  m_text = block;
  m_capacity = n;
  MemFree(old);
}

// The recorded capacity may be smaller than the block, and Append goes by the capacity: with
// capacity 300 and a 600-byte block, a text needing 301 bytes still moves to a new block.
void NarrowString::ReserveBlock(unsigned long capacity, unsigned long blockBytes) {
  if (blockBytes < capacity) blockBytes = capacity;
  if (blockBytes == 0) blockBytes = 1;
  char* block = static_cast<char*>(MemAlloc(blockBytes));
  block[0] = '\0';
  char* old = m_text;
  m_text = block;
  m_capacity = capacity;
  MemFree(old);
}

void NarrowString::Append(const char* text) {
  if (!text) return;
  const unsigned long oldLength = length();
  // For "ab" plus "cde" this is 2 + 3 + 1 = 6 bytes.
  const unsigned long need = oldLength + static_cast<unsigned long>(strlen(text)) + 1;
  if (m_capacity < need) Reserve(need, true);
  unsigned char* target = reinterpret_cast<unsigned char*>(m_text);
  const unsigned char* source = reinterpret_cast<const unsigned char*>(text);
  if (oldLength == 0) {
    _mbscpy(target, source);
  } else {
    _mbscat(target, source);
  }
}

void NarrowString::Assign(const char* text) {
  if (!text) text = "";
  const unsigned long need = static_cast<unsigned long>(strlen(text)) + 1;
  // need is at least 1, so even a null or empty text leaves m_text pointing to a block.
  Reserve(need, false);
  memcpy(m_text, text, need);
}

void NarrowString::Clear() {
  char* old = m_text;
  m_text = nullptr;
  m_capacity = 0;
  MemFree(old);
}

// ---------------------------------------------------------------------------
// WideString

WideString::~WideString() { FreeQuietly(m_text); }

unsigned long WideString::length() const {
  return m_text ? static_cast<unsigned long>(wcslen(m_text)) : 0;
}

void WideString::Reserve(unsigned long n, bool keep) {
  if (m_capacity >= n) return;
  WideChar* block = static_cast<WideChar*>(MemAlloc(n * sizeof(WideChar)));
  if (keep && m_text) {
    wcscpy(block, m_text);
  } else {
    block[0] = 0;
  }
  WideChar* old = m_text;
  m_text = block;
  m_capacity = n;
  MemFree(old);
}

void WideString::Append(const WideChar* text) {
  if (!text) return;
  const unsigned long oldLength = length();
  const unsigned long need = oldLength + static_cast<unsigned long>(wcslen(text)) + 1;
  if (m_capacity < need) Reserve(need, true);
  wcscpy(m_text + oldLength, text);
}

void WideString::Assign(const WideChar* text) {
  if (!text) text = QV_W("");
  Reserve(static_cast<unsigned long>(wcslen(text)) + 1, false);
  wcscpy(m_text, text);
}

void WideString::Clear() {
  WideChar* old = m_text;
  m_text = nullptr;
  m_capacity = 0;
  MemFree(old);
}

// ---------------------------------------------------------------------------
// Conversions

void ToWide(const char* source, WideString& out) {
  if (!source) {
    out.Assign(nullptr);
    return;
  }
  // A source length of -1 counts the terminator too, so "abc" needs 4 and an empty text 1; a
  // result of 0 therefore means failure.
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, source, -1, nullptr, 0);
  if (needed <= 0) {
    out.Assign(nullptr);
    return;
  }
  out.Reserve(static_cast<unsigned long>(needed) + 1, false);
  const int done = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, source, -1, out.data(), needed + 1);
  // Reserve leaves the old text in place when the capacity is already enough, so a failed
  // conversion has to empty the buffer here.
  if (done <= 0) out.data()[0] = 0;
}

void ToNarrow(const WideChar* source, NarrowString& out) {
  if (!source) {
    out.Assign(nullptr);
    return;
  }
  // Both passes use the same code page and flags, so that the size measured here holds for the
  // text written by the second.
  const int needed =
      WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, source, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    out.Assign(nullptr);
    return;
  }
  out.Reserve(static_cast<unsigned long>(needed) + 1, false);
  const int done = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, source, -1, out.data(),
                                       needed + 1, nullptr, nullptr);
  if (done <= 0) out.data()[0] = '\0';
}
