// Where an object comes in the order the tool lists objects in: the index of
// the first root its path is (or lies below), in the order the roots were
// given, then the path's names one by one (sorted names within a folder).
// The result files and the terminal's object lines follow it, so that they
// come in the same order whatever the scan threads did.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct WalkKey {
  size_t root = 0;
  std::vector<std::u16string> names;
  bool operator<(const WalkKey& other) const {
    if (root != other.root) return root < other.root;
    return names < other.names;
  }
};

class WalkOrder {
 public:
  WalkOrder() = default;
  // `roots` as the scan named them; `standardInput`: the scan read it (its
  // object is "stdin", the root "-").
  WalkOrder(std::vector<std::u16string> roots, bool standardInput)
      : m_roots(std::move(roots)), m_standardInput(standardInput) {}

  // A path under no root comes after every root.
  WalkKey KeyOf(const std::u16string& path) const;

 private:
  std::vector<std::u16string> m_roots;
  bool m_standardInput = false;
};
