/*
 * Pins what the member functions of Utf8String and WString return when searching, testing affixes,
 * replacing, mapping case, trimming and padding. Tables pair an input with its expected result,
 * and the replace and trim tables are widened at run time so that the same rows drive both string
 * types. Null and empty arguments get rows of their own, because a search, an affix test and a
 * replacement treat them differently. Case mapping follows the process locale, so the checks that
 * need Unicode case tables run under a scoped locale switch.
 */
#include <gtest/gtest.h>

#include <clocale>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>

namespace {

// Runs the body under a user locale with full Unicode case tables.
class UserLocale {
 public:
  // setlocale returns null when the system lacks this locale and then leaves the current one
  // unchanged, so ok() must be asked before relying on Unicode results.
  UserLocale() { ok_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }
  // The locale is process-wide; putting "C" back keeps later tests on the ASCII-only behaviour
  // they expect.
  ~UserLocale() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST(Utf8StringTest, SearchesAndAffixes) {
  const Utf8String s("Hello World");
  EXPECT_TRUE(s.Contains("lo W"));
  EXPECT_TRUE(s.Contains(""));
  // A null needle counts as an empty one and is found, whereas the affix table below expects false
  // for both.
  EXPECT_TRUE(s.Contains(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(s.Contains("world"));
  EXPECT_TRUE(s.ContainsI("WORLD"));
  EXPECT_TRUE(s.ContainsI(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(s.ContainsI(Utf8String("lo w")));
  struct Case {
    const char* affix;
    bool starts, startsI, ends, endsI;
  };
  const Case cases[] = {
      {"Hello", true, true, false, false},
      {"hello", false, true, false, false},
      {"World", false, false, true, true},
      {"WORLD", false, false, false, true},
      {"", false, false, false, false},
      {nullptr, false, false, false, false},
      {"Hello World and more", false, false, false, false},  // longer than the text
  };
  for (const auto& c : cases) {
    const char* name = c.affix ? c.affix : "(null)";
    EXPECT_EQ(s.StartsWith(c.affix), c.starts) << name;
    EXPECT_EQ(s.StartsWithI(c.affix), c.startsI) << name;
    EXPECT_EQ(s.StartsWithIAscii(c.affix), c.startsI) << name;
    EXPECT_EQ(s.EndsWith(c.affix), c.ends) << name;
    EXPECT_EQ(s.EndsWithI(c.affix), c.endsI) << name;
    EXPECT_EQ(s.EndsWithIAscii(c.affix), c.endsI) << name;
  }
  // An empty Utf8String is accepted as a suffix, unlike the empty C string in the table: the two
  // overloads differ here.
  EXPECT_TRUE(s.EndsWith(Utf8String()));
  // The suffix is one byte longer than the text and ends with all of it, so the comparison must
  // not start before the text's first byte.
  EXPECT_FALSE(Utf8String("ab").EndsWith(Utf8String("xab")));
  EXPECT_TRUE(Utf8String("abc").IsAscii());
  EXPECT_FALSE(Utf8String("caf\xc3\xa9").IsAscii());
  EXPECT_TRUE(Utf8String(std::string("a\0\xc3", 3)).IsAscii());  // only up to the first zero
}

TEST(Utf8StringTest, ReplaceAll) {
  struct Case {
    const char *text, *from, *to;
    size_t count;
    const char* result;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", 3, "aaaaaa"},  {"abcabc", "bc", "", 2, "aa"},
      {"abc", "x", "y", 0, "abc"},      {"abc", "", "y", 0, "abc"},
      {"abc", nullptr, "y", 0, "abc"},  {"abc", "a", nullptr, 0, "abc"},
      {"aXbX", "X", "XX", 2, "aXXbXX"},
  };
  for (const auto& c : cases) {
    Utf8String s(c.text);
    // Inserted text is not searched again: each "a" of "aaa" becomes "aa", which gives six letters
    // and a count of 3.
    EXPECT_EQ(s.ReplaceAll(c.from, c.to), c.count) << c.text;
    EXPECT_EQ(s, c.result);
    WString w(c.text, true);
    // The temporary WStrings live until the end of the full expression, so their c_str() pointers
    // stay valid during the call.
    EXPECT_EQ(w.ReplaceAll(c.from ? WString(c.from, true).c_str() : nullptr,
                           c.to ? WString(c.to, true).c_str() : nullptr),
              c.count);
    EXPECT_EQ(w, WString(c.result, true));
  }
}

TEST(Utf8StringTest, CaseMapping) {
  Utf8String s("abc-Z");
  EXPECT_EQ(s.ToUpper(), "ABC-Z");
  Utf8String lower("MiXeD");
  EXPECT_EQ(ToLowerUtf8(lower), "mixed");
  // Under the "C" locale only A to Z change, also in non-ASCII text.
  Utf8String e("caf\xc3\xa9");
  EXPECT_EQ(e.ToUpper(), "CAF\xc3\xa9");
  // Must come after the "C" locale checks above. Its destructor restores "C" also when the test is
  // skipped.
  UserLocale locale;
  if (!locale.ok()) GTEST_SKIP();
  Utf8String u("caf\xc3\xa9");
  EXPECT_EQ(u.ToUpper(), "CAF\xc3\x89");
  Utf8String l("\xc3\x89T\xc3\x89");
  EXPECT_EQ(ToLowerUtf8(l), "\xc3\xa9t\xc3\xa9");
  EXPECT_TRUE(Utf8String("Caf\xc3\x89").ContainsI("f\xc3\xa9"));
}

TEST(Utf8StringTest, Trims) {
  struct Case {
    const char* text;
    const char* trim;
    const char* trimEnd;
  };
  const Case cases[] = {
      {"   ", "", ""}, {" x ", "x", " x"}, {"\t\r\n x y \v\f", "x y", "\t\r\n x y"},
      {"", "", ""},    {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8String(c.text).Trim(), c.trim) << '"' << c.text << '"';
    EXPECT_EQ(Utf8String(c.text).TrimEnd(), c.trimEnd);
    EXPECT_EQ(WString(c.text, true).Trim(), WString(c.trim, true));
  }
  EXPECT_EQ(Utf8String("xxaxbxx").Trim("x"), "axb");
  // The argument is a set of characters, not a substring: "xyx" loses characters from its ends
  // until nothing is left.
  EXPECT_EQ(Utf8String("xyx").Trim("xy"), "");
  EXPECT_EQ(Utf8String("-a-").Trim(nullptr), "-a-");
  EXPECT_EQ(WString(u"..a.b..").Trim(u"."), u"a.b");
  // TrimUtf8 knows Unicode white space; Trim does not, under the "C" locale.
  const char* wide =
      "\xe3\x80\x80"
      "a b\xc2\xa0";
  EXPECT_EQ(Utf8String(wide).TrimUtf8(), "a b");
  EXPECT_EQ(Utf8String(wide).Trim(), wide);
  // ASCII spaces surround a multi-byte space, so trimming has to go on across both kinds.
  EXPECT_EQ(Utf8String(" \xe3\x80\x80 ").TrimUtf8(), "");
  EXPECT_EQ(Utf8String(" \xff ").TrimUtf8(), "\xff");  // invalid bytes are not white space
  EXPECT_EQ(Utf8String("a \xe3\x80").TrimUtf8(), "a \xe3\x80");  // a cut sequence stays
}

TEST(WStringTest, SearchesAndAffixes) {
  const WString s(u"Hello World");
  EXPECT_TRUE(s.Contains(u"lo W"));
  EXPECT_TRUE(s.Contains(static_cast<const WChar*>(nullptr)));
  EXPECT_TRUE(s.ContainsI(u"WORLD"));
  EXPECT_TRUE(s.ContainsI(static_cast<const WChar*>(nullptr)));
  EXPECT_EQ(s.FindI(u"WORLD"), 6u);
  EXPECT_EQ(s.FindI(u""), 0u);
  EXPECT_EQ(s.FindI(u"xyz"), WString::npos);
  EXPECT_TRUE(s.StartsWith(u"Hello"));
  EXPECT_FALSE(s.StartsWith(u""));
  EXPECT_TRUE(s.StartsWithI(u"hELLO"));
  EXPECT_TRUE(s.EndsWith(u"World"));
  EXPECT_FALSE(s.EndsWith(u""));
  EXPECT_TRUE(s.EndsWithI(u"WORLD"));
  EXPECT_FALSE(s.EndsWithI(u"Hello World!!"));
  EXPECT_FALSE(WString(u"ab").EndsWith(u"xab"));
}

TEST(WStringTest, PadAndReplaceI) {
  EXPECT_EQ(WString(u"7").PadLeft(3, u'0'), u"007");
  EXPECT_EQ(WString(u"7").PadRight(3, u'.'), u"7..");
  // The width is a minimum: longer text comes back whole, not cut.
  EXPECT_EQ(WString(u"1234").PadLeft(3, u'0'), u"1234");
  EXPECT_EQ(WString(u"1234").PadRight(3, u'0'), u"1234");
  WString w(u"One TWO two");
  // Only the first match is replaced, whatever its case: "TWO" goes and the later "two" stays.
  EXPECT_TRUE(w.ReplaceI(u"two", u"2"));
  EXPECT_EQ(w, u"One 2 two");
  EXPECT_FALSE(w.ReplaceI(u"three", u"3"));
  EXPECT_FALSE(w.ReplaceI(nullptr, u"3"));
  EXPECT_FALSE(w.ReplaceI(u"One", nullptr));
}

}  // namespace
