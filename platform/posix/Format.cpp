// printf-style formatting with the run-time library's semantics of Win32:
// _vsnwprintf and _snwprintf (UTF-16), _vsnprintf and _snprintf (narrow), and
// user32's wsprintfA. One formatter serves all of them; it differs only in what
// an unadorned %s and %c mean (the output's own width) and in how the result is
// cut to the buffer.
//
// Integer lengths follow Win32: `l` is 32 bits (long is 32-bit there), `ll`
// and `I64` are 64 bits, `I`, `z` and `t` are the size of a pointer.
#include <limits.h>

#include <string>

#include "platform/posix/Utf.h"
#include "platform/posix/Win32Posix.h"

namespace {

// Collects output into a bounded buffer and counts everything produced.
template <typename Unit>
class Output {
 public:
  // The buffer may be null when capacity is 0, because Put then never stores anything.
  Output(Unit* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  // Units past the capacity are dropped but still counted, so callers learn the full length and
  // decide for themselves whether the text was cut.
  void Put(Unit unit) {
    if (length_ < capacity_) buffer_[length_] = unit;
    ++length_;
  }
  void Put(const std::basic_string<Unit>& text) {
    for (Unit unit : text) Put(unit);
  }
  void Pad(Unit unit, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(unit);
  }
  // Can exceed the capacity, so it must be checked before it is used as an index. No terminating
  // NUL is included.
  size_t Length() const { return length_; }

 private:
  Unit* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

// What one % directive asks for; FormatInto starts a fresh one each time. "%-8.3ld" gives left,
// width 8, precision 3, length kLong32 and also wideText, which matters only to text conversions.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  // 0 is not the same as none: "%.0d" of 0 prints no digit, while -1 means at least one digit for
  // integers, six places for floating point and no limit for strings.
  int precision = -1;  // -1: none
  enum Length { kDefault, kChar, kShort, kLong32, kLong64, kPointerSize, kMax } length = kDefault;
  bool narrowText = false;  // 'h'
  bool wideText = false;    // 'l' or 'w'
};

// Appends UTF-16 text to a string of output units.
void AppendWide(std::u16string* out, uint32_t codePoint) {
  // A code point above U+FFFF needs two units, a surrogate pair.
  WideChar units[2];
  int count = qvwin32::EncodeUtf16(codePoint, units);
  for (int i = 0; i < count; ++i) out->push_back(static_cast<char16_t>(units[i]));
}
void AppendWide(std::string* out, uint32_t codePoint) {
  char units[4];
  int count = qvwin32::EncodeUtf8(codePoint, units);
  out->append(units, static_cast<size_t>(count));
}

// A narrow (UTF-8) string argument, at most `limit` bytes of it (-1: all).
template <typename Unit>
std::basic_string<Unit> FromNarrow(const char* text, int limit) {
  std::basic_string<Unit> out;
  // The limit is tested before the unit is read, so text without a NUL is fine as long as the
  // precision bounds it. The limit counts source bytes, not units of output.
  size_t length = 0;
  while ((limit < 0 || length < static_cast<size_t>(limit)) && text[length] != '\0') ++length;
  // Same width on both sides: bytes are copied undecoded, so malformed UTF-8 passes through
  // unchanged and a precision may cut a sequence in the middle.
  if (sizeof(Unit) == 1) {
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<Unit>(text[i]));
    return out;
  }
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = cursor + length;
  // The loop has no step of its own; it relies on DecodeUtf8 to move the cursor forward.
  while (cursor < end) {
    uint32_t codePoint;
    qvwin32::DecodeUtf8(&cursor, end, &codePoint);
    AppendWide(&out, codePoint);
  }
  return out;
}

// A UTF-16 string argument, at most `limit` units of it (-1: all).
template <typename Unit>
std::basic_string<Unit> FromWide(const WideChar* text, int limit) {
  std::basic_string<Unit> out;
  size_t length = 0;
  while ((limit < 0 || length < static_cast<size_t>(limit)) && text[length] != 0) ++length;
  // UTF-16 to UTF-16 is copied unit by unit, so an unpaired surrogate survives. Only narrow output
  // goes through the decoder below.
  if (sizeof(Unit) == 2) {
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<Unit>(text[i]));
    return out;
  }
  const WideChar* cursor = text;
  const WideChar* end = text + length;
  while (cursor < end) {
    uint32_t codePoint;
    qvwin32::DecodeUtf16(&cursor, end, &codePoint);
    AppendWide(&out, codePoint);
  }
  return out;
}

