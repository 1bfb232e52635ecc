// The expression is parsed into a tree, the tree written out as automaton
// steps (bounded repetitions copied), and the search follows every live step
// at once, one text character at a time.
#include "scanner/LinearMatcher.h"

#include <algorithm>
#include <string>

namespace {

using Ranges = LinearMatcher::Ranges;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kNotACharacter = 0xFFFFFFFF;  // a byte outside valid UTF-8
// The largest m or n accepted in {m,n}. Counts of nested repetitions multiply, as in
// (a{1000}){1000}, and that product is held by kMaxSteps when the tree is written out.
constexpr int kMaxRepeat = 1000;
// Parsing and writing out recurse once per group level: a bound keeps that
// within any thread's stack (filters need a handful of levels).
constexpr int kMaxNesting = 200;

// Reads one UTF-8 character at `i` (advancing it); kNotACharacter for a byte
// that does not start a valid, shortest-form sequence (then one byte is taken).
std::uint32_t NextCharacter(const std::string& text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The first byte gives the length, the top bits of the character and the least value that needs
  // that length. The bytes C3 A9 read as (3 << 6) | 0x29 = 0xE9. A continuation byte (80 to BF) in
  // first place falls to the last branch.
  int length = 0;
  std::uint32_t c = 0;
  std::uint32_t least = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, least = 0x10000;
  } else {
    ++i;
    return kNotACharacter;
  }
  // Checked before the loop, which would otherwise read past the end of the text when it stops in
  // the middle of a sequence.
  if (i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return kNotACharacter;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xC0) != 0x80) {
      // Only the first byte is given up, so a valid character right behind a broken sequence is
      // still read as itself.
      ++i;
      return kNotACharacter;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses a longer form than needed (C0 80 gives 0, below its least value 0x80), values past the
  // last code point and the surrogates.
  if (c < least || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kNotACharacter;
  }
  i += static_cast<std::size_t>(length);
  return c;
}

// Sorts the ranges and joins those that overlap or touch: {a-c}, {d-f} becomes {a-f}. Complement
// and the binary search in Finds depend on this form. The + 1 cannot wrap, since ranges end at
// kMaxCodePoint at the latest.
void Normalize(Ranges& ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges.swap(merged);
}

// Collects the gaps between the sorted ranges: for {0-9} these are 0 to '/' and ':' to
// kMaxCodePoint. A range that ends at kMaxCodePoint leaves `from` one past it, so no last gap is
// added; an empty input gives the whole code space.
Ranges Complement(Ranges ranges) {
  Normalize(ranges);
  Ranges out;
  std::uint32_t from = 0;
  for (const auto& r : ranges) {
    if (r.first > from) out.emplace_back(from, r.first - 1);
    from = r.second + 1;
  }
  if (from <= kMaxCodePoint) out.emplace_back(from, kMaxCodePoint);
  return out;
}

// Adds the part of `r` that lies within lo to hi, moved by `shift`. With r = X to c, the
// upper-case call adds x to z and the lower-case call A to C. A negative shift works because
// unsigned addition wraps around.
void AddOverlap(Ranges& out, const std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t lo, std::uint32_t hi,
                std::int32_t shift) {
  const std::uint32_t a = std::max(r.first, lo);
  const std::uint32_t b = std::min(r.second, hi);
  if (a <= b) out.emplace_back(a + static_cast<std::uint32_t>(shift), b + static_cast<std::uint32_t>(shift));
}

bool Contains(const Ranges& ranges, std::uint32_t c) {
  for (const auto& r : ranges) {
    if (c >= r.first && c <= r.second) return true;
  }
  return false;
}

