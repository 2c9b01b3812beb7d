// KvStringUtilities: argument splitting, Split and Join, natural order, number parsing and
// formatting, URI encoding; KvInt64Id::IsWellFormedString.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/crt.h>
#include "case_mapping.h"
#include "text_basics.h"

namespace {

// The Windows command-line rules, with `delimiters` ending an argument outside quotes.
template <typename Ch, typename Out>
void SplitArguments(Out& out, const Ch* text, const Ch* delimiters) {
  if (text == nullptr) return;
  const Ch* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == 0) return;
    std::basic_string<Ch> arg;
    bool quoted = false;
    for (;;) {
      // Backslashes are counted before they are written, because their meaning depends on whether
      // a quote follows the run.
      size_t backslashes = 0;
      while (*p == '\\') {
        ++backslashes;
        ++p;
      }
      if (*p == '"') {
        // Before a quote, each pair of backslashes yields one, and an odd one left over makes the
        // quote literal. Three backslashes and a quote therefore give one backslash and a quote
        // character.
        arg.append(backslashes / 2, Ch('\\'));
        if (backslashes % 2 == 1) {
          arg.push_back('"');
          ++p;
        } else if (quoted && p[1] == '"') {
          // A doubled quote inside quotes writes one quote and also closes the quoted part. With
          // blanks as delimiters, "a""b c" splits into a"b and c.
          arg.push_back('"');
          quoted = false;
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      // Backslashes not followed by a quote are ordinary text, so paths keep theirs. An unclosed
      // quote simply runs to the end of the text.
      arg.append(backslashes, Ch('\\'));
      if (*p == 0) break;
      if (!quoted && kvtext::IsIn(*p, delimiters)) {
        ++p;
        break;
      }
      arg.push_back(*p++);
    }
    // Reached even when `arg` is empty, so a quoted empty string "" still counts as an argument.
    out.emplace_back(std::move(arg));
  }
}

template <typename Ch>
std::basic_string<Ch> ArgumentDelimiters(const Ch* extra) {
  std::basic_string<Ch> set;
  set.push_back(' ');
  set.push_back('\t');
  if (extra != nullptr) set += extra;
  return set;
}

// Runs of delimiters count as one and yield no empty tokens, and null delimiters make the whole
// text a single token. Results are appended to whatever `out` already holds.
template <typename Ch, typename Str>
void SplitTokens(const Ch* text, const Ch* delimiters, const Ch* escapes, std::vector<Str>& out) {
  if (text == nullptr) return;
  const bool escaping = escapes != nullptr && *escapes != 0;
  const size_t firstOwn = out.size();  // elements before this call are never glued onto
  const Ch* p = text;
  for (;;) {
    if (delimiters != nullptr) {
      while (*p != 0 && kvtext::IsIn(*p, delimiters)) ++p;
    }
    if (*p == 0) return;
    const Ch* start = p;
    while (*p != 0 && (delimiters == nullptr || !kvtext::IsIn(*p, delimiters))) ++p;
    std::basic_string_view<Ch> token(start, static_cast<size_t>(p - start));
    bool glue = false;
    // The empty check guards last.back(): a token made only of blanks is trimmed to nothing yet
    // remains an element.
    if (escaping && out.size() > firstOwn && !out.back().empty()) {
      const Str& last = out.back();
      const Ch end = last.back();
      // An element ending in an escape takes in the next token, unless a second escape stands
      // before that one. The escape stays and the delimiter is dropped: with ',' and '\', a\,b
      // becomes a\b.
      glue = kvtext::IsIn(end, escapes) &&
             !(last.size() >= 2 && kvtext::IsIn(last[last.size() - 2], escapes));
    }
    if (glue)
      out.back().append(token);
    else
      out.emplace_back(std::basic_string<Ch>(token));
    // Trimming after each append means the glue test for the next token sees the element without
    // trailing blanks.
    out.back().Trim();
  }
}

template <typename Ch>
bool IsWideDigit(Ch c) {
  return std::iswdigit(static_cast<wint_t>(c)) != 0;
}

template <typename Ch>
Ch DigitChar(unsigned d, bool upper) {
  return static_cast<Ch>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
}

// The caller must supply enough room, as no size is passed: 65 units for radix 2, 21 for radix 10
// and 17 for radix 16, terminator included. Any other radix leaves the buffer untouched.
template <typename Ch>
void FormatRadix(Ch* buffer, uint64_t value, uint8_t radix) {
  if (buffer == nullptr || (radix != 2 && radix != 10 && radix != 16)) return;
  Ch digits[65];
  size_t n = 0;
  // The do-while runs once even for zero, so 0 is written as "0".
  do {
    digits[n++] = DigitChar<Ch>(static_cast<unsigned>(value % radix), false);
    value /= radix;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = 0;
}

template <typename Ch>
int FormatHex(Ch* buffer, size_t size, uint64_t value, uint32_t options, uint8_t widthIn,
              uint8_t precision) {
  using KSU = KvStringUtilities;
  if (buffer == nullptr || size == 0) return 0;
  // 18 is the longest number this can write, 16 digits and a two-unit prefix. The cap also keeps
  // `text` and `full` within their arrays.
  const size_t width = std::min<size_t>(widthIn, 18);
  const bool upper = (options & KSU::HEX_UPPERCASE) != 0;
  const bool prefix = (options & KSU::HEX_PREFIX) != 0 && value != 0;
  size_t minDigits = 1;
  // Precision wins over left justification, which wins over leading zeros. Precision 0 with value
  // 0 produces no digits at all.
  if (options & KSU::HEX_USE_PRECISION) {
    minDigits = std::min<size_t>(precision, 16);
  } else if (options & KSU::HEX_LEFT_JUSTIFY) {
    minDigits = 1;
  } else if (options & KSU::HEX_LEADING_ZEROS) {
    // The zero-filled width includes the prefix, so 0x1f at width 8 gets six digits, "0x00001f".
    // Zero is written without a prefix and its digits fill the whole width.
    if (value != 0 && (options & KSU::HEX_PREFIX))
      minDigits = width < 2 ? 0 : width - 2;
    else
      minDigits = width == 0 ? 1 : width;
  }
  Ch digits[16];
  size_t n = 0;
  // Zero yields no digits in this loop; whatever is shown for it comes from the `minDigits` fill
  // below.
  for (uint64_t v = value; v != 0; v >>= 4) digits[n++] = DigitChar<Ch>(v & 15, upper);
  Ch text[40];
  size_t length = 0;
  if (prefix) {
    text[length++] = '0';
    text[length++] = upper ? 'X' : 'x';
  }
  for (size_t i = n; i < minDigits; ++i) text[length++] = '0';
  for (size_t i = 0; i < n; ++i) text[length++] = digits[n - 1 - i];
  const size_t pad = width > length ? width - length : 0;
  Ch full[60];
  size_t total = 0;
  if (!(options & KSU::HEX_LEFT_JUSTIFY)) {
    for (size_t i = 0; i < pad; ++i) full[total++] = ' ';
  }
  for (size_t i = 0; i < length; ++i) full[total++] = text[i];
  if (options & KSU::HEX_LEFT_JUSTIFY) {
    for (size_t i = 0; i < pad; ++i) full[total++] = ' ';
  }
  const size_t copied = std::min(total, size - 1);
  for (size_t i = 0; i < copied; ++i) buffer[i] = full[i];
  buffer[copied] = 0;
  // The untruncated length is returned, as snprintf does, so a result of `size` or more means the
  // output was cut.
  return static_cast<int>(total);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SetStatus(KovraneStatus* status, KovraneStatus value) {
  if (status != nullptr) *status = value;
}

// The ASCII prefix of UTF-16 text, which is all a C number parser can read of it.
std::string AsciiPrefix(const WChar* text) {
  std::string narrow;
  for (; text != nullptr && *text != 0 && *text < 0x80; ++text)
    narrow.push_back(static_cast<char>(*text));
  return narrow;
}

// Each narrow character comes from exactly one wide unit, so the parser's offset carries over
// unchanged: for "42 km" strtol stops at 2 and *end becomes text + 2.
template <typename T, typename Parse>
T ParseWide(const WChar* text, WChar** end, Parse parse) {
  const std::string narrow = AsciiPrefix(text);
  char* narrowEnd = nullptr;
  const T value = parse(narrow.c_str(), &narrowEnd);
  if (end != nullptr) {
    // A parser that read nothing may leave its end unset.
    *end = const_cast<WChar*>(text) + (narrowEnd != nullptr ? narrowEnd - narrow.c_str() : 0);
  }
  return value;
}

// The integer parsers' radix check, as the C run-time makes it: 0 or 2 to 36; any other raises
// the invalid-parameter report, sets errno to EINVAL and leaves *end at the start of the text.
bool RadixAccepted(const WChar* text, WChar** end, int radix) {
  if (radix == 0 || (radix >= 2 && radix <= 36)) return true;
  if (end != nullptr) *end = const_cast<WChar*>(text);
  errno = EINVAL;
  KOVRANE_INVALID_PARAMETER(radix);
  return false;
}

}  // namespace

void KvStringUtilities::ParseArguments(std::vector<Utf8String>& out, const char* text,
                                       const char* extraDelimiters) {
  // The temporary delimiter string lives until the end of this full expression, so its c_str()
  // stays valid throughout the call.
  SplitArguments(out, text, ArgumentDelimiters(extraDelimiters).c_str());
}

void KvStringUtilities::ParseArguments(std::vector<WString>& out, const WChar* text,
                                       const WChar* extraDelimiters) {
  SplitArguments(out, text, ArgumentDelimiters(extraDelimiters).c_str());
}

// The variadic arguments must be WString pointers, one for each argument that may be stored.
// Targets beyond the parsed arguments keep their old values.
uint32_t KvStringUtilities::ParseArguments(const WChar* text, uint32_t maxCount, ...) {
  std::vector<WString> args;
  ParseArguments(args, text, nullptr);
  va_list ap;
  va_start(ap, maxCount);
  uint32_t i = 0;
  for (; i < maxCount && i < args.size(); ++i) {
    // The pointer is read even when it turns out null, so that a null skips one argument and still
    // counts in the result.
    WString* target = va_arg(ap, WString*);
    if (target != nullptr) *target = args[i];
  }
  va_end(ap);
  return i;
}

// Unlike ParseArguments, blanks end an argument only if `delimiters` contains them: "a b,c" with
// "," gives "a b" and "c".
void KvStringUtilities::ParseDelimitedString(std::vector<WString>& out, const WChar* text,
                                             const WChar* delimiters) {
  SplitArguments(out, text, delimiters != nullptr ? delimiters : u" \t");
}

void KvStringUtilities::Split(const char* text, const char* delimiters, const char* escapes,
                              std::vector<Utf8String>& out) {
  SplitTokens(text, delimiters, escapes, out);
}

void KvStringUtilities::Split(const WChar* text, const WChar* delimiters, const WChar* escapes,
                              std::vector<WString>& out) {
  SplitTokens(text, delimiters, escapes, out);
}

Utf8String KvStringUtilities::Join(const std::vector<const char*>& parts, const char* separator) {
  Utf8String joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator is written even beside a null part, so "a", null and "b" joined with "," give
    // "a,,b".
    if (i > 0 && separator != nullptr) joined += separator;
    if (parts[i] != nullptr) joined += parts[i];
  }
  return joined;
}

Utf8String KvStringUtilities::Join(const std::vector<Utf8String>& parts, const char* separator) {
  Utf8String joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && separator != nullptr) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Natural order: text compares without case and digit runs compare by value, so "a2" sorts before
// "a10". Zero does not mean identical text, since "a07" and "a7" also compare equal.
int KvStringUtilities::LexicographicCompare(const WChar* a, const WChar* b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  int tieBreak = 0;
  bool tieRecorded = false;
  while (*a != 0 && *b != 0) {
    if (!IsWideDigit(*a) || !IsWideDigit(*b)) {
      const int x = kvcase::LowerUnit(*a), y = kvcase::LowerUnit(*b);
      if (x != y) return x - y;
      ++a;
      ++b;
      continue;
    }
    const WChar* endA = a;
    while (IsWideDigit(*endA)) ++endA;
    const WChar* endB = b;
    while (IsWideDigit(*endB)) ++endB;
    const WChar* sigA = a;
    while (sigA < endA && *sigA == '0') ++sigA;
    const WChar* sigB = b;
    while (sigB < endB && *sigB == '0') ++sigB;
    const bool zerosA = sigA == endA, zerosB = sigB == endB;
    // A run made only of zeros has no significant digits, so it must be ordered here, before any
    // other value.
    if (zerosA != zerosB) return zerosA ? -1 : 1;
    if (zerosA) {
      // Only the first pair of all-zero runs is remembered, and it decides nothing until the rest
      // proves equal. "a0" thus sorts before "a00", but "a0c" after "a00b".
      if (!tieRecorded) {
        tieBreak = static_cast<int>((endA - a) - (endB - b));
        tieRecorded = true;
      }
    } else {
      const auto lengthA = endA - sigA, lengthB = endB - sigB;
      // With leading zeros skipped, more digits means a larger number. Comparing lengths and then
      // digits also handles runs too long for an integer type.
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      for (; sigA < endA; ++sigA, ++sigB) {
        if (*sigA != *sigB) return static_cast<int>(*sigA) - static_cast<int>(*sigB);
      }
    }
    a = endA;
    b = endB;
  }
  if (*a == 0 && *b == 0) return tieBreak;
  // One side has ended here and contributes 0, so the string that is a prefix of the other sorts
  // first.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

void KvStringUtilities::FormatUInt64(char* buffer, uint64_t value, uint8_t radix) {
  FormatRadix(buffer, value, radix);
}

void KvStringUtilities::FormatUInt64(WChar* buffer, uint64_t value, uint8_t radix) {
  FormatRadix(buffer, value, radix);
}

// Writes hexadecimal under the HEX_ options, unlike the overloads that take a radix, and never
// writes past `size`.
int KvStringUtilities::FormatUInt64(char* buffer, size_t size, uint64_t value, uint32_t options,
                                    uint8_t width, uint8_t precision) {
  return FormatHex(buffer, size, value, options, width, precision);
}

int KvStringUtilities::FormatUInt64(WChar* buffer, size_t size, uint64_t value, uint32_t options,
                                    uint8_t width, uint8_t precision) {
  return FormatHex(buffer, size, value, options, width, precision);
}

KovraneStatus KvStringUtilities::Itow(WChar* buffer, int value, size_t size, int radix) {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(buffer);
    return KovraneStatus::ERROR;
  }
  // Cleared before the remaining checks, so a bad radix or a short buffer leaves an empty string
  // behind.
  buffer[0] = 0;
  if (radix < 2 || radix > 36) {
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(radix);
    return KovraneStatus::ERROR;
  }
  // Only radix 10 shows a sign. Other radices print the two's complement bits, so -1 in radix 16
  // is "ffffffff".
  const bool negative = radix == 10 && value < 0;
  // Negating as unsigned avoids overflow for INT_MIN, whose magnitude 2147483648 does not fit in
  // an int.
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  WChar digits[40];
  size_t n = 0;
  do {
    digits[n++] = DigitChar<WChar>(magnitude % static_cast<uint32_t>(radix), false);
    magnitude /= static_cast<uint32_t>(radix);
  } while (magnitude != 0);
  const size_t length = n + (negative ? 1 : 0);
  // Checked before any digit is stored, so no partial number appears. -12 in radix 10 needs a size
  // of 4, counting sign and terminator.
  if (length + 1 > size) {
    errno = ERANGE;
    KOVRANE_INVALID_PARAMETER(size);
    return KovraneStatus::ERROR;
  }
  size_t k = 0;
  if (negative) buffer[k++] = '-';
  while (n > 0) buffer[k++] = digits[--n];
  buffer[k] = 0;
  return KovraneStatus::SUCCESS;
}

uint64_t KvStringUtilities::ParseUInt64(const char* text, KovraneStatus* status) {
  // ERROR is set up front so that each early return reports failure. Since those return 0 too,
  // only the status tells them from a parsed zero.
  SetStatus(status, KovraneStatus::ERROR);
  if (text == nullptr || *text == '\0') return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseHex(text, status);
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const auto digit = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 gives
    // exactly 2^64 - 1 and passes, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;  // above 2^64 - 1
    value = value * 10 + digit;
  }
  SetStatus(status, KovraneStatus::SUCCESS);
  return value;
}