template <typename Unit>
std::basic_string<Unit> Ascii(const char* text) {
  std::basic_string<Unit> out;
  for (; *text != '\0'; ++text) out.push_back(static_cast<Unit>(*text));
  return out;
}

// Pads with spaces only; zero padding is already part of the body when PutInteger calls this.
// Width is measured in output units, so a two-byte UTF-8 character takes two columns of it.
template <typename Unit>
void PutPadded(Output<Unit>& output, const Directive& directive, const std::basic_string<Unit>& body) {
  size_t width = directive.width > 0 ? static_cast<size_t>(directive.width) : 0;
  size_t padding = body.size() < width ? width - body.size() : 0;
  if (!directive.left) output.Pad(static_cast<Unit>(' '), padding);
  output.Put(body);
  if (directive.left) output.Pad(static_cast<Unit>(' '), padding);
}

// Builds sign or 0x prefix, then zeros, then digits, and leaves the space padding to PutPadded.
// "%+06d" of 42 has prefix "+" and two digits, so three zeros are added and the result is
// "+00042".
template <typename Unit>
void PutInteger(Output<Unit>& output, const Directive& directive, uint64_t magnitude, bool negative,
                bool isSigned, unsigned base, bool upper) {
  const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest case is a 64-bit value in octal, 22 digits.
  char digits[72];
  int count = 0;
  // Digits come out lowest first and are reversed when the body is built. A magnitude of 0 yields
  // none, so its "0" comes from the default precision of 1 below.
  for (uint64_t value = magnitude; value != 0; value /= base) {
    digits[count++] = digitsOf[value % base];
  }
  int precision = directive.precision < 0 ? 1 : directive.precision;
  std::basic_string<Unit> prefix;
  if (isSigned) {
    if (negative) prefix.push_back('-');
    else if (directive.plus) prefix.push_back('+');
    else if (directive.space) prefix.push_back(' ');
  }
  // Zero gets no prefix: "%#x" of 0 prints "0".
  if (directive.alternate && magnitude != 0 && base == 16) {
    prefix.push_back('0');
    prefix.push_back(upper ? 'X' : 'x');
  }
  int zeros = count < precision ? precision - count : 0;
  // Octal's alternate form needs a leading 0, but not a second one if the precision already
  // supplied it. "%#o" of 8 gives "010"; "%#.0o" of 0 has neither digits nor zeros and still gives
  // "0".
  if (directive.alternate && base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != '0')) {
    zeros = 1;
  }
  // As in msvcrt, the '0' flag pads to the width even with a precision.
  if (directive.zero && !directive.left) {
    // The prefix counts towards the width, and the zeros go behind it: "%#08x" of 255 uses 4
    // places, gains 4 zeros and prints "0x0000ff".
    int used = static_cast<int>(prefix.size()) + count + zeros;
    if (used < directive.width) zeros += directive.width - used;
  }
  std::basic_string<Unit> body = prefix;
  body.append(static_cast<size_t>(zeros), static_cast<Unit>('0'));
  for (int i = count - 1; i >= 0; --i) body.push_back(static_cast<Unit>(digits[i]));
  PutPadded(output, directive, body);
}

