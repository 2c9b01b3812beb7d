/*
 * Checks the system code page setting, conversions in both directions, buffers that are too small,
 * and the decimal separator chosen by the locale variables. The conversion cases go through two
 * helpers that ask for the length first and then fill a string of that length. The system code
 * page and the environment belong to the whole process, so a test that changes them can affect
 * others run in the same one.
 */
#include <kovrane/platform/codepage.h>

#include <gtest/gtest.h>

#include <string>

#include <kovrane/platform/environment.h>

namespace {

TEST(CodePageTest, SystemCodePageAndValidity) {
  EXPECT_EQ(platform::GetSystemCodePage(), platform::kCodePageUtf8);
  platform::SetSystemCodePage(1252);
  EXPECT_EQ(platform::GetSystemCodePage(), 1252u);
  // Zero is no code page of its own here: it takes back the 1252 set above, and the default
  // returns.
  platform::SetSystemCodePage(0);
  EXPECT_EQ(platform::GetSystemCodePage(), platform::kCodePageUtf8);
  for (uint32_t cp : {65001u, 1252u, 1251u, 932u, 936u, 437u}) {
    EXPECT_TRUE(platform::IsValidCodePage(cp)) << cp;
  }
  for (uint32_t cp : {0u, 1u, 4242u, 99999u}) EXPECT_FALSE(platform::IsValidCodePage(cp)) << cp;
}

// The setting is read once per process; ctest runs every test in a process of its own.
TEST(CodePageTest, SettingNamesTheSystemCodePage) {
  platform::SetEnv("KOVRANE_SYSTEM_CODE_PAGE", "1251");
  EXPECT_EQ(platform::GetSystemCodePage(), 1251u);
  char16_t out[4];
  // The byte C4 is U+0414 in 1251 but an incomplete sequence in UTF-8, so this passes only if
  // kCodePageSystem follows the setting.
  EXPECT_EQ(platform::MultiByteToWideChar(platform::kCodePageSystem, "\xc4", 1, out, 4), 1u);
  EXPECT_EQ(out[0], u'\u0414');
}

// The call without a buffer gives the number of units needed, the second the number written. If
// the second fails with 0, the result is empty and the comparison shows it.
std::u16string ToWide(uint32_t cp, const std::string& in) {
  std::u16string out(platform::MultiByteToWideChar(cp, in.data(), in.size(), nullptr, 0), u'\0');
  out.resize(platform::MultiByteToWideChar(cp, in.data(), in.size(), out.data(), out.size()));
  return out;
}

std::string ToNarrow(uint32_t cp, const std::u16string& in) {
  std::string out(platform::WideCharToMultiByte(cp, in.data(), in.size(), nullptr, 0), '\0');
  out.resize(platform::WideCharToMultiByte(cp, in.data(), in.size(), out.data(), out.size()));
  return out;
}

TEST(CodePageTest, Conversions) {
  struct Case {
    uint32_t cp;
    std::string narrow;
    std::u16string wide;
  };
  // Both directions.
  const Case both[] = {
      {65001, "caf\xc3\xa9 \xf0\x9f\x98\x80", u"caf\u00e9 \U0001F600"},
      {1252, "caf\xe9 \x80", u"caf\u00e9 \u20ac"},
      {1251, "\xc4\xe0", u"\u0414\u0430"},
      {932, "a\x82\xa0", u"a\u3042"},
  };
  // Lengths differ between the two forms: the UTF-8 case has 3 + 2 + 1 + 4 = 10 bytes but 7 UTF-16
  // units, as the last character takes a surrogate pair.
  for (const auto& c : both) {
    EXPECT_EQ(ToWide(c.cp, c.narrow), c.wide) << c.cp;
    EXPECT_EQ(ToNarrow(c.cp, c.wide), c.narrow) << c.cp;
  }
  // Replacements: invalid UTF-8 to U+FFFD, a lone surrogate to EF BF BD, "?" for what the code page
  // lacks (no best fit: U+0100 does not become "A").
  EXPECT_EQ(ToWide(65001, "a\xff\xc3"), u"a\ufffd\ufffd");
  // E2 82 begins a three-byte sequence that "z" cuts short: the two bytes give one U+FFFD
  // together, and "z" is kept.
  EXPECT_EQ(ToWide(65001, "\xe2\x82z"), u"\ufffdz");
  EXPECT_EQ(ToNarrow(65001, u"a\xd800"), "a\xef\xbf\xbd");
  // A low surrogate before a high one forms no pair, so each is replaced on its own.
  EXPECT_EQ(ToNarrow(65001, u"\xdc00\xd800"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToNarrow(1252, u"\u0100\u3042x"), "??x");
  EXPECT_EQ(ToNarrow(1251, u"\u00e9"), "?");
}

TEST(CodePageTest, TooSmallBufferFailsWhole) {
  char16_t wide[2] = {u'?', u'?'};
  // Three units do not fit in two, and the result is 0, not the 2 that would have fitted.
  EXPECT_EQ(platform::MultiByteToWideChar(65001, "abc", 3, wide, 2), 0u);
  EXPECT_EQ(platform::MultiByteToWideChar(1252, "abc", 3, wide, 2), 0u);
  char narrow[2];
  // U+00E9 takes two bytes in UTF-8, so a one-byte buffer must not receive half of it.
  EXPECT_EQ(platform::WideCharToMultiByte(65001, u"\u00e9", 1, narrow, 1), 0u);
  EXPECT_EQ(platform::WideCharToMultiByte(1252, u"abc", 3, narrow, 2), 0u);
  // Empty input gives 0 as well, and so does the unknown code page below; the return value alone
  // does not tell these from a small buffer.
  EXPECT_EQ(platform::MultiByteToWideChar(65001, "abc", 0, wide, 2), 0u);
  EXPECT_EQ(platform::MultiByteToWideChar(4242, "abc", 3, wide, 2), 0u);
}

TEST(CodePageTest, DecimalSeparatorFromTheUserLocale) {
  struct Case {
    const char* lcAll;
    const char* lcNumeric;
    const char* lang;
    std::u16string separator;
  };
  // LC_ALL goes before LC_NUMERIC, and that before LANG: fr_FR in LC_NUMERIC gives a comma
  // although LANG says en_US. With none of them set, the separator is a point.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, u"."},
      {"C", nullptr, "de_DE.UTF-8", u"."},
      {nullptr, nullptr, "de_DE.UTF-8", u","},
      {nullptr, "fr_FR.UTF-8@euro", "en_US.UTF-8", u","},
      {"en_US.UTF-8", "de_DE.UTF-8", nullptr, u"."},
      {"", "", "de_CH.UTF-8", u"."},
      {nullptr, nullptr, "POSIX", u"."},
  };
  for (const auto& c : cases) {
    // Null removes the variable, so neither an earlier case nor the locale of the machine shows
    // through.
    auto set = [](const char* name, const char* value) {
      if (value)
        platform::SetEnv(name, value);
      else
        platform::UnsetEnv(name);
    };
    set("LC_ALL", c.lcAll);
    set("LC_NUMERIC", c.lcNumeric);
    set("LANG", c.lang);
    std::u16string separator;
    EXPECT_TRUE(platform::GetUserDecimalSeparator(separator));
    EXPECT_EQ(separator, c.separator) << (c.lang ? c.lang : "-");
  }
}

}  // namespace
