/*
 * Checks the zt text holders, which keep UTF-8, UTF-16 or UTF-32 text behind one base type, and
 * the conversions between them. Text goes in through a UString or a holder, is converted to the
 * kind the target already has, and is read back and compared. Malformed input must raise
 * std::range_error and leave the target as it was. The facet tests call the conversion steps
 * directly, where cut input and a full output buffer come back as result codes instead of
 * exceptions.
 */
#include <gtest/gtest.h>

#include <locale>
#include <memory>
#include <stdexcept>
#include <string>

#include <kovrane/zt/ustring.h>

using namespace zt;

namespace {

std::string narrow(const UString& s) {
  auto* text = dynamic_cast<const std::string*>(s.getStr());
  return text ? *text : "<none>";
}

std::u16string wide(const UString& s) {
  auto* text = dynamic_cast<const std::u16string*>(s.getStr());
  return text ? *text : u"<none>";
}

}  // namespace

TEST(UStringTest, ConvertsBetweenKinds) {
  UString w(u"");
  // The target's kind decides the direction: w stays 16-bit and receives the bytes c3 a9 as the
  // single unit 00e9.
  w.assignConverted(UString("\xc3\xa9"));
  EXPECT_EQ(wide(w), u"\u00e9");
  UString n("");
  n.assignConverted(UString(u"\u00e9"));
  EXPECT_EQ(narrow(n), "\xc3\xa9");

  UString w2(u"");
  w2.assignConverted(UString("\xf0\x9f\x98\x80"));
  EXPECT_EQ(wide(w2), u"\xd83d\xde00");
  UString back("");
  back.assignConverted(w2);
  EXPECT_EQ(narrow(back), "\xf0\x9f\x98\x80");
  EXPECT_EQ(w2.getStr()->getKind(), 2);
  EXPECT_EQ(back.getStr()->getKind(), 1);
  // A request for the other kind yields nothing.
  EXPECT_EQ(narrow(w2), "<none>");
}