// Floating point goes through the C library's narrow formatter.
template <typename Unit>
void PutFloat(Output<Unit>& output, const Directive& directive, char conversion, double value) {
  // Rebuilds the directive as a narrow format, with width and precision passed through "*.*". The
  // C library does all the padding here, so PutPadded is not involved.
  std::string format = "%";
  if (directive.left) format += '-';
  if (directive.plus) format += '+';
  if (directive.space) format += ' ';
  if (directive.alternate) format += '#';
  if (directive.zero) format += '0';
  format += "*.*";
  format += conversion;
  int precision = directive.precision < 0 ? 6 : directive.precision;
  // The first call only measures; the second writes into a string with one extra byte for the NUL,
  // which the resize then removes. If measuring fails, the directive prints nothing.
  int needed = snprintf(nullptr, 0, format.c_str(), directive.width, precision, value);
  if (needed < 0) return;
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  snprintf(&text[0], text.size(), format.c_str(), directive.width, precision, value);
  text.resize(static_cast<size_t>(needed));
  for (char c : text) output.Put(static_cast<Unit>(c));
}

// Leaves the index on the first unit that is not a digit. With no digits at all it returns 0,
// which is why "%.d" means precision 0.
int ReadNumber(const void* formatStart, size_t unitSize, size_t* index) {
  int value = 0;
  for (;;) {
    unsigned unit = unitSize == 1 ? static_cast<const unsigned char*>(formatStart)[*index]
                                  : static_cast<const uint16_t*>(formatStart)[*index];
    if (unit < '0' || unit > '9') return value;
    // Once the value reaches INT_MAX / 10, further digits are consumed but ignored. The largest
    // result is 214748363 * 10 + 9 = 2147483639, so the int cannot overflow.
    if (value < INT_MAX / 10) value = value * 10 + static_cast<int>(unit - '0');
    ++*index;
  }
}

