#include "base/printf.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/string_utilities.h"
#include "base/strings.h"
#include "platform/codepage.h"
#include "platform/crt.h"
#include "test_support/locale.h"

namespace {

int g_reports = 0;
void CountReport(const char*, const char*, const char*, unsigned) { ++g_reports; }

class PrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = 0;
    platform::SetInvalidParameterHandler(&CountReport);
  }
  void TearDown() override { platform::SetInvalidParameterHandler(nullptr); }
};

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
  const Case cases[] = {
      {Utf8PrintfString("%d", 5), "5"},
      {Utf8PrintfString("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42), C("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42)},
      {Utf8PrintfString("%d %d", INT_MIN, INT_MAX), C("%d %d", INT_MIN, INT_MAX)},
      {Utf8PrintfString("%.0d|%.3d|%8.3d|%-8.3x|%08.3d", 0, 7, -7, 255, 5), C("%.0d|%.3d|%8.3d|%-8.3x|%08.3d", 0, 7, -7, 255, 5)},
      {Utf8PrintfString("%x %X %#x %#X %#o %o %#o", 255u, 255u, 255u, 255u, 8u, 8u, 0u), C("%x %X %#x %#X %#o %o %#o", 255u, 255u, 255u, 255u, 8u, 8u, 0u)},
      {Utf8PrintfString("%u %hu %hhu %hd %hhd", UINT_MAX, 70000, 300, 40000, 200), C("%u %hu %hhu %hd %hhd", UINT_MAX, 70000, 300, 40000, 200)},
      {Utf8PrintfString("%lld %llu %ld %zu", LLONG_MIN, ULLONG_MAX, LONG_MAX, SIZE_MAX), C("%lld %llu %ld %zu", LLONG_MIN, ULLONG_MAX, LONG_MAX, SIZE_MAX)},
      {Utf8PrintfString("%*d|%-*d|%.*d|%*d", 6, 1, 6, 2, 3, 3, -4, 9), C("%*d|%-*d|%.*d|%*d", 6, 1, 6, 2, 3, 3, -4, 9)},
      {Utf8PrintfString("%f %.2f %10.3f %-10.1f| %+f %08.2f", 1.5, 3.14159, -2.5, 2.25, 0.0, -1.5), C("%f %.2f %10.3f %-10.1f| %+f %08.2f", 1.5, 3.14159, -2.5, 2.25, 0.0, -1.5)},
      {Utf8PrintfString("%e %.3E %.0e %#.0e %#.0f", 12345.678, 0.000123, 5.0, 5.0, 5.0), C("%e %.3E %.0e %#.0e %#.0f", 12345.678, 0.000123, 5.0, 5.0, 5.0)},
      {Utf8PrintfString("%g %g %g %g %g %G", 1.5, 100000.0, 1000000.0, 0.0001, 0.00001, 1e-10), C("%g %g %g %g %g %G", 1.5, 100000.0, 1000000.0, 0.0001, 0.00001, 1e-10)},
      {Utf8PrintfString("%.3g %.0g %#g %#.3g %g %g", 3.14159, 2.5, 1.0, 1.0, 0.0, 123456789.0), C("%.3g %.0g %#g %#.3g %g %g", 3.14159, 2.5, 1.0, 1.0, 0.0, 123456789.0)},
      {Utf8PrintfString("%a %A %.2a", 1.5, 1.0, 1.0), C("%a %A %.2a", 1.5, 1.0, 1.0)},
      {Utf8PrintfString("%f %F %e %5.1f %-6f|", INFINITY, -INFINITY, NAN, INFINITY, INFINITY), C("%f %F %e %5.1f %-6f|", INFINITY, -INFINITY, NAN, INFINITY, INFINITY)},
      {Utf8PrintfString("%.1f %f", 1e300, DBL_MAX), C("%.1f %f", 1e300, DBL_MAX)},
      {Utf8PrintfString("%Lf %Lg", 1.25L, 1e-5L), C("%Lf %Lg", 1.25L, 1e-5L)},
      {Utf8PrintfString("%s|%5s|%-5s|%.2s|%c|%3c|%%", "abc", "ab", "ab", "abc", 'x', 'y'), C("%s|%5s|%-5s|%.2s|%c|%3c|%%", "abc", "ab", "ab", "abc", 'x', 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.c);
  EXPECT_EQ(g_reports, 0);
}

TEST_F(PrintfTest, WindowsConventions) {
  struct Case {
    std::string ours, expected;
  };
  const Case cases[] = {
      {Utf8PrintfString("%I64d %I64u %I32d %Iu", INT64_MIN, UINT64_MAX, -1, SIZE_MAX),
       "-9223372036854775808 18446744073709551615 -1 18446744073709551615"},
      {Utf8PrintfString("%I32u", 0xFFFFFFFFu), "4294967295"},
      {Utf8PrintfString("%p", reinterpret_cast<void*>(0x1234abcd)), "000000001234ABCD"},
      {Utf8PrintfString("%s %hs", nullptr, nullptr), "(null) (null)"},
      {Utf8PrintfString("%ls|%S|%ws", u"caf\u00e9", u"\u20ac", u"x"), "caf\xc3\xa9|\xe2\x82\xac|x"},
      {Utf8PrintfString("%ls", u"\U0001F600"), "\xf0\x9f\x98\x80"},
      {Utf8PrintfString("%ls", u"a\xd800z"), "a\xef\xbf\xbdz"},
      {Utf8PrintfString("%.3ls|%5ls|%-4ls|", u"a\u00e9\u20ac", u"\u00e9", u"\u00e9"), "a\xc3\xa9|   \xc3\xa9|\xc3\xa9  |"},
      {Utf8PrintfString("%.2ls|%.4ls|%6ls|%.3ls", u"abcdef", u"ab\u00e9cd", u"ab\u00e9", u"ab\u20ac"),
       "ab|ab\xc3\xa9|  ab\xc3\xa9|ab"},
      {Utf8PrintfString("%ls", std::u16string(600, u'w').c_str()), std::string(600, 'w')},
      {Utf8PrintfString("%lc%C%c", u'\u00e9', u'x', 'y'), "\xc3\xa9xy"},
      {Utf8PrintfString("%ls", nullptr), "(null)"},
      {Utf8PrintfString("%2$s %1$d %2$s", 7, "x"), "x 7 x"},
      {Utf8PrintfString("%1$*2$d|%1$-*2$d|%3$.*2$f", 5, 4, 1.0), "   5|5   |1.0000"},
      {Utf8PrintfString("%1$s", "only"), "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected);
  EXPECT_EQ(g_reports, 0);
}

TEST_F(PrintfTest, RejectedFormatsRaiseReportAndGiveNothing) {
  int n = 0;
  struct Case {
    Utf8String ours;
    const char* name;
  };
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
  EXPECT_EQ(g_reports, static_cast<int>(std::size(cases)));
  EXPECT_EQ(n, 0);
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
  auto vs = [](Utf8String& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KovraneStatus status = out.VSprintf(format, args);
    va_end(args);
    return status;
  };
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
  EXPECT_EQ(KvStringUtilities::Snprintf(buffer, sizeof buffer, "%n", nullptr), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(KvStringUtilities::Snprintf(nullptr, 0, "abc"), -1);
  EXPECT_EQ(KvStringUtilities::Snprintf(buffer, sizeof buffer, "a%cb", 0), 1);
}

TEST_F(PrintfTest, WideFormats) {
  struct Case {
    WString ours, expected;
  };
  const Case cases[] = {
      {WPrintfString(u"%s=%d", u"x", 3), u"x=3"},
      {WPrintfString(u"%ls|%ws|%hs|%S", u"a", u"b", "caf\xc3\xa9", "\xe2\x82\xac"), u"a|b|caf\u00e9|\u20ac"},
      {WPrintfString(u"%hs", "a\xff" "b"), u"a\ufffdb"},
      {WPrintfString(u"%5s|%-3hs|%.1hs", u"ab", "x", "\xf0\x9f\x98\x80"), u"   ab|x  |"},
      {WPrintfString(u"%c%C%hc%lc", u'\u00e9', 'a', 'b', u'c'), u"\u00e9abc"},
      {WPrintfString(u"%08.3f|%x|%p", -1.5, 255u, nullptr), u"-001.500|ff|0000000000000000"},
      {WPrintfString(u"%2$ls %1$I64d", int64_t{-5}, u"n"), u"n -5"},
      {WPrintfString(u"%s", static_cast<const WChar*>(nullptr)), u"(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.expected);
  EXPECT_EQ(g_reports, 0);
}

// The 8-bit engine prints "." whatever the thread's locale; the wide one follows the locale.
TEST_F(PrintfTest, DecimalPoint) {
  EXPECT_EQ(Utf8PrintfString("%g", 1.5), "1.5");
  ASSERT_TRUE(test_support::SetSetupLocale(LC_NUMERIC, "de_DE.UTF-8"));
  EXPECT_EQ(Utf8PrintfString("%g %.2f", 1.5, 2.25), "1.5 2.25");
  EXPECT_EQ(WPrintfString(u"%g", 1.5), u"1,5");
  std::setlocale(LC_NUMERIC, "C");
}

TEST_F(PrintfTest, EightBitArgumentsOfWideFormatsFollowTheSystemCodePage) {
  platform::SetSystemCodePage(1252);
  EXPECT_EQ(WPrintfString(u"%hs", "caf\xe9"), u"caf\u00e9");
  EXPECT_EQ(WPrintfString(u"%hc", '\x80'), u"\u20ac");
  platform::SetSystemCodePage(0);
  EXPECT_EQ(WPrintfString(u"%hs", "caf\xc3\xa9"), u"caf\u00e9");
}

}  // namespace
