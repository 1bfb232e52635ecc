// A regular-expression search that takes time proportional to the
// expression's size times the text's length, whatever either holds: the
// expression becomes a small automaton whose states are all followed at once
// over the text, one character at a time, never backtracking.
//
// The syntax is a subset of RE2's, with the same meaning on UTF-8 text:
// literals; `.` (any character but a newline); `[...]` and `[^...]` with
// ranges, escapes, `\d \w \s` and `[:alpha:]`-style classes inside; `\d \w \s
// \D \W \S`; `*` `+` `?` `{m}` `{m,}` `{m,n}` (counts up to 1000, lazy forms
// too); `|`; groups `(...)`, `(?:...)`, `(?P<name>...)`; `^` `$` `\A` `\z`
// (text start and end); the escapes `\t \n \r \f \v \a \xHH \x{H...}` and any
// punctuation after `\`; the flags `(?i)` (case folded for ASCII letters),
// `(?s)` (`.` takes a newline), alone or as `(?flags:...)`. Everything else
// RE2 knows (`\b`, `\pL`, `\Q...\E`, `(?m)`, `(?U)`, octal escapes...) is
// refused with what it is, never read as something else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class LinearMatcher {
 public:
  // At most this many automaton steps for one expression: bounded repetitions
  // are written out, so `(x{100}){100}` would need more and is refused.
  static constexpr std::size_t kMaxSteps = 5000;

  // Null with a one-line reason in `error` when `expression` is not valid or
  // uses what this matcher does not support.
  static std::unique_ptr<LinearMatcher> Compile(const std::string& expression, std::string& error);

  // True when the expression matches somewhere in `text` (UTF-8; a byte that
  // is not part of a valid UTF-8 character matches nothing but is stepped over).
  bool Finds(const std::string& text) const;

  enum class Op : std::uint8_t { Char, Split, Jump, TextStart, TextEnd, Match };
  struct Step {
    Op op = Op::Match;
    int next = 0;   // Split and Jump: the first way on
    int other = 0;  // Split: the second way on
    int set = -1;   // Char: index into m_sets
  };
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

 private:
  friend class LinearMatcherBuilder;
  LinearMatcher() = default;

  std::vector<Step> m_steps;
  std::vector<Ranges> m_sets;  // sorted, disjoint, inclusive code-point ranges
};