// Formats `format` into `output`. Returns false for a format that cannot be
// honoured (%n, which would write to memory).
template <typename Unit>
bool FormatInto(Output<Unit>& output, const Unit* format, va_list* args) {
  // Arguments are consumed strictly in the order width, precision, value. Reading one with the
  // wrong size would shift those after it.
  size_t i = 0;
  while (format[i] != 0) {
    Unit unit = format[i++];
    if (unit != '%') {
      output.Put(unit);
      continue;
    }
    Directive directive;
    // Flags may come in any order and repeat. Zeros are taken here as the flag, so a literal width
    // starts at a nonzero digit.
    for (;; ++i) {
      Unit flag = format[i];
      if (flag == '-') directive.left = true;
      else if (flag == '+') directive.plus = true;
      else if (flag == ' ') directive.space = true;
      else if (flag == '#') directive.alternate = true;
      else if (flag == '0') directive.zero = true;
      else break;
    }
    if (format[i] == '*') {
      ++i;
      directive.width = va_arg(*args, int);
      if (directive.width < 0) {
        directive.left = true;
        // -INT_MIN does not fit in an int, so that one value becomes INT_MAX.
        directive.width = directive.width == INT_MIN ? INT_MAX : -directive.width;
      }
    } else {
      directive.width = ReadNumber(format, sizeof(Unit), &i);
    }
    if (format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        directive.precision = va_arg(*args, int);
        // A negative precision argument counts as no precision given.
        if (directive.precision < 0) directive.precision = -1;
      } else {
        directive.precision = ReadNumber(format, sizeof(Unit), &i);
      }
    }
    // Length modifiers.
    for (bool more = true; more;) {
      Unit length = format[i];
      if (length == 'h') {
        // The first h selects short, a second one char; l and ll work the same way for 32 and 64
        // bits.
        directive.length = directive.length == Directive::kShort ? Directive::kChar : Directive::kShort;
        directive.narrowText = true;
        ++i;
      } else if (length == 'l') {
        directive.length = directive.length == Directive::kLong32 ? Directive::kLong64 : Directive::kLong32;
        directive.wideText = true;
        ++i;
      } else if (length == 'w') {
        directive.wideText = true;
        ++i;
      } else if (length == 'L') {
        // Accepted and ignored: long double is the same as double on Win32, and the argument is
        // read as a double.
        ++i;
      } else if (length == 'I') {
        ++i;
        // The second unit is read only after the first has matched, so the lookahead cannot run
        // past the terminating NUL.
        if (format[i] == '6' && format[i + 1] == '4') {
          directive.length = Directive::kLong64;
          i += 2;
        } else if (format[i] == '3' && format[i + 1] == '2') {
          directive.length = Directive::kLong32;
          i += 2;
        } else {
          directive.length = Directive::kPointerSize;
        }
      } else if (length == 'z' || length == 't') {
        directive.length = Directive::kPointerSize;
        ++i;
      } else if (length == 'j') {
        directive.length = Directive::kMax;
        ++i;
      } else {
        more = false;
      }
    }
    Unit conversion = format[i];
    if (conversion == 0) break;  // a lone '%' at the end prints nothing
    ++i;
    const bool wideOutput = sizeof(Unit) == 2;
    switch (conversion) {
      case '%':
        output.Put(static_cast<Unit>('%'));
        break;
      case 'd':
      case 'i': {
        int64_t value;
        switch (directive.length) {
          // Small integers arrive promoted to int, and the cast cuts them back: "%hhd" of 300
          // prints 44.
          case Directive::kChar: value = static_cast<signed char>(va_arg(*args, int)); break;
          case Directive::kShort: value = static_cast<short>(va_arg(*args, int)); break;
          case Directive::kLong64:
          case Directive::kMax: value = va_arg(*args, long long); break;
          case Directive::kPointerSize: value = va_arg(*args, intptr_t); break;
          // kLong32 lands here too. The argument must be read as an int, since long is 64 bits
          // wide on 64-bit POSIX systems.
          default: value = va_arg(*args, int); break;
        }
        bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the most negative 64-bit value correct; negating
        // it as int64_t would overflow.
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        PutInteger(output, directive, magnitude, negative, true, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t value;
        switch (directive.length) {
          case Directive::kChar: value = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
          case Directive::kShort: value = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
          case Directive::kLong64:
          case Directive::kMax: value = va_arg(*args, unsigned long long); break;
          case Directive::kPointerSize: value = va_arg(*args, uintptr_t); break;
          default: value = va_arg(*args, unsigned); break;
        }
        unsigned base = conversion == 'o' ? 8 : conversion == 'u' ? 10 : 16;
        PutInteger(output, directive, value, false, false, base, conversion == 'X');
        break;
      }
      case 'p': {
        // Pointers print as uppercase hex at full width without 0x, 16 digits on a 64-bit system,
        // whatever precision the format gave.
        Directive pointer = directive;
        pointer.precision = static_cast<int>(2 * sizeof(void*));
        pointer.alternate = false;
        PutInteger(output, pointer, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false,
                   false, 16, true);
        break;
      }
      case 'c':
      case 'C': {
        // Unadorned %c is the output's own width; %C the other one.
        bool wide = conversion == 'c' ? (wideOutput ? !directive.narrowText : directive.wideText)
                                      : (wideOutput ? directive.wideText : !directive.narrowText);
        int value = va_arg(*args, int);
        std::basic_string<Unit> body;
        if (wide) {
          WideChar character = static_cast<WideChar>(value);
          body = FromWide<Unit>(&character, 1);
          // The conversion stops at a NUL and returns an empty body, yet "%c" of 0 must produce
          // one unit, which also counts in the length.
          if (character == 0) body.assign(1, 0);
        } else {
          char character = static_cast<char>(value);
          body = FromNarrow<Unit>(&character, 1);
          if (character == 0) body.assign(1, 0);
        }
        PutPadded(output, directive, body);
        break;
      }
      case 's':
      case 'S': {
        // With UTF-16 output, %s is wide unless h is given and %S narrow unless l or w is given.
        // With narrow output, %s is narrow unless l or w is given and %S wide unless h is given.
        bool wide = conversion == 's' ? (wideOutput ? !directive.narrowText : directive.wideText)
                                      : (wideOutput ? directive.wideText : !directive.narrowText);
        const void* text = va_arg(*args, const void*);
        std::basic_string<Unit> body;
        if (text == nullptr) {
          body = Ascii<Unit>("(null)");
          // The precision cuts the substitute text as well: "%.3s" of a null pointer prints "(nu".
          if (directive.precision >= 0 && body.size() > static_cast<size_t>(directive.precision)) {
            body.resize(static_cast<size_t>(directive.precision));
          }
        } else if (wide) {
          body = FromWide<Unit>(static_cast<const WideChar*>(text), directive.precision);
        } else {
          body = FromNarrow<Unit>(static_cast<const char*>(text), directive.precision);
        }
        PutPadded(output, directive, body);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        PutFloat(output, directive, static_cast<char>(conversion), va_arg(*args, double));
        break;
      case 'n':
        // Text ahead of the %n is already in the buffer by now; the callers blank its first unit.
        return false;
      default:
        // Unknown conversions print themselves.
        output.Put(conversion);
        break;
    }
  }
  return true;
}

// The run-time library's rule: the count when the text fits (the NUL only when
// there is room for it), -1 when it does not.
template <typename Unit>
int FormatCounted(Unit* buffer, size_t count, const Unit* format, va_list args) {
  if (format == nullptr || (buffer == nullptr && count > 0)) return -1;
  Output<Unit> output(buffer, count);
  va_list copy;
  // FormatInto needs a pointer to a va_list. On ABIs where va_list is an array type, a parameter
  // of that type decays to a pointer and its address has the wrong type, so a local copy is
  // passed.
  va_copy(copy, args);
  bool formatted = FormatInto(output, format, &copy);
  va_end(copy);
  if (!formatted) {
    if (count > 0) buffer[0] = 0;
    return -1;
  }
  size_t length = output.Length();
  // With a count of 4, "abc" returns 3 and gets a NUL, "abcd" returns 4 without one, and "abcde"
  // returns -1 and leaves "abcd" unterminated.
  if (length > count || length > static_cast<size_t>(INT_MAX)) return -1;
  if (length < count) buffer[length] = 0;
  return static_cast<int>(length);
}

const size_t kWsprintfLimit = 1024;  // bytes, including the NUL

}  // namespace