// ASCII letters in both cases, and the two non-ASCII characters that fold to
// ASCII ones (U+017F long s, U+212A Kelvin sign).
void FoldCase(Ranges& ranges) {
  // Gathered apart from `ranges`, which must not grow while the loop walks it.
  Ranges added;
  for (const auto& r : ranges) {
    AddOverlap(added, r, 'A', 'Z', 'a' - 'A');
    AddOverlap(added, r, 'a', 'z', -('a' - 'A'));
  }
  ranges.insert(ranges.end(), added.begin(), added.end());
  const bool hasS = Contains(ranges, 's') || Contains(ranges, 'S') || Contains(ranges, 0x17F);
  const bool hasK = Contains(ranges, 'k') || Contains(ranges, 'K') || Contains(ranges, 0x212A);
  // Any one member of the group brings in all three, so (?i)s also takes U+017F, and a class
  // holding only U+212A would gain k and K.
  if (hasS) ranges.insert(ranges.end(), {{'s', 's'}, {'S', 'S'}, {0x17F, 0x17F}});
  if (hasK) ranges.insert(ranges.end(), {{'k', 'k'}, {'K', 'K'}, {0x212A, 0x212A}});
  Normalize(ranges);
}

// One piece of the parsed expression. `set` is used by Set only, `min` and `max` by Repeat only,
// whose one operand is parts.front(). A Concat with no parts matches the empty text, which is how
// () and the empty side of a| are held.
struct Node {
  enum class Kind { Empty, Set, TextStart, TextEnd, Concat, Alternate, Repeat };
  Kind kind = Kind::Empty;
  Ranges set;
  std::vector<std::unique_ptr<Node>> parts;
  int min = 0;
  int max = -1;  // -1: no upper bound
};

std::unique_ptr<Node> MakeNode(Node::Kind kind) {
  std::unique_ptr<Node> node(new Node);
  node->kind = kind;
  return node;
}

// Sets enter the tree through here, so the matcher can rely on their ranges being sorted and
// apart.
std::unique_ptr<Node> MakeSet(Ranges set) {
  std::unique_ptr<Node> node = MakeNode(Node::Kind::Set);
  Normalize(set);
  node->set = std::move(set);
  return node;
}

bool IsAsciiDigit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A recursive-descent parser: alternation, concatenation, atom with its repetition, and back to
// alternation for a group. The methods share the position, the flags in force and the first error.
// A null node means failure, except when ParseAtom sets `flagsOnly`.
class Parser {
 public:
  explicit Parser(std::vector<std::uint32_t> pattern) : m_in(std::move(pattern)) {}

  std::unique_ptr<Node> Parse(std::string& error) {
    std::unique_ptr<Node> tree = ParseAlternation(0);
    // The top level stops only at the end or at a ), because | is consumed by the alternation, so
    // whatever is left over starts with an unmatched ).
    if (tree && m_pos < m_in.size()) Fail("unexpected ): a ) with no ( before it");
    if (!m_error.empty()) {
      error = m_error;
      return nullptr;
    }
    return tree;
  }

 private:
  // The flags in force at the current position. They are applied while sets are built, so the
  // finished tree and the matcher know nothing of them.
  struct Flags {
    bool foldCase = false;
    bool dotTakesNewline = false;
  };

  bool AtEnd() const { return m_pos >= m_in.size(); }
  // Past the end this gives kNotACharacter, which equals no character of the pattern since Compile
  // refuses invalid UTF-8. Callers can thus compare without testing for the end first.
  std::uint32_t Peek(std::size_t ahead = 0) const {
    return m_pos + ahead < m_in.size() ? m_in[m_pos + ahead] : kNotACharacter;
  }
  // Keeps the first reason, the one nearest the cause, when callers fail in turn. The null pointer
  // it returns converts to a node pointer, so a parse method can fail in one statement.
  std::nullptr_t Fail(const std::string& why) {
    if (m_error.empty()) m_error = why;
    return nullptr;
  }

  std::unique_ptr<Node> ParseAlternation(int depth) {
    // The whole expression is depth 0 and each group adds one, so 200 nested groups are accepted
    // and the 201st is refused.
    if (depth > kMaxNesting) {
      return Fail("groups nested more than " + std::to_string(kMaxNesting) + " deep are not supported");
    }
    std::unique_ptr<Node> alternation = MakeNode(Node::Kind::Alternate);
    for (;;) {
      std::unique_ptr<Node> branch = ParseConcatenation(depth);
      if (!branch) return nullptr;
      alternation->parts.push_back(std::move(branch));
      if (Peek() != '|') break;
      ++m_pos;
    }
    // A single branch is returned without its wrapper, which spares a level of recursion per group
    // when the steps are written out.
    if (alternation->parts.size() == 1) return std::move(alternation->parts.front());
    return alternation;
  }

