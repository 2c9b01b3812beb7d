#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zt/ustring.h"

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
  a.assignConverted(UString("x"));
  EXPECT_EQ(a.getStr(), nullptr);

  UString b(u"wide");
  a = b;
  EXPECT_EQ(wide(a), u"wide");
  UString copy(a);
  EXPECT_EQ(wide(copy), u"wide");
  a = a;
  EXPECT_EQ(wide(a), u"wide");
}

TEST(UStringTest, CompareCopyAppend) {
  UString a("a"), b("b"), wa(u"a");
  EXPECT_EQ(a.getStr()->compare(wa.getStr()), 0);
  EXPECT_EQ(a.getStr()->compare(b.getStr()), 1);
  EXPECT_EQ(a.getStr()->compare(UString("a").getStr()), 2);
  EXPECT_EQ(b.getStr()->compare(a.getStr()), 3);

  UString abc("abc");
  char buf[3] = {'x', 'x', 'x'};
  EXPECT_EQ(abc.getStr()->copyTo(buf, 3), 3u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(abc.getStr()->copyTo(buf, 0), 0u);
  EXPECT_EQ(abc.getStr()->copyTo(nullptr, 3), 0u);

  UString wabc(u"abc");
  char16_t wbuf[3];
  EXPECT_EQ(wabc.getStr()->copyTo(wbuf, sizeof wbuf), 6u);
  EXPECT_EQ(std::u16string(wbuf), u"ab");
  EXPECT_EQ(wabc.getStr()->copyTo(wbuf, 1), 0u);

  UString_Str_String holder("x");
  EXPECT_TRUE(holder.append(UString("yz").getStr()));
  EXPECT_FALSE(holder.append(UString(u"w").getStr()));
  EXPECT_EQ(holder.length(), 3u);
  EXPECT_TRUE(holder.isSameKind(UString("").getStr()));
  std::unique_ptr<UString_Str_Base> fresh(holder.newEmpty());
  EXPECT_EQ(fresh->length(), 0u);
  EXPECT_EQ(fresh->getKind(), 1);
}

TEST(UStringTest, ZeroInsideNarrowTextCutsTheCopy) {
  UString_Str_String withZero(std::string("ab\0cd", 5));
  UString_Str_String target;
  target.assign(&withZero);
  EXPECT_EQ(target.text(), "ab");
  UString_Str_WString wtarget;
  wtarget.assign(&withZero);
  EXPECT_EQ(wtarget.text(), u"ab");
}