extern "C" {

int _vsnwprintf(WideChar* buffer, size_t count, const WideChar* format, va_list args) {
  return FormatCounted<WideChar>(buffer, count, format, args);
}

int _snwprintf(WideChar* buffer, size_t count, const WideChar* format, ...) {
  va_list args;
  va_start(args, format);
  int result = FormatCounted<WideChar>(buffer, count, format, args);
  va_end(args);
  return result;
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return FormatCounted<char>(buffer, count, format, args);
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = FormatCounted<char>(buffer, count, format, args);
  va_end(args);
  return result;
}

// wsprintfA: at most 1023 characters and a NUL; a longer text is cut there.
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
  if (buffer == nullptr || format == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // No size is passed in, so the caller's buffer must hold the whole result, up to 1024 bytes. One
  // byte is held back here for the NUL.
  Output<char> output(buffer, kWsprintfLimit - 1);
  va_list copy;
  va_copy(copy, args);
  bool formatted = FormatInto(output, format, &copy);
  va_end(copy);
  if (!formatted) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The counted length includes dropped characters and must be clamped before it serves as an
  // index: 3000 characters put the NUL at 1023 and return 1023.
  size_t length = output.Length() < kWsprintfLimit - 1 ? output.Length() : kWsprintfLimit - 1;
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int result = wvsprintfA(buffer, format, args);
  va_end(args);
  return result;
}

}  // extern "C"