  std::unique_ptr<Node> ParseConcatenation(int depth) {
    std::unique_ptr<Node> concatenation = MakeNode(Node::Kind::Concat);
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      bool flagsOnly = false;
      std::unique_ptr<Node> atom = ParseAtom(depth, flagsOnly);
      // The error is tested before `flagsOnly` and the pointer, because a null atom is no failure
      // when the group only set flags, as (?i) does.
      if (!m_error.empty()) return nullptr;
      if (flagsOnly) continue;
      atom = ParseRepetitions(std::move(atom));
      if (!atom) return nullptr;
      concatenation->parts.push_back(std::move(atom));
    }
    return concatenation;
  }

  // `{m}`, `{m,}` or `{m,n}` at the current position: true and the counts
  // (consumed) when it is one; RE2 reads any other `{` as a literal.
  bool ReadCounts(int& min, int& max, std::string& written) {
    std::size_t at = m_pos;
    if (Peek() != '{') return false;
    ++at;
    // Reads digits at `at`, false when there are none. The value stops growing once above 100000,
    // so a long row of digits cannot overflow it, yet it stays far above kMaxRepeat and is refused
    // later.
    const auto number = [&](long& value) {
      const std::size_t start = at;
      value = 0;
      while (at < m_in.size() && IsAsciiDigit(m_in[at])) {
        if (value <= 100000) value = value * 10 + static_cast<long>(m_in[at] - '0');
        ++at;
      }
      return at > start;
    };
    long low = 0;
    long high = -1;
    // Until the closing brace is found only `at` moves, so on failure m_pos still stands on the {
    // and the caller can read it as a literal. {3} gives 3 and 3, {2,} gives 2 and -1, and {,5} is
    // no count at all.
    if (!number(low)) return false;
    if (at < m_in.size() && m_in[at] == ',') {
      ++at;
      if (at < m_in.size() && m_in[at] != '}' && !number(high)) return false;
    } else {
      high = low;
    }
    if (at >= m_in.size() || m_in[at] != '}') return false;
    ++at;
    written.assign(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos), m_in.begin() + static_cast<std::ptrdiff_t>(at));
    m_pos = at;
    min = static_cast<int>(std::min(low, 100001L));
    max = high < 0 ? -1 : static_cast<int>(std::min(high, 100001L));
    return true;
  }

  // Wraps the atom in a Repeat when an operator follows. A second operator directly behind the
  // first, as in a** or a{2}{3}, is refused; (a*)* passes, since the group's atom is parsed by its
  // own call.
  std::unique_ptr<Node> ParseRepetitions(std::unique_ptr<Node> atom) {
    bool repeated = false;
    for (;;) {
      int min = 0;
      int max = -1;
      std::string written;
      const std::uint32_t c = Peek();
      if (c == '*' || c == '+' || c == '?') {
        min = c == '+' ? 1 : 0;
        max = c == '?' ? 1 : -1;
        written = static_cast<char>(c);
        ++m_pos;
      } else if (!ReadCounts(min, max, written)) {
        return atom;
      } else if (min > kMaxRepeat || max > kMaxRepeat || (max >= 0 && max < min)) {
        return Fail("bad repetition operator: " + written);
      }
      if (repeated) return Fail("bad repetition operator: " + written + " after another repetition");
      repeated = true;
      // Consumed here so that the ? of a+? is not taken for a second repetition. Finds only says
      // whether there is a match, so preferring the shortest changes nothing.
      if (Peek() == '?') ++m_pos;  // lazy: the same matches, found the same
      std::unique_ptr<Node> repeat = MakeNode(Node::Kind::Repeat);
      repeat->min = min;
      repeat->max = max;
      repeat->parts.push_back(std::move(atom));
      atom = std::move(repeat);
    }
  }

  // A literal character: under (?i) only ASCII is folded, so a non-ASCII
  // letter there would be matched in one case only; it is refused instead.
  std::unique_ptr<Node> Literal(std::uint32_t c) {
    Ranges set{{c, c}};
    if (m_flags.foldCase) {
      if (c >= 0x80) return Fail("case-insensitive matching ((?i)) of characters outside ASCII is not supported");
      FoldCase(set);
    }
    return MakeSet(std::move(set));
  }

  static Ranges PerlClass(std::uint32_t letter) {
    Ranges set;
    switch (letter) {
      case 'd':
      case 'D':
        set = {{'0', '9'}};
        break;
      case 'w':
      case 'W':
        set = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        break;
      default:  // s, S
        // \s leaves out the vertical tab, unlike [:space:], whose range runs from tab to carriage
        // return without a gap.
        set = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
        break;
    }
    // Upper-case letters come before 'a' in ASCII, so \D, \W and \S take the complement of the set
    // their lower-case forms share.
    return letter >= 'a' ? set : Complement(set);
  }

  // An escape that stands for one character (inside or outside a class):
  // true and the character, or false with m_error set.
  bool EscapedCharacter(std::uint32_t c, std::uint32_t& out) {
    switch (c) {
      case 'a': out = 7; return true;
      case 'f': out = '\f'; return true;
      case 't': out = '\t'; return true;
      case 'n': out = '\n'; return true;
      case 'r': out = '\r'; return true;
      case 'v': out = '\v'; return true;
      case 'x': return HexEscape(out);
      default: break;
    }
    // Escaped ASCII punctuation stands for itself, as in \. or \[. Letters, digits and _ not
    // handled above are refused, so an unsupported escape is reported instead of silently matching
    // its letter.
    if (c < 0x80 && !IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') {
      out = c;
      return true;
    }
    std::string written = "\\";
    written += static_cast<char>(c < 0x80 ? c : '?');
    if (c == 'b' || c == 'B') Fail(written + " (word boundary) is not supported");
    else if (c == 'p' || c == 'P') Fail(written + " (Unicode character classes) is not supported");
    else if (c == 'Q') Fail("\\Q...\\E (quoted text) is not supported");
    else if (c == 'C') Fail("\\C (any byte) is not supported");
    else if (IsAsciiDigit(c)) Fail(written + " (back-references and octal escapes) is not supported");
    else Fail("invalid escape sequence: " + written);
    return false;
  }

  // Called with the x already consumed. Takes exactly two digits, or any number in braces: \x41
  // and \x{41} both give 4 * 16 + 1 = 65.
  bool HexEscape(std::uint32_t& out) {
    const auto hex = [](std::uint32_t h, std::uint32_t& v) {
      if (IsAsciiDigit(h)) v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return false;
      return true;
    };
    std::uint32_t value = 0;
    std::uint32_t digit = 0;
    if (Peek() == '{') {
      ++m_pos;
      int digits = 0;
      while (!AtEnd() && hex(Peek(), digit)) {
        value = value * 16 + digit;
        // Leaving at the first value out of range keeps the next multiplication by 16 from
        // overflowing, however many digits follow.
        if (value > kMaxCodePoint) break;
        ++m_pos, ++digits;
      }
      if (digits == 0 || Peek() != '}' || value > kMaxCodePoint) {
        Fail("invalid escape sequence: \\x{...}");
        return false;
      }
      ++m_pos;
    } else {
      for (int k = 0; k < 2; ++k) {
        if (AtEnd() || !hex(Peek(), digit)) {
          Fail("invalid escape sequence: \\x needs two hexadecimal digits");
          return false;
        }
        value = value * 16 + digit;
        ++m_pos;
      }
    }
    out = value;
    return true;
  }

  std::unique_ptr<Node> ParseAtom(int depth, bool& flagsOnly) {
    const std::uint32_t c = Peek();
    switch (c) {
      case '(':
        return ParseGroup(depth, flagsOnly);
      case '[':
        return ParseClass();
      case '.':
        ++m_pos;
        if (m_flags.dotTakesNewline) return MakeSet({{0, kMaxCodePoint}});
        // Two ranges around the newline, which a dot takes only under (?s).
        return MakeSet({{0, '\n' - 1}, {'\n' + 1, kMaxCodePoint}});
      case '^':
        // Holds only at the start of the whole text, never after a newline: the flag m, which
        // would change that, is refused in ParseGroup.
        ++m_pos;
        return MakeNode(Node::Kind::TextStart);
      case '$':
        ++m_pos;
        return MakeNode(Node::Kind::TextEnd);
      case '*':
      case '+':
      case '?':
        return Fail(std::string("missing argument to repetition operator: ") + static_cast<char>(c));
      case '{': {
        int min = 0;
        int max = 0;
        std::string written;
        const std::size_t at = m_pos;
        // Counts with nothing before them are an error; any other { is a literal. ReadCounts has
        // not moved m_pos in that case, so one step past `at` consumes the brace alone.
        if (ReadCounts(min, max, written)) return Fail("missing argument to repetition operator: " + written);
        m_pos = at + 1;
        return Literal('{');
      }
      case '\\': {
        ++m_pos;
        if (AtEnd()) return Fail("trailing \\");
        const std::uint32_t e = m_in[m_pos++];
        if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') return MakeSet(PerlClass(e));
        if (e == 'A') return MakeNode(Node::Kind::TextStart);
        if (e == 'z') return MakeNode(Node::Kind::TextEnd);
        std::uint32_t literal = 0;
        if (!EscapedCharacter(e, literal)) return nullptr;
        return Literal(literal);
      }
      default:
        ++m_pos;
        return Literal(c);
    }
  }

  std::unique_ptr<Node> ParseGroup(int depth, bool& flagsOnly) {
    ++m_pos;  // (
    // Saved before any flag is read. A group gives these back when it closes, while a bare (?i)
    // returns early and leaves its change standing until the enclosing group closes: in (a(?i)b)c
    // only b ignores case.
    const Flags outer = m_flags;
    if (Peek() == '?') {
      ++m_pos;
      if (Peek() == 'P' && Peek(1) == '<') {
        m_pos += 2;
        // The name is checked and dropped: the tree keeps no captures, so a named group parses
        // like a plain one.
        std::size_t letters = 0;
        while (!AtEnd() && (IsAsciiLetter(Peek()) || IsAsciiDigit(Peek()) || Peek() == '_')) ++m_pos, ++letters;
        if (letters == 0 || Peek() != '>') return Fail("invalid named capture group");
        ++m_pos;
      } else {
        bool negated = false;
        bool any = false;
        for (;;) {
          const std::uint32_t f = Peek();
          if (f == 'i' || f == 's') {
            (f == 'i' ? m_flags.foldCase : m_flags.dotTakesNewline) = !negated;
            any = true;
          } else if (f == 'm' || f == 'U') {
            return Fail(std::string("the flag (?") + static_cast<char>(f) + ") is not supported");
          } else if (f == '-' && !negated) {
            negated = true;
            // Counting starts anew after the minus, so that (?i-) is refused although a flag was
            // named before it.
            any = false;
          } else if (f == ':' || f == ')') {
            break;
          } else {
            return Fail("invalid or unsupported group syntax: (?" +
                        std::string(1, static_cast<char>(f < 0x80 ? f : '?')));
          }
          ++m_pos;
        }
        if (negated && !any) return Fail("invalid flags: (?-) names no flag");
        if (Peek() == ')') {  // flags for the rest of the enclosing group
          ++m_pos;
          flagsOnly = true;
          return nullptr;
        }
        ++m_pos;  // :
      }
    }
    std::unique_ptr<Node> inside = ParseAlternation(depth + 1);
    if (!inside) return nullptr;
    // The inner alternation stops only at a ) or at the end of the pattern, so anything else here
    // means that the pattern ran out.
    if (Peek() != ')') return Fail("missing ): a ( is never closed");
    ++m_pos;
    m_flags = outer;
    return inside;
  }

  // One character of a class, or a range's end: false with m_error set.
  bool ClassCharacter(std::uint32_t& out) {
    // The caller has made sure that a character is left; only the one behind a backslash needs its
    // own test.
    const std::uint32_t c = m_in[m_pos++];
    if (c != '\\') {
      out = c;
      return true;
    }
    if (AtEnd()) {
      Fail("missing ]: a [ is never closed");
      return false;
    }
    return EscapedCharacter(m_in[m_pos++], out);
  }

  // Reads [:name:] or [:^name:] at the current position. False without an error means that the
  // text does not have this form and m_pos has not moved, so ParseClass takes the [ as an ordinary
  // character; an unknown name sets the error.
  bool PosixClass(Ranges& set) {
    static const struct {
      const char* name;
      Ranges ranges;
    } kClasses[] = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
        {"ascii", {{0, 0x7F}}},
        {"blank", {{'\t', '\t'}, {' ', ' '}}},
        {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
        {"digit", {{'0', '9'}}},
        {"graph", {{'!', '~'}}},
        {"lower", {{'a', 'z'}}},
        {"print", {{' ', '~'}}},
        {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
        {"space", {{'\t', '\r'}, {' ', ' '}}},
        {"upper", {{'A', 'Z'}}},
        {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
    };
    std::size_t at = m_pos + 2;  // past [:
    const bool negated = at < m_in.size() && m_in[at] == '^';
    if (negated) ++at;
    std::string name;
    while (at < m_in.size() && IsAsciiLetter(m_in[at])) name += static_cast<char>(m_in[at++]);
    if (at + 1 >= m_in.size() || m_in[at] != ':' || m_in[at + 1] != ']') return false;
    for (const auto& known : kClasses) {
      if (name == known.name) {
        const Ranges ranges = negated ? Complement(known.ranges) : known.ranges;
        set.insert(set.end(), ranges.begin(), ranges.end());
        m_pos = at + 2;
        return true;
      }
    }
    Fail("invalid character class range: [:" + name + ":]");
    return false;
  }

  std::unique_ptr<Node> ParseClass() {
    ++m_pos;  // [
    bool negated = false;
    if (Peek() == '^') {
      negated = true;
      ++m_pos;
    }
    Ranges set;
    bool first = true;
    for (;;) {
      if (AtEnd()) return Fail("missing ]: a [ is never closed");
      const std::uint32_t c = Peek();
      // A ] directly after [ or [^ is a member, not the end: []a] matches ] or a.
      if (c == ']' && !first) break;
      first = false;
      if (c == '[' && Peek(1) == ':') {
        if (PosixClass(set)) continue;
        if (!m_error.empty()) return nullptr;
      }
      // Looked for before ClassCharacter, which yields one character and would refuse \d as an
      // invalid escape.
      if (c == '\\' && m_pos + 1 < m_in.size()) {
        const std::uint32_t e = m_in[m_pos + 1];
        if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
          const Ranges perl = PerlClass(e);
          set.insert(set.end(), perl.begin(), perl.end());
          m_pos += 2;
          continue;
        }
      }
      std::uint32_t low = 0;
      if (!ClassCharacter(low)) return nullptr;
      std::uint32_t high = low;
      // A - just before the closing ] is a literal, so [a-] holds a and -. The test against the
      // size keeps a - that ends the pattern from being read as a range.
      if (Peek() == '-' && Peek(1) != ']' && m_pos + 1 < m_in.size()) {
        ++m_pos;
        if (!ClassCharacter(high)) return nullptr;
        if (high < low) return Fail("bad character class range: the range ends before it starts");
      }
      if (m_flags.foldCase && high >= 0x80) {
        return Fail("case-insensitive matching ((?i)) of characters outside ASCII is not supported");
      }
      set.emplace_back(low, high);
    }
    ++m_pos;  // ]
    // Folding must come before the complement: (?i)[^a] then leaves out both a and A. The other
    // way round, the complement of a would hold A, and folding it would bring a back.
    if (m_flags.foldCase) FoldCase(set);
    return MakeSet(negated ? Complement(set) : set);
  }

  std::vector<std::uint32_t> m_in;
  std::size_t m_pos = 0;
  Flags m_flags;
  std::string m_error;
};

}  // namespace

