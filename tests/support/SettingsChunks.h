// Reads a settings blob back the way a reader of the format does, for tests
// that check what a blob carries chunk by chunk.
#pragma once

#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

inline uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

struct Chunk {
  uint32_t id;
  std::vector<uint8_t> data;
};

// Walks the blob as a reader of the format does: from offset 16, bounded by
// the total size at offset 8, up to and including the chunk of id 0.
inline std::vector<Chunk> Chunks(const std::vector<uint8_t>& blob) {
  std::vector<Chunk> chunks;
  const size_t total = Word(blob, 8);
  size_t at = 16;
  while (at + 8 <= total) {
    Chunk c{Word(blob, at), {}};
    size_t size = Word(blob, at + 4);
    EXPECT_LE(at + 8 + size, total);
    if (at + 8 + size > total) break;
    c.data.assign(blob.begin() + long(at + 8), blob.begin() + long(at + 8 + size));
    chunks.push_back(c);
    if (c.id == 0) break;
    at += 8 + size;
  }
  return chunks;
}

inline const Chunk* Find(const std::vector<Chunk>& chunks, uint32_t id) {
  for (const Chunk& c : chunks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}
