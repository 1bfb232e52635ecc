// One --exclude, --exclude-dir or --include expression, searched anywhere in
// a path's UTF-8 text. Where RE2 is built in (Linux) the search takes time
// linear in the path's length whatever the expression, so that no name a user
// can make in the tree slows the walk down; the syntax is RE2's (Perl-like,
// without back-references or look-around). The Windows build has no RE2 and
// searches with LinearMatcher, linear in time as well, on the part of RE2's syntax that
// LinearMatcher.h lists; it refuses the rest rather than read it otherwise.
#pragma once

#include <memory>
#include <string>

class PathFilter {
 public:
  virtual ~PathFilter() = default;
  // Null with the reason in `error` when `expression` does not compile.
  static std::unique_ptr<PathFilter> Make(const std::string& expression, std::string& error);
  // True when the expression finds a match anywhere in `text`.
  virtual bool Finds(const std::string& text) const = 0;
};
