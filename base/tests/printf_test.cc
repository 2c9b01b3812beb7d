/*
 * Compares the library's printf with the C library where the two should agree, and with literal
 * expected text where it follows Windows rules or its own. The 8-bit and wide forms are driven
 * through temporary strings, Sprintf, VSprintf, fixed buffers and KvFormatScratch, so similar
 * conversions are seen under several storage and truncation rules. A fixture installs a handler
 * that counts invalid-parameter reports: accepted formats must leave the count alone and rejected
 * ones must raise it. Tests that change the locale or the system code page put it back, since
 * later comparisons depend on both.
 */
#include <kovrane/base/printf.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/platform/codepage.h>
#include <kovrane/platform/crt.h>
#include "test_support/locale.h"

namespace {

// A global because the handler is a plain function pointer and has no object to count in.
int g_printfReports = 0;
void CountPrintfReport(const char*, const char*, const char*, unsigned) { ++g_printfReports; }

// Starts each test with a count of zero and removes the handler afterwards, so that reports raised
// by other tests are not counted here.
class PrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_printfReports = 0;
    platform::SetInvalidParameterHandler(&CountPrintfReport);
  }
  void TearDown() override { platform::SetInvalidParameterHandler(nullptr); }
};

// Gives the C library's text for a format. Anything past 1023 characters is cut, so callers must
// stay below that: the widest use, 1e300 at precision 17, gives 319 characters for "%.17f" and
// about 664 for its whole line.
std::string C(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Standard conversions agree with the C library's printf in the "C" locale.
TEST_F(PrintfTest, StandardConversionsMatchC) {
  struct Case {
    std::string ours, c;
  };
  // Both sides are formatted while the table is built, so the report count checked after the loop
  // covers every entry. Arguments wider than the length modifier are reduced first: 70000 under
  // "%hu" prints 4464, and 200 under "%hhd" prints -56. A negative "*" width means left alignment,
  // so -4 with 9 gives "9" and three spaces.
  const Case cases[] = {
      {Utf8PrintfString("%d", 5), "5"},
      {Utf8PrintfString("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42),
       C("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42)},
      {Utf8PrintfString("%d %d", INT_MIN, INT_MAX), C("%d %d", INT_MIN, INT_MAX)},
      {Utf8PrintfString("%.0d|%.3d|%8.3d|%-8.3x|%08.3d", 0, 7, -7, 255, 5),
       C("%.0d|%.3d|%8.3d|%-8.3x|%08.3d", 0, 7, -7, 255, 5)},
      {Utf8PrintfString("%x %X %#x %#X %#o %o %#o", 255u, 255u, 255u, 255u, 8u, 8u, 0u),
       C("%x %X %#x %#X %#o %o %#o", 255u, 255u, 255u, 255u, 8u, 8u, 0u)},
      {Utf8PrintfString("%u %hu %hhu %hd %hhd", UINT_MAX, 70000, 300, 40000, 200),
       C("%u %hu %hhu %hd %hhd", UINT_MAX, 70000, 300, 40000, 200)},
      {Utf8PrintfString("%lld %llu %ld %zu", LLONG_MIN, ULLONG_MAX, LONG_MAX, SIZE_MAX),
       C("%lld %llu %ld %zu", LLONG_MIN, ULLONG_MAX, LONG_MAX, SIZE_MAX)},
      {Utf8PrintfString("%*d|%-*d|%.*d|%*d", 6, 1, 6, 2, 3, 3, -4, 9),
       C("%*d|%-*d|%.*d|%*d", 6, 1, 6, 2, 3, 3, -4, 9)},
      {Utf8PrintfString("%f %.2f %10.3f %-10.1f| %+f %08.2f", 1.5, 3.14159, -2.5, 2.25, 0.0, -1.5),
       C("%f %.2f %10.3f %-10.1f| %+f %08.2f", 1.5, 3.14159, -2.5, 2.25, 0.0, -1.5)},
      {Utf8PrintfString("%e %.3E %.0e %#.0e %#.0f", 12345.678, 0.000123, 5.0, 5.0, 5.0),
       C("%e %.3E %.0e %#.0e %#.0f", 12345.678, 0.000123, 5.0, 5.0, 5.0)},
      {Utf8PrintfString("%g %g %g %g %g %G", 1.5, 100000.0, 1000000.0, 0.0001, 0.00001, 1e-10),
       C("%g %g %g %g %g %G", 1.5, 100000.0, 1000000.0, 0.0001, 0.00001, 1e-10)},
      {Utf8PrintfString("%.3g %.0g %#g %#.3g %g %g", 3.14159, 2.5, 1.0, 1.0, 0.0, 123456789.0),
       C("%.3g %.0g %#g %#.3g %g %g", 3.14159, 2.5, 1.0, 1.0, 0.0, 123456789.0)},
      {Utf8PrintfString("%.2a %.0a %#.0a", 1.0, 1.5, 1.0), C("%.2a %.0a %#.0a", 1.0, 1.5, 1.0)},
      {Utf8PrintfString("%f %F %e %5.1f %-6f|", INFINITY, -INFINITY, NAN, INFINITY, INFINITY),
       C("%f %F %e %5.1f %-6f|", INFINITY, -INFINITY, NAN, INFINITY, INFINITY)},
      {Utf8PrintfString("%.1f %f", 1e300, DBL_MAX), C("%.1f %f", 1e300, DBL_MAX)},
      {Utf8PrintfString("%Lf %Lg", 1.25L, 1e-5L), C("%Lf %Lg", 1.25L, 1e-5L)},
      {Utf8PrintfString("%s|%5s|%-5s|%.2s|%c|%3c|%%", "abc", "ab", "ab", "abc", 'x', 'y'),
       C("%s|%5s|%-5s|%.2s|%c|%3c|%%", "abc", "ab", "ab", "abc", 'x', 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.c);
  EXPECT_EQ(g_printfReports, 0);
}

// "%g" chooses between the fixed and the scientific form after rounding; values at the edges of
// that choice, at every precision up to past the one-call limit, agree with C.
TEST_F(PrintfTest, GeneralFormAgreesWithCAtEveryPrecision) {
  // The form depends on the exponent after rounding. With the default six digits, 999999.5 rounds
  // up to 1000000, whose exponent 6 is no longer below the precision, so the result is "1e+06" and
  // not a fixed number.
  const double values[] = {0.0,  -0.0, 9.9999995,    99999.95, 999999.5, 0.0001, 0.00009999995,
                           1e-5, 0.5,  2.5,          1.0 / 3,  100.0,    1e15,   1e16,
                           1e17, 1e21, -123456789.0, 5e-324,   DBL_MAX,  0.1};
  for (double v : values) {
    // A negative precision passed through "*" counts as not given, so -1 tests the default of 6.
    // Precision 0 is treated as 1 by "%g".
    for (int p : {-1, 0, 1, 2, 3, 5, 6, 7, 10, 15, 16, 17, 20, 40, 64, 65, 100}) {
      SCOPED_TRACE(testing::Message() << v << " precision " << p);
      EXPECT_EQ(Utf8PrintfString("%.*g|%+12.*G|%-*.*g|", p, v, p, v, 14, p, v),
                C("%.*g|%+12.*G|%-*.*g|", p, v, p, v, 14, p, v));
      EXPECT_EQ(Utf8PrintfString("%.*Lg", p, static_cast<long double>(v)),
                C("%.*Lg", p, static_cast<long double>(v)));
    }
  }
  EXPECT_EQ(g_printfReports, 0);
}

// "%.*f" and "%.*g" round to nearest with ties to even, however the digits are made: exact ties,
// their neighbours, and values of every size around the largest that fit 52 and 63 bits.
TEST_F(PrintfTest, FixedAndGeneralFormsRoundAsC) {
  // 0.125 and 0.375 are exact ties at two decimals and must go to the even digit, giving 0.12 and
  // 0.38. 2.675 only looks like a tie: the stored double lies slightly below, so it gives 2.67.
  std::vector<double> values = {0.5,
                                1.5,
                                2.5,
                                0.125,
                                0.375,
                                1.0005,
                                2.675,
                                1e-20,
                                4.5e15,
                                4503599627370495.5,
                                9007199254740993.0,
                                0.0,
                                5e-324,
                                1e300,
                                0x1p63,
                                std::nextafter(0x1p63, 0.0),
                                922337203685477.5,
                                0.00009999995,
                                0.000099999949};
  // The fixed seed makes the same values come up in every run, so a failure can be repeated.
  std::mt19937_64 random(62);
  for (int i = 0; i < 3000; ++i) {
    // Halves of odd and even units at every scale, and values of random sizes.
    const double tie = (static_cast<double>(random() % 2000000) + 0.5) / std::pow(10.0, i % 8);
    // With i % 8 equal to 0 the value is an exact tie at precision 0. Dividing by a power of ten
    // moves the tie to a later decimal, where it is mostly inexact in binary. The two neighbours
    // fall just to either side and must round apart.
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1e300));
    // 53 random bits scaled by a power of two from -80 to 9, which covers tiny fractions up to
    // integers just below 2^62.
    values.push_back(
        std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 90) - 80));
  }
  for (double v : values) {
    for (int p = 0; p <= 17; ++p) {
      const std::string ours = Utf8PrintfString("%.*f|%-+9.*f|%.*g", p, v, p, v, p, v);
      const std::string c = C("%.*f|%-+9.*f|%.*g", p, v, p, v, p, v);
      // Compared by hand so that the first mismatch ends the test; with over 200,000 combinations
      // one broken rule could otherwise flood the log. The hexfloat output names the exact double.
      if (ours != c) {
        ADD_FAILURE() << std::hexfloat << v << " precision " << p << ": " << ours << " != " << c;
        return;
      }
    }
  }
}

TEST_F(PrintfTest, WindowsConventions) {
  struct Case {
    std::string ours, expected;
  };
  // Width and precision of converted wide text count UTF-8 bytes, and a character that does not
  // fit whole is left out. "%.3ls" of a, U+00E9, U+20AC keeps 1 + 2 bytes and stops, and "%5ls" of
  // U+00E9 adds three spaces to its two bytes. Lone surrogates become U+FFFD. Pointers print as 16
  // upper-case digits without a prefix.
  const Case cases[] = {
      {Utf8PrintfString("%I64d %I64u %I32d %Iu", INT64_MIN, UINT64_MAX, -1, SIZE_MAX),
       "-9223372036854775808 18446744073709551615 -1 18446744073709551615"},
      {Utf8PrintfString("%I32u", 0xFFFFFFFFu), "4294967295"},
      {Utf8PrintfString("%p", reinterpret_cast<void*>(0x1234abcd)), "000000001234ABCD"},
      {Utf8PrintfString("%s %hs", nullptr, nullptr), "(null) (null)"},
      {Utf8PrintfString("%ls|%S|%ws", u"caf\u00e9", u"\u20ac", u"x"), "caf\xc3\xa9|\xe2\x82\xac|x"},
      {Utf8PrintfString("%ls", u"\U0001F600"), "\xf0\x9f\x98\x80"},
      {Utf8PrintfString("%ls", u"a\xd800z"), "a\xef\xbf\xbdz"},
      {Utf8PrintfString("%.3ls|%5ls|%-4ls|", u"a\u00e9\u20ac", u"\u00e9", u"\u00e9"),
       "a\xc3\xa9|   \xc3\xa9|\xc3\xa9  |"},
      {Utf8PrintfString("%.2ls|%.4ls|%6ls|%.3ls", u"abcdef", u"ab\u00e9cd", u"ab\u00e9",
                        u"ab\u20ac"),
       "ab|ab\xc3\xa9|  ab\xc3\xa9|ab"},
      {Utf8PrintfString("%ls", std::u16string(600, u'w').c_str()), std::string(600, 'w')},
      {Utf8PrintfString("%lc%C%c", u'\u00e9', u'x', 'y'), "\xc3\xa9xy"},
      {Utf8PrintfString("%ls", nullptr), "(null)"},
      {Utf8PrintfString("%2$s %1$d %2$s", 7, "x"), "x 7 x"},
      {Utf8PrintfString("%1$*2$d|%1$-*2$d|%3$.*2$f", 5, 4, 1.0), "   5|5   |1.0000"},
      {Utf8PrintfString("%1$s", "only"), "only"},
      // A double shows every digit of its significand.
      {Utf8PrintfString("%a %A %a", 1.5, 1.0, 0.1),
       "0x1.8000000000000p+0 0X1.0000000000000P+0 0x1.999999999999ap-4"},
      {Utf8PrintfString("%a %a", 0.0, -4.9e-324), "0x0.0000000000000p+0 -0x0.0000000000001p-1022"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected);
  EXPECT_EQ(g_printfReports, 0);
}

TEST_F(PrintfTest, RejectedFormatsRaiseReportAndGiveNothing) {
  int n = 0;
  struct Case {
    Utf8String ours;
    const char* name;
  };
  // The leading "x" in several formats shows that text produced before the bad conversion is
  // dropped as well. Building the table raises one report per entry.
  const Case cases[] = {
      {Utf8PrintfString("x%n", &n), "%n"},
      {Utf8PrintfString("x%y", 1), "unknown conversion"},
      {Utf8PrintfString("x%"), "format ends in a conversion"},
      {Utf8PrintfString("%5"), "width without conversion"},
      {Utf8PrintfString("%1$d %d", 1, 2), "positional mixed with sequential"},
      {Utf8PrintfString("%2$d", 1, 2), "position 1 never named"},
      {Utf8PrintfString("%1$d %1$s", 1), "one position, two types"},
      {Utf8PrintfString("%101$d", 1), "position beyond 100"},
      {Utf8PrintfString("%Z", 1), "counted-string conversion not supported"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.ours.empty()) << c.name;
  // Must be checked before the Sprintf calls below, which raise further reports.
  EXPECT_EQ(g_printfReports, static_cast<int>(std::size(cases)));
  EXPECT_EQ(n, 0);
  // A rejected format empties the string that was there instead of keeping the old text.
  Utf8String s("old");
  EXPECT_EQ(s.Sprintf("%n", &n), KovraneStatus::ERROR);
  EXPECT_TRUE(s.empty());
  WString w(u"old");
  EXPECT_EQ(w.Sprintf(u"%q"), KovraneStatus::ERROR);
  EXPECT_TRUE(w.empty());
}

TEST_F(PrintfTest, LongResultsGoThroughTheHeap) {
  Utf8PrintfString longText("%600d", 1);
  EXPECT_EQ(longText.size(), 600u);
  EXPECT_EQ(longText.back(), '1');
  Utf8PrintfString edge("%510d", 1);  // 510 + terminator: the inline bytes exactly
  EXPECT_EQ(edge.size(), 510u);
  Utf8PrintfString over("%511d", 1);
  EXPECT_EQ(over.size(), 511u);
  // Wide units take two bytes each, so 300 of them and the terminator need 602 bytes and pass the
  // inline limit much earlier than 8-bit text does.
  WPrintfString wide(u"%300d", 2);
  EXPECT_EQ(wide.size(), 300u);
  EXPECT_EQ(wide.back(), u'2');
  std::string big(5000, 'z');
  EXPECT_EQ(Utf8PrintfString("<%s>", big.c_str()), "<" + big + ">");
}

TEST_F(PrintfTest, SprintfAndZeroCharacter) {
  Utf8String s;
  EXPECT_EQ(s.Sprintf("a%cb", 0), KovraneStatus::SUCCESS);
  EXPECT_EQ(s, "a");
  // VSprintf needs a va_list, which only a variadic function can make.
  auto vs = [](Utf8String& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KovraneStatus status = out.VSprintf(format, args);
    va_end(args);
    return status;
  };
  // The two entry points judge a formatted zero character differently: Sprintf succeeds and
  // VSprintf gives ERROR. Both leave the text in front of the zero.
  EXPECT_EQ(vs(s, "a%cb", 0), KovraneStatus::ERROR);
  EXPECT_EQ(s, "a");
  EXPECT_EQ(vs(s, "%s-%d", "x", 3), KovraneStatus::SUCCESS);
  EXPECT_EQ(s, "x-3");
  WString w;
  EXPECT_EQ(w.Sprintf(u"a%cb", 0), KovraneStatus::SUCCESS);
  EXPECT_EQ(w, u"a");
  // The zero of the other width ends the text too, even in front of a long rest.
  const std::string rest(600, 'r');
  EXPECT_EQ(s.Sprintf("a%lcb%s", 0, rest.c_str()), KovraneStatus::SUCCESS);
  EXPECT_EQ(s, "a");
  EXPECT_EQ(w.Sprintf(u"a%hcb", 0), KovraneStatus::SUCCESS);
  EXPECT_EQ(w, u"a");
}

TEST_F(PrintfTest, Snprintf) {
  struct Case {
    const char* text;
    size_t size;
    int result;
    const char* written;
  };
  // The result is the length when text and terminator fit, and otherwise -1, not the needed length
  // that C's snprintf returns. "abc" into 3 keeps "ab" and gives -1. Size 0 leaves the buffer
  // untouched, hence the "?", yet empty text still gives 0 there.
  const Case cases[] = {
      {"abcdef", 4, -1, "abc"}, {"abc", 4, 3, "abc"}, {"abc", 3, -1, "ab"},
      {"abc", 0, -1, "?"},      {"", 0, 0, "?"},      {"", 1, 0, ""},
  };
  for (const auto& c : cases) {
    char buffer[8] = "?";
    EXPECT_EQ(KvStringUtilities::Snprintf(buffer, c.size, "%s", c.text), c.result) << c.text;
    EXPECT_STREQ(buffer, c.written) << c.text << " into " << c.size;
    WChar wbuffer[8] = u"?";
    EXPECT_EQ(KvStringUtilities::Snwprintf(wbuffer, c.size, u"%hs", c.text), c.result);
    EXPECT_EQ(WString(wbuffer), WString(c.written, true));
  }
  char buffer[8] = "?";
  // A rejected format also gives -1 but empties the buffer, while a zero character ends the text
  // and the result counts what stands before it.
  EXPECT_EQ(KvStringUtilities::Snprintf(buffer, sizeof buffer, "%n", nullptr), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(KvStringUtilities::Snprintf(nullptr, 0, "abc"), -1);
  EXPECT_EQ(KvStringUtilities::Snprintf(buffer, sizeof buffer, "a%cb", 0), 1);
}

TEST_F(PrintfTest, WideFormats) {
  struct Case {
    WString ours, expected;
  };
  // In a wide format "%s" takes wide text and "%S" 8-bit text, the reverse of the 8-bit engine.
  // Precision counts UTF-16 units here: the emoji needs a surrogate pair, so "%.1hs" keeps nothing
  // of it instead of half a pair.
  const Case cases[] = {
      {WPrintfString(u"%s=%d", u"x", 3), u"x=3"},
      {WPrintfString(u"%ls|%ws|%hs|%S", u"a", u"b", "caf\xc3\xa9", "\xe2\x82\xac"),
       u"a|b|caf\u00e9|\u20ac"},
      {WPrintfString(u"%hs",
                     "a\xff"
                     "b"),
       u"a\ufffdb"},
      {WPrintfString(u"%5s|%-3hs|%.1hs", u"ab", "x", "\xf0\x9f\x98\x80"), u"   ab|x  |"},
      {WPrintfString(u"%c%C%hc%lc", u'\u00e9', 'a', 'b', u'c'), u"\u00e9abc"},
      {WPrintfString(u"%08.3f|%x|%p", -1.5, 255u, nullptr), u"-001.500|ff|0000000000000000"},
      {WPrintfString(u"%2$ls %1$I64d", int64_t{-5}, u"n"), u"n -5"},
      {WPrintfString(u"%s", static_cast<const WChar*>(nullptr)), u"(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected);
  // Wide text cut by a precision, from within the text.
  const WChar* letters = u"abcdefghijklmnopq";
  // The pointers start inside the literal, and a precision longer than the text, 9 for "ab", still
  // stops at the terminator.
  EXPECT_EQ(WPrintfString(u"%.3s|%.9s|%.0s|%s", letters + 1, u"ab", u"a", letters + 3),
            u"bcd|ab||defghijklmnopq");
  EXPECT_EQ(g_printfReports, 0);
}

// The 8-bit engine prints "." whatever the thread's locale; the wide one follows the locale.
TEST_F(PrintfTest, DecimalPoint) {
  EXPECT_EQ(Utf8PrintfString("%g", 1.5), "1.5");
  ASSERT_TRUE(test_support::SetSetupLocale(LC_NUMERIC, "de_DE.UTF-8"));
  EXPECT_EQ(Utf8PrintfString("%g %.2f", 1.5, 2.25), "1.5 2.25");
  EXPECT_EQ(WPrintfString(u"%g", 1.5), u"1,5");
  // The locale belongs to the whole process; left at a comma, it would change what C() prints in
  // later comparisons.
  std::setlocale(LC_NUMERIC, "C");
}

TEST_F(PrintfTest, EightBitArgumentsOfWideFormatsFollowTheSystemCodePage) {
  platform::SetSystemCodePage(1252);
  EXPECT_EQ(WPrintfString(u"%hs", "caf\xe9"), u"caf\u00e9");
  EXPECT_EQ(WPrintfString(u"%hc", '\x80'), u"\u20ac");
  // Under page 1252 the byte E9 alone is U+00E9. After 0 is set, the UTF-8 pair C3 A9 gives that
  // character again, and later tests rely on this state.
  platform::SetSystemCodePage(0);
  EXPECT_EQ(WPrintfString(u"%hs", "caf\xc3\xa9"), u"caf\u00e9");
}

// Like C(), with room for very long results. A failed call gives an empty string. Results must
// stay below 20000 characters, as the resize would otherwise pad with zero bytes; the longest
// here, 0.5 at precision 17000, takes 17002.
std::string CBig(const char* format, ...) {
  std::string buffer(20000, '\0');
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  buffer.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return buffer;
}

// Precisions beyond the digits a double holds give the exact digits and then zeros, as C gives
// them, without the zeros being made one by one.
TEST_F(PrintfTest, PrecisionsBeyondTheDigitsOfTheType) {
  struct Case {
    std::string ours, c;
  };
  // The smallest double, 2^-1074, has exactly 1074 decimals, so at precision 1200 the last 126 are
  // filler zeros. "%g" drops trailing zeros and "%#g" keeps them, so 2.5 at 1500 gives either
  // three characters or 1501.
  const Case cases[] = {
      {Utf8PrintfString("%.1500f", 1.0 / 3), CBig("%.1500f", 1.0 / 3)},
      {Utf8PrintfString("%.1200f", 4.9e-324), CBig("%.1200f", 4.9e-324)},
      {Utf8PrintfString("%.1000e", 0.1), CBig("%.1000e", 0.1)},
      {Utf8PrintfString("%#.1500g", 2.5), CBig("%#.1500g", 2.5)},
      {Utf8PrintfString("%.1500g", 2.5), CBig("%.1500g", 2.5)},
      {Utf8PrintfString("%1600.1200f|%-1600.1200f|", -1.5, 1.5),
       CBig("%1600.1200f|%-1600.1200f|", -1.5, 1.5)},
      {Utf8PrintfString("%01300.1200f", 1.5), CBig("%01300.1200f", 1.5)},
      {Utf8PrintfString("%.40a", 1.5), CBig("%.40a", 1.5)},
      {Utf8PrintfString("%.17000Lf", 0.5L), CBig("%.17000Lf", 0.5L)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.c);
  ASSERT_TRUE(test_support::SetSetupLocale(LC_NUMERIC, "de_DE.UTF-8"));
  EXPECT_EQ(WPrintfString(u"%.1200f", 1.5), u"1," + WString(u"5") + WString(1199, u'0'));
  std::setlocale(LC_NUMERIC, "C");
}

// Bounded formatting costs what the kept text costs: fields of 2^30 or INT_MAX characters are cut
// to the buffer at once, as they would be had they been made whole.
TEST_F(PrintfTest, HugeFieldsAreCutToTheBuffer) {
  char buffer[16];
  struct Case {
    std::function<int()> format;
    int result;
    std::string text;
  };
  // Returns a closure instead of formatting at once: all cases share one buffer, so each must run
  // just before its own check. The arguments are captured by value and the buffer by reference.
  auto narrow = [&buffer](const char* format, auto... args) {
    return [&buffer, format, args...] {
      return KvStringUtilities::Snprintf(buffer, sizeof buffer, format, args...);
    };
  };
  // Sixteen bytes keep 15 characters, so "[" is followed by 14 of the 2^30 - 1 spaces. Two entries
  // finish despite a huge number: "%g" drops its trailing zeros and gives "2|", and a zero
  // character ends the text before the wide field starts.
  const Case cases[] = {
      {narrow("[%*d]", 1 << 30, 1), -1, "[" + std::string(14, ' ')},
      {narrow("[%-*d]", INT_MAX, 1), -1, "[1" + std::string(13, ' ')},
      {narrow("%.*f", 1 << 30, 1.0), -1, "1." + std::string(13, '0')},
      {narrow("%.*f", INT_MAX, 1e300), -1, "100000000000000"},
      {narrow("%.*e", INT_MAX, 2.0), -1, "2." + std::string(13, '0')},
      {narrow("%#.*g", INT_MAX, 2.0), -1, "2." + std::string(13, '0')},
      {narrow("%.*g|", INT_MAX, 2.0), 2, "2|"},
      {narrow("%.*a", INT_MAX, 1.0), -1, "0x1." + std::string(11, '0')},
      {narrow("%.*Lf", INT_MAX, 1.0L), -1, "1." + std::string(13, '0')},
      {narrow("%.*d", INT_MAX, 7), -1, std::string(15, '0')},
      {narrow("%*s", 1 << 30, "x"), -1, std::string(15, ' ')},
      {narrow("%c%*d", 0, 1 << 30, 1), 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.format(), c.result) << c.text;
    EXPECT_EQ(std::string(buffer), c.text);
  }
  WChar wide[8];
  EXPECT_EQ(KvStringUtilities::Snwprintf(wide, 8, u"%*ls", 1 << 30, u"w"), -1);
  EXPECT_EQ(WString(wide), WString(7, u' '));
  EXPECT_EQ(g_printfReports, 0);
}

// Turns the variadic arguments into the va_list that KvVsnprintf takes; the second overload does
// the same for wide formats.
int Scratch(KvFormatScratch& scratch, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvVsnprintf(scratch, size, format, args);
  va_end(args);
  return n;
}
int Scratch(KvFormatScratch& scratch, size_t size, const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvVsnprintf(scratch, size, format, args);
  va_end(args);
  return n;
}

// Into scratch, the text is cut as into a buffer of that size, but the scratch holds only what is
// kept: a size of 4 GiB costs nothing for a short text, and a long text takes one block of its
// length.
TEST_F(PrintfTest, FormattingIntoScratchHoldsOnlyTheKeptText) {
  struct Case {
    size_t size;
    const char* format;
    int argument;
    int result;
    std::string text;
    bool onHeap;
  };
  // The size limits the text, and the kept length decides the storage. 510 characters and a
  // terminator still fit inline. A 2^30 field cut to 1024 goes to the heap, but cut to 100 it
  // stays inline. Sizes 0 and 1 leave an empty, terminated text.
  const Case cases[] = {
      {4294967295u, "%d", 42, 2, "42", false},
      {4294967295u, "%*d", 600, 600, std::string(599, ' ') + "1", true},
      {4294967295u, "%*d", 510, 510, std::string(509, ' ') + "1", false},
      {1024, "%*d", 1 << 30, -1, std::string(1023, ' '), true},
      {100, "%*d", 1 << 30, -1, std::string(99, ' '), false},
      {4, "%d", 12345, -1, "123", false},
      {4, "%d", 123, 3, "123", false},
      {0, "%d", 5, -1, "", false},
      {1, "%d", 5, -1, "", false},
      {4294967295u, "a%cb", 0, 1, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << c.argument << " into " << c.size);
    KvFormatScratch scratch;
    // "%*d" reads a width before its value, so there the argument is the width and 1 the value;
    // the other formats take the argument as their value.
    const int result = std::string(c.format) == "%*d"
                           ? Scratch(scratch, c.size, c.format, c.argument, 1)
                           : Scratch(scratch, c.size, c.format, c.argument);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(scratch.As<char>()), c.text);
    EXPECT_EQ(scratch.IsOnHeap(), c.onHeap);
  }
  KvFormatScratch wide;
  EXPECT_EQ(Scratch(wide, 4294967295u, u"%ls-%d", u"w", 3), 3);
  EXPECT_EQ(WString(wide.As<WChar>()), u"w-3");
  EXPECT_FALSE(wide.IsOnHeap());
  // 299 units and a terminator take 600 bytes, so this cut text needs the heap.
  EXPECT_EQ(Scratch(wide, 300, u"%*d", 1 << 30, 1), -1);
  EXPECT_EQ(WString(wide.As<WChar>()), WString(299, u' '));
  EXPECT_TRUE(wide.IsOnHeap());
  KvFormatScratch rejected;
  EXPECT_EQ(Scratch(rejected, 10, "%n", nullptr), -1);
  EXPECT_STREQ(rejected.As<char>(), "");
  // Just the rejected format was reported: cutting a text is not an invalid parameter.
  EXPECT_EQ(g_printfReports, 1);
}

}  // namespace
