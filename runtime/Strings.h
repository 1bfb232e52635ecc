// Growable strings owned through the module heap, and the code page conversions.
#pragma once

#include <stddef.h>

#include "platform/WideChar.h"

// ANSI text: pointer and capacity in bytes.
class NarrowString {
 public:
  NarrowString() = default;
  ~NarrowString();
  NarrowString(const NarrowString&) = delete;
  NarrowString& operator=(const NarrowString&) = delete;

  // Nothing when the capacity is already at least n; otherwise exactly n bytes,
  // the old text copied only when `keep` is set (an empty text otherwise).
  void Reserve(unsigned long n, bool keep);
  // Starts an empty text whose recorded capacity is `capacity` bytes, backed by a
  // block of `blockBytes` (at least `capacity`). The old block is freed.
  void ReserveBlock(unsigned long capacity, unsigned long blockBytes);
  // Nothing for null; otherwise grows to exactly old length + text length + 1 when needed.
  void Append(const char* text);
  // Replaces the text; null gives an empty text.
  void Assign(const char* text);
  void Clear();  // frees the buffer

  const char* c_str() const { return m_text ? m_text : ""; }
  char* data() { return m_text; }
  unsigned long capacity() const { return m_capacity; }
  unsigned long length() const;
  bool empty() const { return length() == 0; }

 private:
  char* m_text = nullptr;
  unsigned long m_capacity = 0;
};

// UTF-16 text: capacity counted in characters.
class WideString {
 public:
  WideString() = default;
  ~WideString();
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;

  void Reserve(unsigned long n, bool keep);
  void Append(const WideChar* text);
  void Assign(const WideChar* text);
  void Clear();

  const WideChar* c_str() const { return m_text ? m_text : QV_W(""); }
  WideChar* data() { return m_text; }
  unsigned long capacity() const { return m_capacity; }
  unsigned long length() const;

 private:
  WideChar* m_text = nullptr;
  unsigned long m_capacity = 0;
};

// ANSI code page <-> UTF-16; a null source (or one that cannot be converted)
// yields an empty string.
void ToWide(const char* source, WideString& out);
void ToNarrow(const WideChar* source, NarrowString& out);