// Writes a parsed tree out as steps; stops once kMaxSteps is passed.
class LinearMatcherBuilder {
 public:
  explicit LinearMatcherBuilder(LinearMatcher& out) : m_out(out) {}

  bool Build(const Node& tree) {
    Emit(tree);
    // Closes the program. A forward target set to Here() at the very end of the tree lands on this
    // step, and a Char or an anchor can always go on to index + 1.
    Add(LinearMatcher::Op::Match);
    return m_out.m_steps.size() <= LinearMatcher::kMaxSteps;
  }

 private:
  using Op = LinearMatcher::Op;
  // Once true, Emit and its loops return early and leave branch targets unset. Build then reports
  // failure, and Compile drops the unfinished matcher.
  bool Full() const { return m_out.m_steps.size() > LinearMatcher::kMaxSteps; }
  int Here() const { return static_cast<int>(m_out.m_steps.size()); }
  int Add(Op op) {
    LinearMatcher::Step step;
    step.op = op;
    m_out.m_steps.push_back(step);
    return Here() - 1;
  }
  // Steps are named by index and looked up anew each time, because Add may move the vector's
  // storage and leave an older reference dangling.
  LinearMatcher::Step& At(int index) { return m_out.m_steps[static_cast<std::size_t>(index)]; }

  void Emit(const Node& node) {
    if (Full()) return;
    switch (node.kind) {
      case Node::Kind::Empty:
        return;
      case Node::Kind::Set: {
        const int step = Add(Op::Char);
        At(step).set = static_cast<int>(m_out.m_sets.size());
        m_out.m_sets.push_back(node.set);
        return;
      }
      case Node::Kind::TextStart:
        Add(Op::TextStart);
        return;
      case Node::Kind::TextEnd:
        Add(Op::TextEnd);
        return;
      case Node::Kind::Concat:
        for (const auto& part : node.parts) Emit(*part);
        return;
      // Each branch but the last is written as split, branch, jump. For a|b: 0 split to 1 or 3, 1
      // a, 2 jump to 4, 3 b, and step 4 is what follows.
      case Node::Kind::Alternate: {
        std::vector<int> jumps;
        for (std::size_t k = 0; k < node.parts.size(); ++k) {
          if (k + 1 < node.parts.size()) {
            const int split = Add(Op::Split);
            At(split).next = split + 1;
            Emit(*node.parts[k]);
            if (Full()) return;
            jumps.push_back(Add(Op::Jump));
            At(split).other = Here();
          } else {
            Emit(*node.parts[k]);
          }
        }
        // The end is known only after the last branch is written, so the jumps are kept and filled
        // in here.
        for (int jump : jumps) At(jump).next = Here();
        return;
      }
      case Node::Kind::Repeat:
        EmitRepeat(*node.parts.front(), node.min, node.max);
        return;
    }
  }