TEST(UStringTest, InvalidInputRaisesBadConversionAndKeepsText) {
  // In order: a byte UTF-8 never uses, a lead byte with nothing after it, 0x110000 (one past the
  // last code point), the surrogate d800, and a zero spelled in two bytes.
  const char* badNarrow[] = {"\xff", "\xc3", "\xf4\x90\x80\x80", "\xed\xa0\x80", "\xc0\x80"};
  for (const char* bad : badNarrow) {
    UString w(u"kept");
    try {
      w.assignConverted(UString(bad));
      ADD_FAILURE() << "no error";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
    EXPECT_EQ(wide(w), u"kept");
  }
  // The trail surrogate has no lead before it. The valid "a" ahead of it must not reach the target
  // either.
  const char16_t lone[] = {u'a', 0xDC00, 0};
  UString n("kept");
  EXPECT_THROW(n.assignConverted(UString(lone)), std::range_error);
  EXPECT_EQ(narrow(n), "kept");
}

TEST(UStringTest, HoldersAndAssignment) {
  UString none;
  UString a("abc");
  a = none;
  EXPECT_EQ(a.getStr(), nullptr);
  // Without a holder there is no kind to convert to, so the null stays.
  a.assignConverted(UString("x"));
  EXPECT_EQ(a.getStr(), nullptr);

  UString b(u"wide");
  // Plain assignment takes over the source's kind, unlike assignConverted.
  a = b;
  EXPECT_EQ(wide(a), u"wide");
  UString copy(a);
  EXPECT_EQ(wide(copy), u"wide");
  a = a;
  EXPECT_EQ(wide(a), u"wide");
}

TEST(UStringTest, CompareCopyAppend) {
  UString a("a"), b("b"), wa(u"a");
  // The result is a code, not a sign: 0 for different kinds, 1 for less, 2 for equal, 3 for
  // greater.
  EXPECT_EQ(a.getStr()->compare(wa.getStr()), 0);
  EXPECT_EQ(a.getStr()->compare(b.getStr()), 1);
  EXPECT_EQ(a.getStr()->compare(UString("a").getStr()), 2);
  EXPECT_EQ(b.getStr()->compare(a.getStr()), 3);

  UString abc("abc");
  char buf[3] = {'x', 'x', 'x'};
  // The size counts bytes and includes the closing zero, as does the result: 3 bytes hold "ab" and
  // its zero.
  EXPECT_EQ(abc.getStr()->copyTo(buf, 3), 3u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(abc.getStr()->copyTo(buf, 0), 0u);
  EXPECT_EQ(abc.getStr()->copyTo(nullptr, 3), 0u);

  UString wabc(u"abc");
  char16_t wbuf[3];
  EXPECT_EQ(wabc.getStr()->copyTo(wbuf, sizeof wbuf), 6u);
  EXPECT_EQ(std::u16string(wbuf), u"ab");
  // One byte cannot hold even a 16-bit zero, so nothing is written.
  EXPECT_EQ(wabc.getStr()->copyTo(wbuf, 1), 0u);

  UString_Str_String holder("x");
  EXPECT_TRUE(holder.append(UString("yz").getStr()));
  EXPECT_FALSE(holder.append(UString(u"w").getStr()));
  EXPECT_EQ(holder.length(), 3u);
  EXPECT_TRUE(holder.isSameKind(UString("").getStr()));
  // The caller owns what newEmpty and clone return, hence the unique_ptr.
  std::unique_ptr<UString_Str_Base> fresh(holder.newEmpty());
  EXPECT_EQ(fresh->length(), 0u);
  EXPECT_EQ(fresh->getKind(), 1);
}

TEST(UStringTest, ZeroInsideNarrowTextCutsTheCopy) {
  UString_Str_String withZero(std::string("ab\0cd", 5));
  UString_Str_String target;
  // Copying stops at the first zero even between holders of the same kind, so 5 stored characters
  // become 2.
  target.assign(&withZero);
  EXPECT_EQ(target.text(), "ab");
  UString_Str_WString wtarget;
  wtarget.assign(&withZero);
  EXPECT_EQ(wtarget.text(), u"ab");
}

// 32-bit text as a source of both kinds and as a holder of its own (kind 4).
TEST(UStringTest, ThirtyTwoBitHolders) {
  // The 9 units are the 8 written ones, with the zero in the middle, and the literal's own closing
  // zero.
  const UString_Str<char32_t> source(std::u32string(U"\u00e9\U0001F600x\0tail", 9));
  UString_Str_String narrowHolder;
  narrowHolder.assign(&source);
  EXPECT_EQ(narrowHolder.text(), "\xc3\xa9\xf0\x9f\x98\x80x");  // up to the zero
  UString_Str_WString wideHolder;
  wideHolder.assign(&source);
  EXPECT_EQ(wideHolder.text(), u"\u00e9\xd83d\xde00x");

  UString_Str<char32_t> target(U"old");
  EXPECT_EQ(target.getKind(), 4);
  target.assign(UString("a\xf0\x9f\x98\x80").getStr());
  EXPECT_EQ(target.text(), U"a\U0001F600");
  target.assign(UString(u"\xd83d\xde00z").getStr());
  EXPECT_EQ(target.text(), U"\U0001F600z");
  target.assign(&source);
  EXPECT_EQ(target.text(), U"\u00e9\U0001F600x");
  // Unlike assign, compare looks past the zero: the target's 3 units are the start of the source's
  // 9.
  EXPECT_EQ(target.compare(&source), 1);  // a prefix sorts first
  EXPECT_EQ(target.compare(UString("x").getStr()), 0);
  EXPECT_FALSE(target.isSameKind(&wideHolder));

  std::unique_ptr<UString_Str_Base> copy(target.clone());
  EXPECT_EQ(copy->getKind(), 4);
  EXPECT_EQ(dynamic_cast<const std::u32string&>(*copy), U"\u00e9\U0001F600x");
  char32_t buffer[3];
  EXPECT_EQ(copy->copyTo(buffer, sizeof buffer), 12u);
  EXPECT_EQ(std::u32string(buffer), U"\u00e9\U0001F600");
  std::unique_ptr<UString_Str_Base> empty(copy->newEmpty());
  EXPECT_EQ(empty->length(), 0u);
  EXPECT_TRUE(empty->isSameKind(copy.get()));
}

TEST(UStringTest, InvalidThirtyTwoBitTextRaisesBadConversion) {
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    // The valid "a" comes first, so a holder that stored text while still converting would lose
    // "kept".
    const UString_Str<char32_t> source(std::u32string{U'a', bad});
    UString_Str_String narrowHolder("kept");
    UString_Str_WString wideHolder(u"kept");
    try {
      narrowHolder.assign(&source);
      ADD_FAILURE() << "no error";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion");
    }
    EXPECT_THROW(wideHolder.assign(&source), std::range_error);
    EXPECT_EQ(narrowHolder.text(), "kept");
    EXPECT_EQ(wideHolder.text(), u"kept");
  }
  UString_Str<char32_t> target(U"kept");
  EXPECT_THROW(target.assign(UString("\xed\xa0\x80").getStr()), std::range_error);
  EXPECT_EQ(target.text(), U"kept");
}

// The facet as a converting object of the standard library uses it, and its steps on cut input
// and small output.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(UStringFacetTest, ConvertsThroughTheStandardConvertingObject) {
  std::wstring_convert<UString_Facet<char16_t>, char16_t> to16;
  EXPECT_EQ(to16.from_bytes("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\xd83d\xde00");
  EXPECT_EQ(to16.to_bytes(u"\u00e9\xd83d\xde00"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_THROW(to16.from_bytes("\xc0\x80"), std::range_error);
  std::wstring_convert<UString_Facet<char32_t>, char32_t> to32;
  EXPECT_EQ(to32.from_bytes("a\xf4\x8f\xbf\xbf"), U"a\U0010FFFF");
  EXPECT_EQ(to32.to_bytes(U"\U0010FFFF"), "\xf4\x8f\xbf\xbf");
  // Built from a number because a literal cannot name a code point above 10FFFF.
  EXPECT_THROW(to32.to_bytes(std::u32string(1, char32_t(0x110000))), std::range_error);
}

TEST(UStringFacetTest, CutInputAndSmallOutputArePartial) {
  using Facet = UString_Facet<char16_t>;
  struct Open : Facet {  // the protected steps through the public ones
    using Facet::Facet;
  } facet;
  // One state goes through the calls below, and each starts again from the beginning, so an
  // earlier partial result must not affect a later one.
  std::mbstate_t state{};
  const char bytes[] = "a\xf0\x9f\x98\x80";
  const char* fromNext = nullptr;
  char16_t units[4];
  char16_t* toNext = nullptr;
  // Cut inside the 4-byte sequence: the "a" and partial.
  EXPECT_EQ(facet.in(state, bytes, bytes + 3, fromNext, units, units + 4, toNext), Facet::partial);
  // The input pointer stops before the cut sequence, so a caller can resume there once more bytes
  // arrive.
  EXPECT_EQ(fromNext - bytes, 1);
  EXPECT_EQ(toNext - units, 1);
  // Room for one unit only: the pair does not fit.
  EXPECT_EQ(facet.in(state, bytes, bytes + 5, fromNext, units, units + 2, toNext), Facet::partial);
  // One of the two units is still free, but half a pair is never written.
  EXPECT_EQ(toNext - units, 1);
  EXPECT_EQ(facet.in(state, bytes, bytes + 5, fromNext, units, units + 4, toNext), Facet::ok);
  EXPECT_EQ(std::u16string(units, toNext), u"a\xd83d\xde00");

  const char16_t pair[] = {u'\xd83d', u'\xde00', u'\xdc00'};
  const char16_t* wideNext = nullptr;
  char out[8];
  char* outNext = nullptr;
  // A lead surrogate at the end is partial, not an error, because its trail may still follow.
  EXPECT_EQ(facet.out(state, pair, pair + 1, wideNext, out, out + 8, outNext), Facet::partial);
  EXPECT_EQ(facet.out(state, pair, pair + 2, wideNext, out, out + 3, outNext), Facet::partial);
  EXPECT_EQ(outNext, out);
  // Text before the bad unit stays converted, and the input pointer marks the unit that failed.
  EXPECT_EQ(facet.out(state, pair, pair + 3, wideNext, out, out + 8, outNext), Facet::error);
  EXPECT_EQ(wideNext - pair, 2);  // the lone trail surrogate
  EXPECT_EQ(std::string(out, outNext), "\xf0\x9f\x98\x80");

  // 3 units at most: "a" and the pair (5 bytes), not the "b" after them.
  const char text[] =
      "a\xf0\x9f\x98\x80"
      "b";
  // The "b" has a literal of its own because \x80b would read as one escape.
  EXPECT_EQ(facet.length(state, text, text + 6, 3), 5);
  // After "a" one unit is left, too few for the pair, so only 1 byte counts.
  EXPECT_EQ(facet.length(state, text, text + 6, 2), 1);
  EXPECT_EQ(facet.max_length(), 4);
  EXPECT_FALSE(facet.always_noconv());
}
#pragma GCC diagnostic pop