uint64_t KvStringUtilities::ParseHex(const char* text, KovraneStatus* status) {
  SetStatus(status, KovraneStatus::ERROR);
  if (text == nullptr) return 0;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // A bare "0x" has no digits and is an error.
  if (*p == '\0') return 0;
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    const int digit = HexDigit(*p);
    if (digit < 0) return 0;
    // If the top four bits are in use, the next shift would lose them. Leading zeros do not count
    // toward the 16 digits that fit.
    if (value >> 60 != 0) return 0;  // above 2^64 - 1
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  SetStatus(status, KovraneStatus::SUCCESS);
  return value;
}

// More lenient than ParseHex: strtoull skips leading blanks, takes an optional 0x and ignores what
// follows the digits. Null means that nothing was read, or that the value was zero.
void* KvStringUtilities::Utf8ToPointer(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 16);
  if (end == text) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

void* KvStringUtilities::WCharToPointer(const WChar* text) {
  if (text == nullptr || *text == 0) return nullptr;
  return Utf8ToPointer(AsciiPrefix(text).c_str());
}

// strtod follows the C locale, so the accepted decimal point depends on it.
double KvStringUtilities::Wcstod(const WChar* text, WChar** end) {
  return ParseWide<double>(text, end, [](const char* s, char** e) { return std::strtod(s, e); });
}