  void EmitRepeat(const Node& part, int min, int max) {
    // The required copies come first, one after the other, each with its own steps and sets; {0}
    // writes nothing at all.
    for (int k = 0; k < min && !Full(); ++k) Emit(part);
    if (max < 0) {  // then any number more: split {part, jump back}, on
      // For a*: 0 split to 1 or 3, 1 a, 2 jump to 0, and step 3 is what follows. With a+ the same
      // loop stands behind one plain copy.
      const int split = Add(Op::Split);
      At(split).next = split + 1;
      Emit(part);
      if (Full()) return;
      const int back = Add(Op::Jump);
      At(back).next = split;
      At(split).other = Here();
      return;
    }
    std::vector<int> splits;  // up to max - min more, each optional
    for (int k = min; k < max && !Full(); ++k) {
      const int split = Add(Op::Split);
      At(split).next = split + 1;
      splits.push_back(split);
      Emit(part);
    }
    if (Full()) return;
    // Every optional copy leaves to the same end. For a{2,4}: 0 a, 1 a, 2 split to 3 or 6, 3 a, 4
    // split to 5 or 6, 5 a, so stopping after two or three is possible at once.
    for (int split : splits) At(split).other = Here();
  }

  LinearMatcher& m_out;
};

// Decodes the expression, parses it and writes the steps. Null with the reason in `error` when any
// of these fails; on success `error` is left as it was.
std::unique_ptr<LinearMatcher> LinearMatcher::Compile(const std::string& expression, std::string& error) {
  std::vector<std::uint32_t> pattern;
  for (std::size_t i = 0; i < expression.size();) {
    const std::uint32_t c = NextCharacter(expression, i);
    if (c == kNotACharacter) {
      error = "invalid UTF-8 in the expression";
      return nullptr;
    }
    pattern.push_back(c);
  }
  Parser parser(std::move(pattern));
  std::unique_ptr<Node> tree = parser.Parse(error);
  if (!tree) return nullptr;
  std::unique_ptr<LinearMatcher> matcher(new LinearMatcher);
  LinearMatcherBuilder builder(*matcher);
  if (!builder.Build(*tree)) {
    error = "the expression is too large: its repetitions write out to more than " + std::to_string(kMaxSteps) +
            " automaton steps";
    return nullptr;
  }
  return matcher;
}

