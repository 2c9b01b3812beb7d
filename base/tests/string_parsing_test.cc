/*
 * Pins the results of the KvStringUtilities functions that split, join, compare, format and parse
 * text, along with URI escaping and the textual form of KvInt64Id. Tables carry the inputs with
 * their expected values, statuses or lengths, and many rows run through both the narrow and the
 * wide overload by widening the narrow text. Functions that fill a vector append to it, so tests
 * either start from a known content or clear it between calls. Tests that provoke invalid
 * parameters install a handler first and reset it to nullptr at the end, because the handler
 * outlives a single call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/crt.h>

namespace {

using KSU = KvStringUtilities;
using Args = std::vector<Utf8String>;
using WArgs = std::vector<WString>;

// Lets one narrow table supply the expected result of the wide overload too, so both are held to
// the same rules.
WArgs Widen(const Args& args) {
  WArgs out;
  for (const auto& a : args) out.emplace_back(a.c_str(), true);
  return out;
}

// Backslashes matter only in front of a quote: there each pair gives one backslash, and an odd one
// left over makes the quote literal. So \\"a b" c opens a quoted part after one backslash and
// yields \a b and c, while c\\d keeps both. A doubled quote inside quotes gives a literal quote
// and closes the quoted part, which is why "a""b c" still splits at the space. Runs of white space
// collapse, but two extra delimiters in a row, as in x,,y, enclose an empty argument.
TEST(ParseArgumentsTest, WindowsRules) {
  struct Case {
    const char* text;
    const char* extra;
    Args args;
  };
  const Case cases[] = {
      {R"(a "b c" d)", nullptr, {"a", "b c", "d"}},
      {R"(\"x)", nullptr, {R"("x)"}},
      {R"(\\"a b" c)", nullptr, {R"(\a b)", "c"}},
      {R"(\\\"x)", nullptr, {R"(\"x)"}},
      {R"(a\b c\\d)", nullptr, {R"(a\b)", R"(c\\d)"}},
      {R"("a""b c")", nullptr, {R"(a"b)", "c"}},
      {"x,,y", ",", {"x", "", "y"}},
      {"  \t a\t\tb  ", nullptr, {"a", "b"}},
      {R"("a,b",c)", ",", {"a,b", "c"}},
      {R"("")", nullptr, {""}},
      {R"(x\)", nullptr, {R"(x\)"}},
      {"", nullptr, {}},
      {nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    // The element already present must survive, which shows that parsing appends instead of
    // clearing the vector.
    Args out{"kept"};
    KSU::ParseArguments(out, c.text, c.extra);
    Args expected{"kept"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(out, expected) << (c.text ? c.text : "(null)");
    WArgs wout;
    KSU::ParseArguments(wout, c.text ? WString(c.text, true).c_str() : nullptr,
                        c.extra ? WString(c.extra, true).c_str() : nullptr);
    EXPECT_EQ(wout, Widen(c.args));
  }
}

TEST(ParseArgumentsTest, DelimitedAndCounted) {
  WArgs out;
  // An explicit delimiter replaces white space, so "a b" stays whole; with a null one, as below,
  // white space separates again.
  KSU::ParseDelimitedString(out, u"a b;c", u";");
  EXPECT_EQ(out, (WArgs{u"a b", u"c"}));
  out.clear();
  KSU::ParseDelimitedString(out, u"a b", nullptr);
  EXPECT_EQ(out, (WArgs{u"a", u"b"}));
  WString first, third;
  // The count says how many output pointers follow. A null pointer skips its argument but still
  // counts it, and "four" lies beyond the count and is ignored.
  EXPECT_EQ(KSU::ParseArguments(u"one two three four", 3, &first, nullptr, &third), 3u);
  EXPECT_EQ(first, u"one");
  EXPECT_EQ(third, u"three");
  WString only;
  // The result is the number of arguments found, 1 here, not the number of outputs offered.
  EXPECT_EQ(KSU::ParseArguments(u"solo", 2, &only, nullptr), 1u);
  EXPECT_EQ(only, u"solo");
}

// Parts are trimmed and empty ones dropped, so ",,a,,b," gives just a and b. An escape before a
// delimiter keeps the text together, but the delimiter goes and the escape stays: a\,b becomes
// a\b. An escaped escape protects nothing after it, so a\\,b splits at the comma. An empty escape
// set works like a null one.
TEST(SplitTest, TokensTrimAndEscapes) {
  struct Case {
    const char *text, *delimiters, *escapes;
    Args parts;
  };
  const Case cases[] = {
      {"a, b ,c", ",", nullptr, {"a", "b", "c"}},
      {",,a,,b,", ",", nullptr, {"a", "b"}},
      {R"(a\,b,c)", ",", R"(\)", {R"(a\b)", "c"}},
      {R"(a\\,b)", ",", R"(\)", {R"(a\\)", "b"}},
      {R"(a\,b,c)", ",", "", {R"(a\)", "b", "c"}},
      {"a;b c", "; ", nullptr, {"a", "b", "c"}},
      {"", ",", nullptr, {}},
  };
  for (const auto& c : cases) {
    Args out;
    KSU::Split(c.text, c.delimiters, c.escapes, out);
    EXPECT_EQ(out, c.parts) << c.text;
    WArgs wout;
    KSU::Split(WString(c.text, true).c_str(), WString(c.delimiters, true).c_str(),
               c.escapes ? WString(c.escapes, true).c_str() : nullptr, wout);
    EXPECT_EQ(wout, Widen(c.parts)) << c.text;
  }
  // Appends, and never glues onto what the vector held before the call.
  Args out{R"(old\)"};
  // The old element ends in the escape character, so code that looked at the last element to
  // decide on joining would wrongly attach "x" to it.
  KSU::Split("x,y", ",", R"(\)", out);
  EXPECT_EQ(out, (Args{R"(old\)", "x", "y"}));
}

TEST(JoinTest, Separators) {
  EXPECT_EQ(KSU::Join(std::vector<Utf8String>{}, ","), "");
  EXPECT_EQ(KSU::Join(std::vector<Utf8String>{"a"}, ","), "a");
  EXPECT_EQ(KSU::Join(std::vector<Utf8String>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(KSU::Join(std::vector<Utf8String>{"a", "b"}, nullptr), "ab");
  EXPECT_EQ(KSU::Join(std::vector<const char*>{"x", "y"}, "/"), "x/y");
}

// Reduces a comparison result to -1, 0 or 1, so the table fixes only its sign and not its size.
int OrderSign(int x) { return (x > 0) - (x < 0); }

// Digit runs compare by numeric value, so file2 comes before file10 and a01 equals a1, and letter
// case is ignored. Zeros alone are the exception: a0 sorts before a00.
TEST(LexicographicCompareTest, NaturalOrder) {
  struct Case {
    const char16_t *a, *b;
    int order;
  };
  const Case cases[] = {
      {u"file2", u"file10", -1},
      {u"file10", u"file2", 1},
      {u"a01", u"a1", 0},
      {u"a0", u"a00", -1},
      {u"a00", u"a0", 1},
      {u"ABC", u"abc", 0},
      {u"abc", u"abcd", -1},
      {u"a0", u"a1", -1},
      {u"x9y", u"x10y", -1},
      {u"v1.10", u"v1.9", 1},
      {u"", u"", 0},
      {u"a123b", u"a124a", -1},
  };
  for (const auto& c : cases) {
    // The message shows the length and first unit of the left text. For an empty text that unit is
    // the terminator, which can still be read.
    EXPECT_EQ(OrderSign(KSU::LexicographicCompare(c.a, c.b)), c.order)
        << WString(c.a).size() << ":" << Utf8String(std::string(c.a, c.a + 1));
  }
}

TEST(FormatUInt64Test, Radixes) {
  // Base 2 is the longest case: 64 digits and the terminator need 65 units.
  char buffer[65] = "untouched";
  KSU::FormatUInt64(buffer, 255, 16);
  EXPECT_STREQ(buffer, "ff");
  KSU::FormatUInt64(buffer, 5, 2);
  EXPECT_STREQ(buffer, "101");
  KSU::FormatUInt64(buffer, UINT64_MAX, 10);
  EXPECT_STREQ(buffer, "18446744073709551615");
  KSU::FormatUInt64(buffer, 0, 10);
  EXPECT_STREQ(buffer, "0");
  // The expected "0" is what the previous call left in the buffer, so these two calls must stay in
  // this order.
  KSU::FormatUInt64(buffer, 9, 8);
  EXPECT_STREQ(buffer, "0");  // radix 8 writes nothing
  WChar wide[65];
  KSU::FormatUInt64(wide, UINT64_MAX, 2);
  EXPECT_EQ(WString(wide), WString(64, u'1'));
}

// The width counts the prefix: 0x00ff is two prefix characters and four digits for a width of 6.
// Zero gets no prefix, and with precision 0 it prints nothing. Left justification wins over
// leading zeros. Oversized requests are capped, precision 40 at 16 digits and width 30 at 18
// characters.
TEST(FormatUInt64Test, HexOptions) {
  using K = KvStringUtilities;
  struct Case {
    uint64_t value;
    uint32_t options;
    uint8_t width, precision;
    const char* text;
  };
  const Case cases[] = {
      {255, K::HEX_PREFIX | K::HEX_UPPERCASE, 0, 0, "0XFF"},
      {0, K::HEX_PREFIX, 0, 0, "0"},
      {255, K::HEX_LEADING_ZEROS, 6, 0, "0000ff"},
      {255, K::HEX_PREFIX | K::HEX_LEADING_ZEROS, 6, 0, "0x00ff"},
      {0, K::HEX_USE_PRECISION, 0, 0, ""},
      {1, K::HEX_USE_PRECISION, 0, 4, "0001"},
      {1, K::HEX_USE_PRECISION, 0, 40, "0000000000000001"},
      {255, 0, 6, 0, "    ff"},
      {255, K::HEX_LEFT_JUSTIFY, 6, 0, "ff    "},
      {255, K::HEX_LEFT_JUSTIFY | K::HEX_LEADING_ZEROS, 6, 0, "ff    "},
      {255, 0, 30, 0, "                ff"},  // width 18
      {0, 0, 0, 0, "0"},
      {UINT64_MAX, K::HEX_PREFIX, 0, 0, "0xffffffffffffffff"},
  };
  for (const auto& c : cases) {
    char buffer[40];
    EXPECT_EQ(K::FormatUInt64(buffer, sizeof buffer, c.value, c.options, c.width, c.precision),
              static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buffer, c.text);
    WChar wide[40];
    K::FormatUInt64(wide, 40, c.value, c.options, c.width, c.precision);
    EXPECT_EQ(WString(wide), WString(c.text, true));
  }
  char small[4];
  // The result is the full length, 6, even though only three digits and the terminator fit; a
  // caller can detect truncation by comparing it with the buffer size.
  EXPECT_EQ(K::FormatUInt64(small, sizeof small, 0xabcdef, 0, 0, 0), 6);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(K::FormatUInt64(static_cast<char*>(nullptr), 10, 1, 0, 0, 0), 0);
}

TEST(NumbersTest, Itow) {
  // The handler does nothing, so the failing rows can be judged by their status and buffer alone.
  platform::SetInvalidParameterHandler([](const char*, const char*, const char*, unsigned) {});
  struct Case {
    int value;
    size_t size;
    int radix;
    KovraneStatus status;
    const char16_t* text;
  };
  const Case cases[] = {
      {-123, 5, 10, KovraneStatus::SUCCESS, u"-123"},
      {-123, 4, 10, KovraneStatus::ERROR, u""},
      {255, 3, 16, KovraneStatus::SUCCESS, u"ff"},
      {-1, 9, 16, KovraneStatus::SUCCESS, u"ffffffff"},
      {5, 4, 2, KovraneStatus::SUCCESS, u"101"},
      {5, 4, 1, KovraneStatus::ERROR, u""},
      {35, 4, 36, KovraneStatus::SUCCESS, u"z"},
  };
  for (const auto& c : cases) {
    WChar buffer[16] = u"junk";
    // The size includes the terminator: "-123" needs 5, and with 4 the call fails and leaves an
    // empty string in place of "junk". In radix 16 a negative value prints as its 32-bit pattern,
    // so -1 gives eight digits and needs 9.
    EXPECT_EQ(KSU::Itow(buffer, c.value, c.size, c.radix), c.status) << c.value;
    EXPECT_EQ(WString(buffer), c.text);
  }
  platform::SetInvalidParameterHandler(nullptr);
}

// The same text is read by both parsers. "12a" is no decimal number but is valid hex, while the 20
// digits of the largest decimal value are too many for 64 bits when read as hex. A failed parse
// returns 0, so only the status tells it from a real zero.
TEST(NumbersTest, ParseUInt64AndHex) {
  struct Case {
    const char* text;
    uint64_t value;
    KovraneStatus status;
    uint64_t hexValue;
    KovraneStatus hexStatus;
  };
  const auto OK = KovraneStatus::SUCCESS, ERR = KovraneStatus::ERROR;
  const Case cases[] = {
      {"0x1F", 31, OK, 31, OK},
      {"12a", 0, ERR, 0x12a, OK},
      {"18446744073709551615", UINT64_MAX, OK, 0, ERR},
      {"18446744073709551616", 0, ERR, 0, ERR},  // 2^64 overflows
      {"99999999999999999999", 0, ERR, 0, ERR},
      {"0xffffffffffffffff", UINT64_MAX, OK, UINT64_MAX, OK},
      {"0x10000000000000000", 0, ERR, 0, ERR},
      {"0x", 0, ERR, 0, ERR},
      {"", 0, ERR, 0, ERR},
      {nullptr, 0, ERR, 0, ERR},
      {"-1", 0, ERR, 0, ERR},
      {" 1", 0, ERR, 0, ERR},
      {"007", 7, OK, 7, OK},
  };
  for (const auto& c : cases) {
    const char* name = c.text ? c.text : "(null)";
    KovraneStatus status = OK;
    EXPECT_EQ(KSU::ParseUInt64(c.text, &status), c.value) << name;
    EXPECT_EQ(status, c.status) << name;
    // Reset to OK, since the decimal parse may have left ERR behind and a failing hex parse must
    // set it again.
    status = OK;
    EXPECT_EQ(KSU::ParseHex(c.text, &status), c.hexValue) << name;
    EXPECT_EQ(status, c.hexStatus) << name;
  }
  EXPECT_EQ(KSU::ParseUInt64("5", nullptr), 5u);
}

TEST(NumbersTest, PointersAndWideParsers) {
  EXPECT_EQ(KSU::Utf8ToPointer("1f"), reinterpret_cast<void*>(0x1f));
  EXPECT_EQ(KSU::Utf8ToPointer("0x7ffe12"), reinterpret_cast<void*>(0x7ffe12));
  EXPECT_EQ(KSU::Utf8ToPointer(""), nullptr);
  EXPECT_EQ(KSU::Utf8ToPointer(nullptr), nullptr);
  EXPECT_EQ(KSU::Utf8ToPointer("zz"), nullptr);
  EXPECT_EQ(KSU::WCharToPointer(u"ABC"), reinterpret_cast<void*>(0xabc));
  WChar* end = nullptr;
  const WChar* text = u"  -12.5e1x";
  EXPECT_DOUBLE_EQ(KSU::Wcstod(text, &end), -125.0);
  // Two spaces and the seven characters of -12.5e1 are consumed, which leaves end on the x.
  EXPECT_EQ(end, text + 9);
  const WChar* number = u"ff\u00e9";
  EXPECT_EQ(KSU::Wcstol(number, &end, 16), 255);
  EXPECT_EQ(end, number + 2);
  EXPECT_EQ(KSU::Wcstoul(u"42", nullptr, 10), 42u);
  EXPECT_DOUBLE_EQ(KSU::Wtof(u"2.5"), 2.5);
  EXPECT_EQ(KSU::Wtoi(u"-17z"), -17);
  // A value too large for int is clamped to INT_MAX, not wrapped.
  EXPECT_EQ(KSU::Wtoi(u"99999999999"), INT_MAX);
  EXPECT_EQ(KSU::Wtoi(u"\u00e9"), 0);
}

// The radix is checked before anything is read: an invalid one reads nothing, raises the report
// and leaves *end at the start (never where the C library left it unset).
TEST(NumbersTest, WideIntegerParsersWithEachRadix) {
  // Static, so that the lambda below can count without a capture.
  static int reports = 0;
  platform::SetInvalidParameterHandler(
      [](const char*, const char*, const char*, unsigned) { ++reports; });
  struct Case {
    const char16_t* text;
    int radix;
    long value;
    size_t read;  // units before *end
    bool reported;
  };
  const Case cases[] = {
      {u"  42", -1, 0, 0, true},    {u"42", 1, 0, 0, true},     {u"42", 37, 0, 0, true},
      {u"42", INT_MIN, 0, 0, true}, {u"0x1f", 0, 31, 4, false}, {u"017", 0, 15, 3, false},
      {u"z", 36, 35, 1, false},     {u"12", 2, 1, 1, false},    {u"-7q", 10, -7, 2, false},
      {u"", 10, 0, 0, false},       {u"x", 16, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "radix " << c.radix);
    for (bool isUnsigned : {false, true}) {
      reports = 0;
      errno = 0;
      // A marker address that no text has, so the check on end fails if the parser leaves it
      // unwritten.
      WChar* end = reinterpret_cast<WChar*>(uintptr_t{1});
      // The unsigned parser wraps a minus sign, and the cast back to long restores -7, so one
      // expected value serves both parsers.
      const long value = isUnsigned ? static_cast<long>(KSU::Wcstoul(c.text, &end, c.radix))
                                    : KSU::Wcstol(c.text, &end, c.radix);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(end, c.text + c.read);
      // Must be checked before the calls without an end pointer below, which can raise the report
      // again.
      EXPECT_EQ(reports, c.reported ? 1 : 0);
      if (c.reported) {
        EXPECT_EQ(errno, EINVAL);
      }
      // No end asked for: the same value.
      EXPECT_EQ(isUnsigned ? static_cast<long>(KSU::Wcstoul(c.text, nullptr, c.radix))
                           : KSU::Wcstol(c.text, nullptr, c.radix),
                c.value);
    }
  }
  platform::SetInvalidParameterHandler(nullptr);
}

TEST(UriTest, EncodeAndDecode) {
  // A space is written as %20 and punctuation such as - and ~ is escaped too, with uppercase
  // digits. Decoding is more lenient: it also takes + for a space and lowercase digits.
  EXPECT_EQ(KSU::UriEncode("a b-c"), "a%20b%2Dc");
  EXPECT_EQ(KSU::UriEncode("-._~/\xc3\xa9"), "%2D%2E%5F%7E%2F%C3%A9");
  EXPECT_EQ(KSU::UriEncode(nullptr), "");
  struct Case {
    const char* text;
    const char* decoded;
  };
  const Case cases[] = {
      {"a+b%2dc", "a b-c"}, {"%41%4a%4A", "AJJ"}, {"%4", "%4"},           {"x%", "x%"},
      {"%zz", "%zz"},       {"%%41", "%A"},       {"%C3%A9", "\xc3\xa9"}, {"", ""},
  };
  // A malformed escape stays as it is and decoding resumes right after its percent sign, so %%41
  // gives %A.
  for (const auto& c : cases) EXPECT_EQ(KSU::UriDecode(c.text), c.decoded) << c.text;
  const char range[] = "ab%41cd";
  EXPECT_EQ(KSU::UriDecode(range, range + 4), "ab%4");  // the escape is cut by the range
  EXPECT_EQ(KSU::UriDecode(range, range + 5), "abA");
  EXPECT_EQ(KSU::UriDecode(nullptr), "");
}

// Zero must be written as plain "0"; other values need a lowercase 0x prefix, lowercase digits and
// no leading zero. Sixteen digits pass and seventeen fail. Length alone does not decide:
// 0x10000000000 is refused while 0x10000000001, equally long, is accepted.
TEST(KvInt64IdTest, WellFormedStrings) {
  struct Case {
    const char* text;
    bool wellFormed;
  };
  const Case cases[] = {
      {"0", true},
      {"0x1", true},
      {"0xabc", true},
      {"0x0", false},
      {"0x01", false},
      {"0xA", false},
      {"0X1", false},
      {"0x", false},
      {"", false},
      {"00", false},
      {"0x1g", false},
      {"0x10000000000", false},
      {"0x10000000001", true},
      {"0xffffffffffffffff", true},
      {"0x1ffffffffffffffff", false},
      {"0x1000000000", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KvInt64Id::IsWellFormedString(c.text), c.wellFormed) << c.text;
  }
}

}  // namespace