long KvStringUtilities::Wcstol(const WChar* text, WChar** end, int radix) {
  // The radix must be checked first, so that strtol only ever sees one it accepts; `end` is
  // already set when the check fails.
  if (!RadixAccepted(text, end, radix)) return 0;
  return ParseWide<long>(text, end,
                         [radix](const char* s, char** e) { return std::strtol(s, e, radix); });
}

unsigned long KvStringUtilities::Wcstoul(const WChar* text, WChar** end, int radix) {
  if (!RadixAccepted(text, end, radix)) return 0;
  return ParseWide<unsigned long>(
      text, end, [radix](const char* s, char** e) { return std::strtoul(s, e, radix); });
}

double KvStringUtilities::Wtof(const WChar* text) { return Wcstod(text, nullptr); }

int KvStringUtilities::Wtoi(const WChar* text) {
  const long value = Wcstol(text, nullptr, 10);
  // Where long is wider than int, strtol does not clamp to int's range, so it is done here.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

Utf8String KvStringUtilities::UriEncode(const char* text) {
  Utf8String encoded;
  if (text == nullptr) return encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned is needed for the shift: a negative char would give a negative index into kHex.
    const auto c = static_cast<unsigned char>(*p);
    // Only ASCII letters and digits pass through. A space becomes %20, and each byte of a
    // multi-byte character gets its own escape.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return encoded;
}

Utf8String KvStringUtilities::UriDecode(const char* text) {
  if (text == nullptr) return Utf8String();
  return UriDecode(text, text + std::strlen(text));
}

Utf8String KvStringUtilities::UriDecode(const char* begin, const char* end) {
  Utf8String decoded;
  if (begin == nullptr || end == nullptr || end < begin) return decoded;
  // Decoding never lengthens the text, so the input length is enough.
  decoded.reserve(static_cast<size_t>(end - begin));
  for (const char* p = begin; p < end; ++p) {
    // A plus sign is read as a space. UriEncode writes a real plus as %2B, so its output still
    // decodes to the original.
    if (*p == '+') {
      decoded.push_back(' ');
    } else if (*p == '%' && end - p > 2 && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
      decoded.push_back(static_cast<char>((HexDigit(p[1]) << 4) | HexDigit(p[2])));
      // Skips the two hex digits; the loop's own increment steps past the percent sign.
      p += 2;
    } else {
      decoded.push_back(*p);  // a malformed escape stays as it is
    }
  }
  return decoded;
}

bool KvInt64Id::IsWellFormedString(const Utf8String& text) {
  const size_t n = text.size();
  if (text == "0") return true;
  // Apart from "0", the form is "0x" and 1 to 16 lowercase digits with no leading zero, so "0x0"
  // and "0x0a" are refused and a value has one accepted spelling.
  if (n < 3 || n > 18 || text[0] != '0' || text[1] != 'x' || text[2] == '0') return false;
  for (size_t i = 2; i < n; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Refuses values whose low 40 bits, ten hex digits, are all zero, such as 0x10000000000. Shorter
  // texts cannot end in ten zeros, because their first digit is not zero.
  if (n >= 13 && text.compare(n - 10, 10, "0000000000") == 0) return false;
  return true;
}