// True when the expression matches anywhere in the text. Since a step is added at most once per
// position, the work grows with the text length times the number of steps, with no backtracking.
// The working state is local and the matcher itself is only read.
bool LinearMatcher::Finds(const std::string& text) const {
  std::vector<std::uint32_t> characters;
  characters.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) characters.push_back(NextCharacter(text, i));
  const std::size_t length = characters.size();

  const std::size_t count = m_steps.size();
  // Zero means never added, hence the + 1. One array serves both lists, because each position has
  // its own mark.
  std::vector<std::size_t> seen(count, 0);  // the position + 1 a step was last added at
  std::vector<int> current;
  std::vector<int> next;
  std::vector<int> pending;
  current.reserve(count);
  next.reserve(count);

  // Adds `from` and every step reached from it without reading a character;
  // true when that reaches Match.
  const auto add = [&](int from, std::size_t position, std::vector<int>& list) {
    pending.assign(1, from);
    while (!pending.empty()) {
      const int index = pending.back();
      pending.pop_back();
      std::size_t& mark = seen[static_cast<std::size_t>(index)];
      // Besides avoiding duplicates, this ends loops that read nothing: in (a*)* the inner loop's
      // exit jumps back to the outer split, which is already marked.
      if (mark == position + 1) continue;
      mark = position + 1;
      const Step& step = m_steps[static_cast<std::size_t>(index)];
      switch (step.op) {
        case Op::Match:
          return true;
        case Op::Char:
          list.push_back(index);
          break;
        case Op::Jump:
          pending.push_back(step.next);
          break;
        case Op::Split:
          pending.push_back(step.other);
          pending.push_back(step.next);
          break;
        case Op::TextStart:
          // An anchor reads no character: it lets the path go on within the same position, or
          // drops it by adding nothing.
          if (position == 0) pending.push_back(index + 1);
          break;
        case Op::TextEnd:
          if (position == length) pending.push_back(index + 1);
          break;
      }
    }
    return false;
  };

  for (std::size_t position = 0;; ++position) {
    // A match may start at any position.
    if (add(0, position, current)) return true;
    // Tested after the add, so that an empty match or a $ at the very end is still found: ^$ finds
    // the empty text at position 0.
    if (position == length) return false;
    const std::uint32_t c = characters[position];
    next.clear();
    for (int index : current) {
      const Ranges& set = m_sets[static_cast<std::size_t>(m_steps[static_cast<std::size_t>(index)].set)];
      // Finds the first range that begins after c; the one before it is the only one that can hold
      // c. For \w and B that is the range of _, and A to Z before it holds B. An empty set gives
      // begin() and matches nothing.
      const auto hit = std::upper_bound(set.begin(), set.end(), std::make_pair(c, kNotACharacter));
      // A byte outside valid UTF-8 takes up a position but matches no set, not even a dot or a
      // negated class, so no match can run across it.
      if (hit != set.begin() && c <= std::prev(hit)->second && c != kNotACharacter) {
        if (add(index + 1, position + 1, next)) return true;
      }
    }
    // The new list already carries the marks of the next position, so the add of step 0 at the top
    // of the loop joins it without duplicates.
    current.swap(next);
  }
}
