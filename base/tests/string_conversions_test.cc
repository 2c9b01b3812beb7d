/*
 * Checks the conversions between UTF-8, UTF-16, code pages and named encodings. Small tables fix
 * the rules for null, empty, cut and ill-formed input, while the large sweeps compare the results
 * with ICU, which serves as the reference. The sweeps place characters and broken sequences around
 * likely block and piece sizes, cut them by a count, and reuse outputs so that leftovers would
 * show. The system code page and the invalid-parameter handler are process-wide settings, so tests
 * that change them restore them before they end. The final test covers the inline and heap storage
 * of ScopedStackBuffer.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/platform/codepage.h>
#include <kovrane/platform/crt.h>

namespace {

using KSU = KvStringUtilities;

// There is no fixture here, so the test that uses this counter resets it and installs and removes
// the handler itself.
int g_conversionReports = 0;
void CountConversionReport(const char*, const char*, const char*, unsigned) {
  ++g_conversionReports;
}

TEST(StringTypesTest, Constructors) {
  EXPECT_EQ(WString("caf\xc3\xa9", KovraneCharEncoding::Utf8), u"caf\u00e9");
  EXPECT_EQ(WString("caf\xc3\xa9", true), u"caf\u00e9");
  EXPECT_EQ(WString(static_cast<const char*>(nullptr), true), u"");
  EXPECT_EQ(WString(static_cast<const WChar*>(nullptr)), u"");
  EXPECT_EQ(Utf8String(static_cast<const char*>(nullptr)), "");
  WString w;
  EXPECT_EQ(w.AssignUtf8("\xe2\x82\xac"), u"\u20ac");
  EXPECT_EQ(w.AssignUtf16(nullptr), u"");
  EXPECT_EQ(w.AssignA("x"), u"x");
  EXPECT_EQ(AString(u"caf\u00e9"), "caf\xc3\xa9");

  // Under page 1252 the Locale encoding reads E9 as U+00E9, and an encoding value of 7 gives the
  // same result. U+0100 has no byte in that page and becomes "?". Before the change the same
  // AString constructor produced UTF-8.
  platform::SetSystemCodePage(1252);
  EXPECT_EQ(WString("caf\xe9", KovraneCharEncoding::Locale), u"caf\u00e9");
  EXPECT_EQ(WString("caf\xe9", static_cast<KovraneCharEncoding>(7)), u"caf\u00e9");
  EXPECT_EQ(AString(u"caf\u00e9\u0100"), "caf\xe9?");
  platform::SetSystemCodePage(0);

  Utf8String moved = Utf8PrintfString("%d-%s", 1, "a");
  EXPECT_EQ(moved, "1-a");
}

TEST(StringConversionsTest, WCharToUtf8) {
  // The old content shows that each call replaces the output, also when the source is null or
  // empty.
  Utf8String out("junk");
  EXPECT_EQ(KSU::WCharToUtf8(out, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "");
  out = "junk";
  EXPECT_EQ(KSU::WCharToUtf8(out, u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "");
  EXPECT_EQ(KSU::WCharToUtf8(out, u"\xdc00"), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "\xef\xbf\xbd");
  // The count is in UTF-16 units, not characters: two letters and one surrogate pair make 4.
  EXPECT_EQ(KSU::WCharToUtf8(out, u"ab\U0001F600", 4), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "ab\xf0\x9f\x98\x80");
  EXPECT_EQ(KSU::WCharToUtf8(out, u"abcd", 2), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(KSU::WCharToUtf8(out, u"abcd", 0), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "");
  EXPECT_EQ(KSU::Utf16ToUtf8(out, u"x\u00e9"), KovraneStatus::SUCCESS);
  EXPECT_EQ(out, "x\xc3\xa9");
}

// The length of wide text is found a block at a time: every start within a block, every length
// around the block size, with and without a count that cuts the text first.
TEST(StringConversionsTest, WideLengthsAtEveryAlignment) {
  // The alignment makes start the exact offset within a 16-byte block. The largest case uses 15 +
  // 39 + 1 = 55 units, and the rest stays filler.
  alignas(16) char16_t units[96];
  for (size_t start = 0; start < 16; ++start) {
    for (size_t length = 0; length < 40; ++length) {
      // The filler after the terminator is not zero, so a length search that missed the terminator
      // would run on and give extra letters.
      std::fill(std::begin(units), std::end(units), u'q');
      for (size_t i = 0; i < length; ++i) units[start + i] = static_cast<char16_t>(u'a' + i % 26);
      units[start + length] = 0;
      const std::string text(units + start, units + start + length);
      // A count beyond the end, length + 3, must still stop at the terminator, while length / 2
      // must cut before it.
      for (size_t count : {KSU::kWholeText, length + 3, length, length / 2}) {
        Utf8String out("junk");
        EXPECT_EQ(KSU::WCharToUtf8(out, units + start, count), KovraneStatus::SUCCESS);
        EXPECT_EQ(out, text.substr(0, std::min(count, length))) << start << " " << length;
      }
      EXPECT_EQ(KSU::Utf16Len(units + start), length);
    }
  }
}

// Long texts convert as their pieces do, whichever road their length and content take.
TEST(StringConversionsTest, LongTextsConvertAsTheirPieces) {
  const std::u16string pieces[] = {u"plain ascii text. ", u"Gr\u00fc\u00dfe \u20ac \U0001F600 ",
                                   u"lone \xdc00 half. "};
  for (const std::u16string& piece : pieces) {
    Utf8String one;
    KSU::WCharToUtf8(one, piece.c_str());
    std::u16string text;
    std::string expected;
    // No piece begins or ends with half a pair that could join its neighbour, so the expected text
    // is simply the converted piece repeated.
    while (text.size() < 50000) {
      text += piece;
      expected += one;
    }
    Utf8String out;
    EXPECT_EQ(KSU::WCharToUtf8(out, text.c_str()), KovraneStatus::SUCCESS);
    EXPECT_EQ(out, expected);
    WString back;
    KSU::Utf8ToWChar(back, out.c_str());
    Utf8String again;
    KSU::WCharToUtf8(again, back.c_str());
    // The round trip is compared as UTF-8 and not with the original units, because a lone
    // surrogate has become U+FFFD and does not come back.
    EXPECT_EQ(again, expected);
  }
}

// Reference conversion, with U+FFFD for ill-formed input. No UTF-8 byte gives more than one UTF-16
// unit, so the text size plus a terminator is enough room. The lengths are passed explicitly, and
// a failure gives an empty string.
std::u16string IcuFromUtf8(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
  return out;
}

// The reverse reference. One unit needs at most three bytes, and a surrogate pair takes four for
// its two units, so three bytes per unit suffice.
std::string IcuToUtf8(const std::u16string& text) {
  std::string out(3 * text.size() + 1, '\0');
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
  return out;
}

// Texts of every size a conversion may split: a character or ill-formed sequence at each place
// around the sizes where the output room or a piece could end, and runs of it long enough to be
// cut anywhere. Each conversion gives what ICU gives for the whole text.
template <typename Text, typename Check>
void ForEachPlacement(const std::vector<Text>& fragments, Check check) {
  using Unit = typename Text::value_type;
  for (const Text& fragment : fragments) {
    for (size_t around : {size_t{0}, size_t{16}, size_t{64}, size_t{256}, size_t{2048},
                          size_t{2112}, size_t{4096}}) {
      // Covers eight places to either side of each size, for example 248 to 264 for 256. The
      // condition keeps the unsigned subtraction from wrapping when around is 0.
      for (size_t lead = around > 8 ? around - 8 : 0; lead <= around + 8; ++lead) {
        // The fragment is tried with text behind it and at the very end, where a cut sequence
        // meets the terminator instead of another character.
        check(Text(lead, Unit('a')) + fragment + Text(3, Unit('z')));
        check(Text(lead, Unit('a')) + fragment);
      }
    }
    Text run;
    while (run.size() < 9000) run += fragment;
    check(run);
    // One unit in front shifts the whole run, so a cut at a fixed offset falls on a different part
    // of the fragment.
    check(Text(1, Unit('x')) + run);
  }
}

TEST(StringConversionsTest, Utf8ToWideAsIcuAtEveryCut) {
  // Besides whole characters, the list holds sequences that end early, stray trail bytes, an
  // encoded surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80) and overlong forms such as
  // C0 AF.
  const std::vector<std::string> fragments = {
      "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",     "\xe2\x82",          "\xf0\x9f\x98",
      "\x80",         "\xbf\x80\xbf", "\xed\xa0\x80",         "\xf4\x90\x80\x80",  "\xc0\xaf",
      "\xe0\x80\x80", "\xff\xfe",     "\xf8\x88\x80\x80\x80", "q\xe2\x82\xac\x80",
  };
  // ASSERT returns from this lambda alone, so the remaining placements still run after a failure.
  ForEachPlacement(fragments, [](const std::string& text) {
    const std::u16string expected = IcuFromUtf8(text);
    WString wide(u"junk");
    KSU::Utf8ToWChar(wide, text.c_str());
    ASSERT_EQ(std::u16string(wide), expected) << text.size();
    Utf16Buffer units{u'x'};
    KSU::Utf8ToUtf16(units, text.c_str());
    // Utf16Buffer counts its terminator as an element and WString does not, hence the extra 1.
    ASSERT_EQ(units.size(), expected.size() + 1) << text.size();
    ASSERT_EQ(units.back(), 0);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), units.begin())) << text.size();
    // A count that ends the text inside its last character.
    KSU::Utf8ToWChar(wide, text.c_str(), text.size() - 1);
    ASSERT_EQ(std::u16string(wide), IcuFromUtf8(text.substr(0, text.size() - 1))) << text.size();
  });
}

TEST(StringConversionsTest, WideToUtf8AsIcuAtEveryCut) {
  // U+07FF and U+0800 lie on the border between two and three UTF-8 bytes. The reversed pair is
  // two lone halves by itself, but in a repeated run the D83D of one copy meets the DE00 of the
  // next and forms a real character, so the reference must convert the whole text.
  const std::vector<std::u16string> fragments = {
      u"\u00e9", u"\u20ac",       u"\U0001F600",         u"\xd83d",
      u"\xde00", u"\xde00\xd83d", u"\u07ff\u0800\uffff", u"\U0010FFFF\x7f",
  };
  ForEachPlacement(fragments, [](const std::u16string& text) {
    Utf8String out("junk");
    ASSERT_EQ(KSU::WCharToUtf8(out, text.c_str()), KovraneStatus::SUCCESS);
    ASSERT_EQ(std::string(out), IcuToUtf8(text)) << text.size();
    // A count that cuts a surrogate pair leaves its lead alone.
    ASSERT_EQ(KSU::WCharToUtf8(out, text.c_str(), text.size() - 1), KovraneStatus::SUCCESS);
    ASSERT_EQ(std::string(out), IcuToUtf8(text.substr(0, text.size() - 1))) << text.size();
  });
}

// A character or ill-formed sequence at each place of the first hundred bytes, the text cut by
// every count: each conversion gives what ICU gives for the bytes up to the count.
TEST(StringConversionsTest, Utf8CountsAsIcu) {
  const std::string fragments[] = {"\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xf0\x9f\x98", "\xed\xa0\x80", "\xe0\x80\x80",
                                   "\xff"};
  WString wide;
  Utf16Buffer units;
  for (const std::string& fragment : fragments) {
    for (size_t lead = 0; lead < 100; ++lead) {
      // The second copy ends the text, so the counts cut the fragment both in the middle and at
      // the end. The last count goes one past the text and must stop at the terminator.
      const std::string text = std::string(lead, 'a') + fragment + "zz" + fragment;
      for (size_t count = 0; count <= text.size() + 1; ++count) {
        const std::u16string expected = IcuFromUtf8(text.substr(0, count));
        KSU::Utf8ToWChar(wide, text.c_str(), count);
        ASSERT_EQ(std::u16string(wide), expected) << lead << " " << count;
        KSU::Utf8ToUtf16(units, text.c_str(), count);
        // A non-empty result carries a terminator, but an empty one leaves the buffer with no
        // elements at all.
        ASSERT_EQ(std::u16string(units.begin(), units.end()),
                  expected.empty() ? expected : expected + u'\0')
            << lead << " " << count;
      }
    }
  }
}

// The same for wide text: a character, a pair or a lone surrogate at each place of the first
// hundred units, the text cut by every count.
TEST(StringConversionsTest, WideCountsAsIcu) {
  // The last fragment is two lead surrogates in a row; neither has a partner, so each must become
  // its own U+FFFD.
  const std::u16string fragments[] = {u"\u00e9", u"\u20ac", u"\U0001F600",
                                      u"\xd83d", u"\xde00", u"\xd83d\xd83d"};
  Utf8String out;
  for (const std::u16string& fragment : fragments) {
    for (size_t lead = 0; lead < 100; ++lead) {
      const std::u16string text = std::u16string(lead, u'a') + fragment + u"zz" + fragment;
      for (size_t count = 0; count <= text.size() + 1; ++count) {
        ASSERT_EQ(KSU::WCharToUtf8(out, text.c_str(), count), KovraneStatus::SUCCESS);
        ASSERT_EQ(std::string(out), IcuToUtf8(text.substr(0, count))) << lead << " " << count;
      }
    }
  }
}

// Every lead byte with every second byte, then trail bytes, a byte that ends the sequence, or
// nothing: valid, overlong, surrogate, too large and cut sequences, also cut by a count at each
// byte. Each conversion gives what ICU gives.
TEST(StringConversionsTest, Utf8SequencesAsIcu) {
  const std::string tails[] = {"", "\x80", "\xbf", "\x80\x80", "\xbf\xbf", "\x80\x80\x80z", "z"};
  WString wide;
  Utf16Buffer units;
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    // Starts at 1 because a zero byte would end the text.
    for (int second = 1; second <= 0xff; ++second) {
      for (const std::string& tail : tails) {
        const std::string text =
            "a" + std::string{static_cast<char>(lead), static_cast<char>(second)} + tail;
        // Starting at 1 keeps at least the "a", so the expected text is never empty and the checks
        // need no special case for a missing terminator.
        for (size_t count = 1; count <= text.size(); ++count) {
          const std::u16string expected = IcuFromUtf8(text.substr(0, count));
          KSU::Utf8ToWChar(wide, text.c_str(), count);
          ASSERT_EQ(std::u16string(wide), expected)
              << lead << " " << second << " " << tail.size() << " " << count;
        }
        KSU::Utf8ToUtf16(units, text.c_str());
        const std::u16string expected = IcuFromUtf8(text);
        ASSERT_EQ(std::u16string(units.begin(), units.end()), expected + u'\0')
            << lead << " " << second;
      }
    }
  }
}

// Every unit alone, before a low surrogate, before ASCII and after a high surrogate, also cut by
// a count after the first unit.
TEST(StringConversionsTest, Utf16UnitsAsIcu) {
  Utf8String out;
  for (int unit = 1; unit <= 0xffff; ++unit) {
    const auto u = static_cast<char16_t>(unit);
    // The neighbours decide what a surrogate means: D800 before DC00 is U+10000, but alone or
    // before "a" it becomes U+FFFD. With D800 in front, the low surrogates get their partner.
    for (const std::u16string& text : {std::u16string{u}, std::u16string{u, u'\xdc00'},
                                       std::u16string{u, u'a'}, std::u16string{u'\xd800', u}}) {
      ASSERT_EQ(KSU::WCharToUtf8(out, text.c_str()), KovraneStatus::SUCCESS);
      ASSERT_EQ(std::string(out), IcuToUtf8(text)) << unit;
      KSU::WCharToUtf8(out, text.c_str(), 1);
      ASSERT_EQ(std::string(out), IcuToUtf8(text.substr(0, 1))) << unit;
    }
  }
}

// One output reused for texts that shrink and grow across the piece size: each conversion gives
// the whole text and nothing of the one before.
TEST(StringConversionsTest, ReusedOutputs) {
  std::u16string piece = u"Gr\u00fc\u00dfe \U0001F600 \xdc00 ";
  Utf8String narrow;
  WString wide;
  Utf16Buffer units;
  // The order alternates long and short texts around 2048. The piece has 11 units, so a size can
  // also split its emoji: 700 is 63 pieces and 7 units, and the last unit is a lone lead
  // surrogate.
  for (size_t size : {3000, 16, 0, 2048, 2049, 5, 700, 1, 9000, 2}) {
    std::u16string text;
    while (text.size() < size) text += piece;
    text.resize(size);
    KSU::WCharToUtf8(narrow, text.c_str());
    ASSERT_EQ(std::string(narrow), IcuToUtf8(text)) << size;
    // A copy, so that the source of the next two conversions is separate from the reused output.
    const std::string bytes = narrow;
    KSU::Utf8ToWChar(wide, bytes.c_str());
    ASSERT_EQ(std::u16string(wide), IcuFromUtf8(bytes)) << size;
    KSU::Utf8ToUtf16(units, bytes.c_str());
    const std::u16string expected = bytes.empty() ? u"" : IcuFromUtf8(bytes) + u'\0';
    ASSERT_EQ(std::u16string(units.begin(), units.end()), expected) << size;
  }
}

TEST(StringConversionsTest, Utf8ToWChar) {
  struct Case {
    const char* in;
    size_t count;
    std::u16string out;
  };
  // The count is in bytes and is an upper limit: "ab\0cd" with 5 still ends at the zero. A count
  // of 1 splits the two bytes of U+00E9, and the part that is left becomes U+FFFD.
  const Case cases[] = {
      {nullptr, KSU::kWholeText, u""},
      {"", KSU::kWholeText, u""},
      {"abc", 0, u""},
      {"abc", 2, u"ab"},
      {"ab\0cd", 5, u"ab"},
      {"caf\xc3\xa9", KSU::kWholeText, u"caf\u00e9"},
      {"\xf0\x9f\x98\x80", KSU::kWholeText, u"\U0001F600"},
      {"a\xff"
       "b",
       KSU::kWholeText, u"a\ufffdb"},
      {"a\xe2\x82", KSU::kWholeText, u"a\ufffd"},
      {"\xc3\xa9", 1, u"\ufffd"},
  };
  for (const auto& c : cases) {
    WString out(u"junk");
    EXPECT_EQ(KSU::Utf8ToWChar(out, c.in, c.count), KovraneStatus::SUCCESS);
    EXPECT_EQ(out, c.out) << (c.in ? c.in : "(null)");
  }
}

TEST(StringConversionsTest, BufferForms) {
  // Converting UTF-8 into a fixed wide buffer is all or nothing: "abcd" does not fit in three
  // units and leaves an empty text, not "ab". With size 0 the buffer is not written at all, not
  // even a terminator.
  WChar buffer[3] = {u'?', u'?', u'?'};
  EXPECT_EQ(KSU::Utf8ToWChar(buffer, "abcd", 3), buffer);
  EXPECT_EQ(WString(buffer), u"");
  KSU::Utf8ToWChar(buffer, "ab", 3);
  EXPECT_EQ(WString(buffer), u"ab");
  KSU::Utf8ToWChar(buffer, nullptr, 3);
  EXPECT_EQ(WString(buffer), u"");
  buffer[0] = u'?';
  KSU::Utf8ToWChar(buffer, "ab", 0);
  EXPECT_EQ(buffer[0], u'?');
  KSU::LocaleCharToWChar(buffer, "\xe9", LangCodePage::Latin1, 3);
  EXPECT_EQ(WString(buffer), u"\u00e9");
  KSU::CurrentLocaleCharToWChar(buffer, "\xc3\xa9z", 3);
  EXPECT_EQ(WString(buffer), u"\u00e9z");

  // The opposite direction cuts the text to what fits instead of emptying it, so "abcd" gives "ab"
  // here.
  char bytes[3];
  EXPECT_EQ(KSU::WCharToCurrentLocaleChar(bytes, u"abcd", 3), bytes);
  EXPECT_STREQ(bytes, "ab");
  // A cut never falls inside a character.
  KSU::WCharToCurrentLocaleChar(bytes, u"a\u00e9", 3);
  EXPECT_STREQ(bytes, "a");
  KSU::WCharToCurrentLocaleChar(bytes, u"\u00e9", 3);
  EXPECT_STREQ(bytes, "\xc3\xa9");
  char wider[5];
  // The emoji would need 1 + 4 bytes and a terminator, 6 in all, so only the "a" stays in the five
  // bytes.
  KSU::WCharToCurrentLocaleChar(wider, u"a\U0001F600", 5);
  EXPECT_STREQ(wider, "a");
  KSU::WCharToCurrentLocaleChar(wider, u"ab\u20ac", 5);
  EXPECT_STREQ(wider, "ab");

  // Double-byte code page: keep whole characters only.
  if (KSU::IsValidCodePage(static_cast<LangCodePage>(932))) {
    platform::SetSystemCodePage(932);
    KSU::WCharToCurrentLocaleChar(bytes, u"a\u3042", 3);
    EXPECT_STREQ(bytes, "a");
    KSU::WCharToCurrentLocaleChar(bytes, u"\u3042", 3);
    EXPECT_EQ(std::string(bytes), "\x82\xa0");
    platform::SetSystemCodePage(0);
  }
}

TEST(StringConversionsTest, Utf16Vectors) {
  Utf16Buffer out{u'x'};
  KSU::Utf8ToUtf16(out, "");
  // Empty UTF-8 gives a buffer without even a terminator, unlike WCharToUtf16 below, which stores
  // a single zero for empty or null text.
  EXPECT_TRUE(out.empty());
  KSU::Utf8ToUtf16(out, "a\xc3\xa9");
  EXPECT_EQ(out, (Utf16Buffer{u'a', u'\u00e9', 0}));
  // Room for the text and its terminator is made once.
  const std::string large(100000, 'k');
  KSU::Utf8ToUtf16(out, large.c_str());
  ASSERT_EQ(out.size(), large.size() + 1);
  EXPECT_EQ(out.back(), 0);
  EXPECT_EQ(out.capacity(), out.size());
  KSU::WCharToUtf16(out, u"");
  EXPECT_EQ(out, (Utf16Buffer{0}));
  KSU::WCharToUtf16(out, nullptr);
  EXPECT_EQ(out, (Utf16Buffer{0}));
  KSU::WCharToUtf16(out, u"abcd", 2);
  EXPECT_EQ(out, (Utf16Buffer{u'a', u'b', 0}));
  WString w;
  KSU::Utf16ToWChar(w, u"abcd", 3);
  EXPECT_EQ(w, u"abc");
  KSU::Utf16ToWChar(w, nullptr);
  EXPECT_EQ(w, u"");
}

TEST(StringConversionsTest, BoundedUnitCopy) {
  g_conversionReports = 0;
  platform::SetInvalidParameterHandler(&CountConversionReport);
  // Room for three units and a terminator. What counts is the text after the cut, so two units
  // taken from "abcdef" fit.
  WChar dest[4];
  EXPECT_EQ(KSU::Utf16ToWChar(dest, 4, u"abc", KSU::kWholeText), KovraneStatus::SUCCESS);
  EXPECT_EQ(WString(dest), u"abc");
  EXPECT_EQ(KSU::WCharToUtf16(dest, 4, u"abcdef", 2), KovraneStatus::SUCCESS);
  EXPECT_EQ(WString(dest), u"ab");
  EXPECT_EQ(g_conversionReports, 0);
  // Does not fit: empty text, the report, and an error.
  EXPECT_EQ(KSU::Utf16ToWChar(dest, 4, u"abcd", KSU::kWholeText), KovraneStatus::ERROR);
  EXPECT_EQ(WString(dest), u"");
  EXPECT_EQ(g_conversionReports, 1);
  // A null destination is an error that is reported like a text that does not fit.
  EXPECT_EQ(KSU::WCharToUtf16(nullptr, 4, u"a", 1), KovraneStatus::ERROR);
  EXPECT_EQ(g_conversionReports, 2);
  platform::SetInvalidParameterHandler(nullptr);

  // CopyUtf16 cuts a text that is too long instead of failing, and still writes the terminator.
  KSU::CopyUtf16(dest, 4, u"abcdef");
  EXPECT_EQ(WString(dest), u"abc");
  KSU::CopyUtf16(dest, 4, u"ab");
  EXPECT_EQ(WString(dest), u"ab");
}

TEST(StringConversionsTest, LengthsAndComparison) {
  EXPECT_EQ(KSU::Utf16Len(u"abc"), 3u);
  EXPECT_EQ(KSU::Utf16Len(nullptr), 0u);
  struct Case {
    const char16_t *a, *b;
    int result;
  };
  // Results are exactly -1, 0 or 1. A prefix sorts before the longer text, and U+FFFF above "a"
  // shows that units compare as unsigned values.
  const Case cases[] = {{u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"b", u"abc", 1},
                        {u"ab", u"abc", -1}, {u"\uffff", u"a", 1}, {u"", u"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(KSU::CompareUtf16(c.a, c.b), c.result);
    EXPECT_EQ(KSU::CompareUtf16WChar(c.a, c.b), c.result);
  }
  struct Logical {
    const char16_t* text;
    size_t count;
    size_t chars;
  };
  // A surrogate pair counts as one character, and half a pair at the end is not counted: of "a",
  // emoji, "b", two units give 1 and three units give 2.
  const Logical logical[] = {
      {u"abc", 3, 3},          {u"abc", 2, 2},          {u"a\U0001F600b", 4, 3},
      {u"a\U0001F600b", 2, 1}, {u"a\U0001F600b", 3, 2}, {u"ab", KSU::kWholeText, 2},
  };
  for (const auto& c : logical) EXPECT_EQ(KSU::ComputeNumLogicalChars(c.text, c.count), c.chars);
  const char* utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  // The characters take 1, 2, 3, 4 and 1 bytes, so the offsets are their running sums, ending at
  // the terminator.
  const size_t offsets[] = {0, 1, 3, 6, 10, 11};
  for (size_t n = 0; n < std::size(offsets); ++n) {
    EXPECT_EQ(KSU::ComputeByteOffsetOfLogicalChar(utf8, n), offsets[n]);
  }
  // A lead byte cut by the end never steps over the terminator.
  EXPECT_EQ(KSU::ComputeByteOffsetOfLogicalChar("a\xf0", 2), 2u);
}

TEST(StringConversionsTest, CodePages) {
  WString w;
  // The Latin1 page treats 0x80 as the euro sign, as windows-1252 does, and the way back below
  // gives 0x80 again.
  EXPECT_EQ(KSU::LocaleCharToWChar(w, "caf\xe9\x80", LangCodePage::Latin1), KovraneStatus::SUCCESS);
  EXPECT_EQ(w, u"caf\u00e9\u20ac");
  EXPECT_EQ(KSU::LocaleCharToWChar(w, "caf\xe9", LangCodePage::Latin1, 2), KovraneStatus::SUCCESS);
  EXPECT_EQ(w, u"ca");
  // An unknown page is handled differently by direction: reading from it succeeds with an empty
  // text, while writing to it, further down, gives ERROR. Both clear the old output.
  EXPECT_EQ(KSU::LocaleCharToWChar(w, "x", static_cast<LangCodePage>(4242)),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(w, u"");
  AString a("junk");
  EXPECT_EQ(KSU::WCharToLocaleChar(a, LangCodePage::Latin1, u"\u00e9\u0100\u20ac"),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(a, "\xe9?\x80");
  EXPECT_EQ(KSU::WCharToLocaleChar(a, LangCodePage::Utf8, u"a\xd800"), KovraneStatus::SUCCESS);
  EXPECT_EQ(a, "a\xef\xbf\xbd");
  EXPECT_EQ(KSU::WCharToLocaleChar(a, static_cast<LangCodePage>(4242), u"x"), KovraneStatus::ERROR);
  EXPECT_EQ(a, "");
  EXPECT_EQ(KSU::WCharToLocaleChar(a, LangCodePage::Latin1, nullptr), KovraneStatus::SUCCESS);
  EXPECT_EQ(KSU::WCharToCurrentLocaleChar(a, u"\u20ac"), KovraneStatus::SUCCESS);
  EXPECT_EQ(a, "\xe2\x82\xac");
  LangCodePage cp = LangCodePage::Unknown;
  EXPECT_EQ(KSU::GetCurrentCodePage(cp), KovraneStatus::SUCCESS);
  // Holds only if earlier tests have set the system code page back to 0.
  EXPECT_EQ(cp, LangCodePage::Utf8);
  EXPECT_TRUE(KSU::IsValidCodePage(LangCodePage::Utf8));
  EXPECT_TRUE(KSU::IsValidCodePage(LangCodePage::Latin1));
  EXPECT_FALSE(KSU::IsValidCodePage(static_cast<LangCodePage>(4242)));
}

TEST(StringConversionsTest, InvalidUtf8Sequence) {
  struct Case {
    const char* text;
    bool invalid;
  };
  // Null and empty text count as valid. Overlong forms, encoded surrogates, values above U+10FFFF
  // and sequences cut by the end count as invalid.
  const Case cases[] = {{nullptr, false},          {"", false},
                        {"abc\xc3\xa9", false},    {"\xf0\x9f\x98\x80", false},
                        {"a\xff", true},           {"\xc0\xaf", true},
                        {"\xed\xa0\x80", true},    {"\xe2\x82", true},
                        {"\xf4\x90\x80\x80", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(KSU::IsInvalidUtf8Sequence(c.text), c.invalid) << (c.text ? c.text : "(null)");
  }
}

TEST(StringConversionsTest, DecimalSeparator) {
  WString sep;
  EXPECT_EQ(KSU::GetDecimalSeparator(sep), KovraneStatus::SUCCESS);
  EXPECT_FALSE(sep.empty());
}

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(StringConversionsTest, TranscodeStringDirect) {
  struct Case {
    const char* source;
    std::vector<uint8_t> input;
    const char* target;
    KovraneStatus status;
    std::vector<uint8_t> output;
  };
  // Ill-formed input is an ERROR here, not a U+FFFD as in the conversions above. The emoji U+1F600
  // links many rows: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D and lower ten
  // 0x200 give DE00, stored low byte first as 3D D8 00 DE.
  const Case cases[] = {
      {"UTF-32LE", Bytes({0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0}), "UTF-8", KovraneStatus::SUCCESS,
       Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80})},
      {"UTF-32LE", Bytes({0x00, 0x00, 0x11, 0}), "UTF-8", KovraneStatus::ERROR, {}},
      {"UTF-32LE", Bytes({0x00, 0xD8, 0, 0}), "CP65001", KovraneStatus::ERROR, {}},
      {"UTF-8", Bytes({0x41, 0xC3, 0xA9}), "UTF-32LE", KovraneStatus::SUCCESS,
       Bytes({0x41, 0, 0, 0, 0xE9, 0, 0, 0})},
      {"UTF-8", Bytes({0xC0, 0x80}), "UTF-32LE", KovraneStatus::ERROR, {}},
      {"UTF-8", Bytes({0x41, 0xE2, 0x82}), "UTF-32LE", KovraneStatus::ERROR, {}},
      {"UTF-32LE", Bytes({0x00, 0xF6, 0x01, 0}), "UTF-16LE", KovraneStatus::SUCCESS,
       Bytes({0x3D, 0xD8, 0x00, 0xDE})},
      {"UTF-16LE", Bytes({0x3D, 0xD8, 0x00, 0xDE, 0x41, 0}), "UTF-8", KovraneStatus::SUCCESS,
       Bytes({0xF0, 0x9F, 0x98, 0x80, 0x41})},
      {"UTF-16LE", Bytes({0x00, 0xDC}), "UTF-8", KovraneStatus::ERROR, {}},
      {"UTF-16LE", Bytes({0x3D, 0xD8}), "UTF-8", KovraneStatus::ERROR, {}},
      {"UTF-16LE", Bytes({0x3D, 0xD8, 0x41, 0}), "UTF-8", KovraneStatus::ERROR, {}},
      {"CP65001", Bytes({0xF0, 0x9F, 0x98, 0x80}), "UTF-16", KovraneStatus::SUCCESS,
       Bytes({0x3D, 0xD8, 0x00, 0xDE})},
      {"UTF-16LE", Bytes({0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}), "UTF-32LE", KovraneStatus::SUCCESS,
       Bytes({0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0})},
      // Everything else goes through ICU.
      {"UTF-8", Bytes({0xC3, 0xA9}), "UTF-16LE", KovraneStatus::SUCCESS, Bytes({0xE9, 0})},
      {"ISO-8859-1", Bytes({0x63, 0xE9}), "UTF-8", KovraneStatus::SUCCESS,
       Bytes({0x63, 0xC3, 0xA9})},
      {"UTF-8", Bytes({0xE2, 0x82, 0xAC}), "windows-1252", KovraneStatus::SUCCESS, Bytes({0x80})},
      {"UTF-8", {}, "ISO-8859-1", KovraneStatus::SUCCESS, {}},
      {"utf-8", Bytes({0x41}), "UTF-32LE", KovraneStatus::SUCCESS, Bytes({0x41, 0, 0, 0})},
      // "CP65001" is UTF-8 on the ICU pairs too.
      {"CP65001", Bytes({0xC3, 0xA9}), "UTF-16LE", KovraneStatus::SUCCESS, Bytes({0xE9, 0})},
      {"CP65001", Bytes({0xE2, 0x82, 0xAC}), "windows-1252", KovraneStatus::SUCCESS, Bytes({0x80})},
      {"ISO-8859-1", Bytes({0x63, 0xE9}), "CP65001", KovraneStatus::SUCCESS,
       Bytes({0x63, 0xC3, 0xA9})},
      {"CP65001", Bytes({0x41}), "CP65001", KovraneStatus::SUCCESS, Bytes({0x41})},
      {"no-such-encoding", Bytes({0x41}), "UTF-8", KovraneStatus::ERROR, {}},
      {"UTF-8", Bytes({0x41}), "no-such-encoding", KovraneStatus::ERROR, {}},
  };
  for (const auto& c : cases) {
    // The byte already in the output shows that a success replaces the content and does not append
    // to it.
    std::vector<uint8_t> out{0x55};
    EXPECT_EQ(KSU::TranscodeStringDirect(out, c.target, c.input.data(), c.input.size(), c.source),
              c.status)
        << c.source << " -> " << c.target;
    // The output is compared on success alone; this test sets no rule for its content after an
    // error.
    if (c.status == KovraneStatus::SUCCESS) {
      EXPECT_EQ(out, c.output) << c.source << " -> " << c.target;
    }
  }
  // Output longer than the input: the buffers grow.
  std::vector<uint8_t> input(300, 0x41), out;
  EXPECT_EQ(KSU::TranscodeStringDirect(out, "UTF-32BE", input.data(), input.size(), "US-ASCII"),
            KovraneStatus::SUCCESS);
  // Each of the 300 ASCII bytes becomes one four-byte unit.
  EXPECT_EQ(out.size(), 1200u);
}

TEST(ScopedStackBufferTest, InlineUntilItMustGrow) {
  ScopedStackBuffer<511> buffer;
  void* inlineData = buffer.Allocate(511);
  EXPECT_FALSE(buffer.IsOnHeap());
  // One byte more than the inline size moves the data to the heap, so a pointer from an earlier
  // Allocate no longer names the current storage.
  buffer.Allocate(512);
  EXPECT_TRUE(buffer.IsOnHeap());
  EXPECT_NE(buffer.Data(), inlineData);
  EXPECT_GE(buffer.Size(), 512u);
  // A small request goes back to the inline storage at its old address, even after the heap was in
  // use.
  buffer.Allocate(10);
  EXPECT_FALSE(buffer.IsOnHeap());
  EXPECT_EQ(buffer.Data(), inlineData);
  ScopedStackBuffer<256> big(100000);  // freed at its end (the leak check of the sanitizer build)
  EXPECT_TRUE(big.IsOnHeap());
}

}  // namespace
