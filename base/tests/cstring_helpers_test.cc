/*
 * Checks the C-string helpers: comparison without regard to case, case mapping, bounded copies,
 * tokenizing and memory copies. Comparison has several block-wise paths chosen by processor, so
 * those tests force one path after another with UsePath and put the chosen one back afterwards.
 * The fixture counts invalid-parameter reports, which lets the copy tests see that a refused call
 * is reported as well as answered with an error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include <kovrane/base/allocator.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/crt.h>
#include "../src/stricmp_paths.h"

namespace {

using KSU = KvStringUtilities;

// Reports since SetUp, or since a test last set it to zero; the handler is a plain function and so
// needs a global.
int g_helperReports = 0;
void CountHelperReport(const char*, const char*, const char*, unsigned) { ++g_helperReports; }

class CStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_helperReports = 0;
    platform::SetInvalidParameterHandler(&CountHelperReport);
  }
  void TearDown() override {
    platform::SetInvalidParameterHandler(nullptr);
    // Some tests switch to a UTF-8 locale. Resetting it here also covers a test that skips or
    // fails halfway.
    std::setlocale(LC_ALL, "C");
  }
};

// Reduces a comparison result to -1, 0 or 1, since its size may differ between paths: -32 gives 0
// - 1 = -1.
int Sign(int x) { return (x > 0) - (x < 0); }

// The Stricmp paths this processor has.
std::vector<kvstricmp::Path> SupportedPaths() {
  std::vector<kvstricmp::Path> paths;
  for (kvstricmp::Path path : {kvstricmp::Path::kAvx512, kvstricmp::Path::kAvx2,
                               kvstricmp::Path::kSse2, kvstricmp::Path::kGeneral}) {
    // UsePath answers false for a path that cannot be used. The list keeps the order of the loop,
    // and a later test relies on its first entry being the chosen path.
    if (kvstricmp::UsePath(path)) paths.push_back(path);
  }
  // Probing leaves the last accepted path in force, so the chosen one is put back.
  kvstricmp::UsePath(kvstricmp::ChosenPath());
  return paths;
}

TEST_F(CStringTest, CaseInsensitiveComparisons) {
  struct Case {
    const char *a, *b;
    // The two columns part ways on non-ASCII text. In the last case StricmpAscii meets the signed
    // byte -61 against the terminator's 0 and gives -1, while Stricmp puts the longer text after
    // the shorter.
    int stricmp, stricmpAscii;
  };
  const Case cases[] = {
      {"ABC", "abc", 0, 0},
      {"abc", "abd", -1, -1},
      {"abcd", "abc", 1, 1},
      {"", "", 0, 0},
      {nullptr, "", 0, 0},
      {"\xc3\xa9", "a", 1, -1},  // 0xC3 is -61 as a signed byte
      {"[", "a", -1, -1},        // '[' (0x5B) below 'a' once A to Z are folded
      // Longer than one 16-byte block, with the difference or the end in the second block.
      {"abcdefghijklmnopqrstuvwxyz0123", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 0, 0},
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ!", -1, -1},
      {"abcdefghijklmnopqrstuvwxyz1", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0", 1, 1},
      {"abcdefghijklmnopq\xc3\xa9", "ABCDEFGHIJKLMNOPQ\xc3\xa9", 0, 0},
      {"b-and-then-\xc3\xa9", "a", 1, 1},  // non-ASCII after the difference: the wide path
      // Across 32-byte blocks: the end, the difference or non-ASCII text in the second one.
      {"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 0, 0},
      {"abcdefghijklmnopqrstuvwxyz012345x", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345Y", -1, -1},
      {"abcdefghijklmnopqrstuvwxyz012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 1, 1},
      {"a-rest-longer-than-one-block-of-32-bytes", "b", -1, -1},
      {"a-rest-longer-than-one-block-of-32-\xc3\xa9", "b", -1, -1},
      {"abcdefghijklmnopqrstuvwxyz012345\xc3\xa9", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\xc3\xa9", 0,
       0},
      {"ab\xc3\xa9", "ab\xc3\xa9", 0, 0},
      {"ab\xc3\xa9", "ab", 1, -1},
  };
  for (kvstricmp::Path path : SupportedPaths()) {
    ASSERT_TRUE(kvstricmp::UsePath(path));
    for (const auto& c : cases) {
      EXPECT_EQ(Sign(KSU::Stricmp(c.a, c.b)), c.stricmp)
          << (c.a ? c.a : "(null)") << " " << c.b << ", path " << static_cast<int>(path);
    }
  }
  ASSERT_TRUE(kvstricmp::UsePath(kvstricmp::ChosenPath()));
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(KSU::StricmpAscii(c.a, c.b)), c.stricmpAscii) << (c.a ? c.a : "(null)");
  }
  // Non-ASCII text longer than the stack room for its wide form.
  const std::string longer = std::string(300, 'q') + "\xc3\xa9";
  // Each text is 300 letters and a two-byte character, so the difference in case runs through many
  // blocks before the non-ASCII end.
  EXPECT_EQ(KSU::Stricmp(longer.c_str(), (std::string(300, 'Q') + "\xc3\xa9").c_str()), 0);
  EXPECT_GT(KSU::Stricmp(longer.c_str(), (std::string(300, 'q') + "f").c_str()), 0);
  // The texts differ right after the 300th letter, which the count keeps out of the comparison.
  EXPECT_EQ(KSU::Strnicmp(longer.c_str(), (std::string(300, 'Q') + "x").c_str(), 300), 0);
  EXPECT_EQ(KSU::Strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_LT(KSU::Strnicmp("ABCx", "abcy", 4), 0);
  EXPECT_EQ(KSU::Wcsicmp(u"HeLLo", u"hello"), 0);
  // Unfolded, 'a' (0x61) would come after 'B' (0x42); the expected order holds because both are
  // folded first.
  EXPECT_LT(KSU::Wcsicmp(u"a", u"B"), 0);
  EXPECT_LT(KSU::Wcsicmp(u"\u00e9a", u"\u00e9B"),
            0);  // equal units, then a difference in case and letter
  EXPECT_GT(KSU::Wcsicmp(u"\u00e9ab", u"\u00e9A"), 0);
  EXPECT_EQ(KSU::Wcsnicmp(u"ABx", u"aby", 2), 0);
  // Under the "C" locale only A to Z fold; under a user locale all letters do.
  EXPECT_NE(KSU::Stricmp("caf\xc3\xa9", "CAF\xc3\x89"), 0);
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP();
  EXPECT_EQ(KSU::Stricmp("caf\xc3\xa9", "CAF\xc3\x89"), 0);
  EXPECT_EQ(KSU::Strnicmp("\xc3\xa9x", "\xc3\x89y", 1), 0);  // one UTF-16 unit
  EXPECT_EQ(KSU::Wcsicmp(u"\u00e9", u"\u00c9"), 0);
}

// Every path gives the general path's sign for texts that end, differ or turn non-ASCII at each
// place around the 16- and 32-byte block edges, with the texts' ends near a page end (where the
// block paths stop reading whole blocks).
TEST_F(CStringTest, StricmpPathsAgreeAroundBlockAndPageEdges) {
  const std::vector<kvstricmp::Path> paths = SupportedPaths();
  ASSERT_FALSE(paths.empty());
  // The paths were listed from the widest block to the general one, so the processor's choice has
  // to be the first that works.
  EXPECT_EQ(paths.front(), kvstricmp::ChosenPath());
  constexpr size_t kPage = 4096;
  std::vector<char> memory(4 * kPage);
  // Moves up to the next page start, or by a whole page if the memory is already aligned. At least
  // three full pages follow, and the texts use the first and the third.
  char* page = memory.data() + (kPage - reinterpret_cast<uintptr_t>(memory.data()) % kPage);
  // Places: the texts at a page start, and ending 1 to 40 bytes before the next page.
  auto place = [&](char* at, const std::string& text, size_t gap) -> const char* {
    // A gap of at least 1 leaves room for the terminator. With 66 characters and a gap of 7 the
    // text starts at 4023 and its terminator lies at 4089, inside the page of 4096.
    char* start = gap == 0 ? at : at + kPage - text.size() - gap;
    std::memcpy(start, text.c_str(), text.size() + 1);
    return start;
  };
  // Letters and the signs next to A, Z, a and z, whose bit 0x20 flips them into each other.
  const std::string base =
      "Point@Cloud[Exporter]Kovrane`TZV{R02}.dll_and^some~more-text-0123456789";
  // Takes the lengths 0 to 40 one by one, then 53 and 66, which reach past further block edges.
  for (size_t length = 0; length <= 66; length += (length < 40 ? 1 : 13)) {
    const std::string a = base.substr(0, length);
    std::vector<std::string> others = {a, a + "x", a.substr(0, length / 2)};
    for (size_t at = 0; at < length; ++at) {
      std::string changed = a;
      // For a letter this changes the case, so the texts stay equal. For a sign it must make a
      // difference: '@' (0x40) becomes '`' (0x60), which a careless fold would treat as the same.
      changed[at] = static_cast<char>(changed[at] ^ 0x20);  // the other case, or another sign
      others.push_back(changed);
      changed[at] = '\xc3';
      // The two bytes form one character when the changed place is the last; elsewhere 0xC3 stands
      // before an ASCII byte, so the paths must agree on malformed text too.
      others.push_back(changed + "\xa9");
      changed = a;
      changed[at] = '!';
      others.push_back(changed);
    }
    for (const std::string& b : others) {
      for (size_t gap : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{33}}) {
        const char* x = place(page, a, gap);
        // The second text gets another gap (0, 3, 21, 8 or 19), so apart from the first pair the
        // two reach their page ends at different points.
        const char* y = place(page + 2 * kPage, b, (gap * 3) % 40);
        // The general path sets the expected sign. It has to be selected again for each pair,
        // because the loop below leaves another path in force.
        ASSERT_TRUE(kvstricmp::UsePath(kvstricmp::Path::kGeneral));
        const int expected = Sign(KSU::Stricmp(x, y));
        // Both argument orders are checked, as a path may treat its two sides differently near a
        // page end.
        const int reverse = Sign(KSU::Stricmp(y, x));
        for (kvstricmp::Path path : paths) {
          ASSERT_TRUE(kvstricmp::UsePath(path));
          EXPECT_EQ(Sign(KSU::Stricmp(x, y)), expected)
              << "[" << a << "] [" << b << "] gap " << gap << ", path " << static_cast<int>(path);
          EXPECT_EQ(Sign(KSU::Stricmp(y, x)), reverse)
              << "[" << b << "] [" << a << "] gap " << gap << ", path " << static_cast<int>(path);
        }
      }
    }
  }
  ASSERT_TRUE(kvstricmp::UsePath(kvstricmp::ChosenPath()));
}

TEST_F(CStringTest, CaseMappingInPlace) {
  char ascii[] = "MiXed-1";
  EXPECT_STREQ(KSU::Strlwr(ascii), "mixed-1");
  EXPECT_STREQ(KSU::Strupr(ascii), "MIXED-1");
  WChar wide[] = u"MiXed";
  EXPECT_EQ(WString(KSU::Wcslwr(wide)), u"mixed");
  EXPECT_EQ(WString(KSU::Wcsupr(wide)), u"MIXED");
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP();
  char e[] = "caf\xc3\xa9";
  // Both forms of the last letter take two bytes, so the mapping fits in place.
  EXPECT_STREQ(KSU::Strupr(e), "CAF\xc3\x89");
  // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes): the text stays as it is.
  char longer[] = "a\xc9\x90";
  EXPECT_STREQ(KSU::Strupr(longer), "a\xc9\x90");
}

TEST_F(CStringTest, BoundedStringCopies) {
  char dest[4];
  // With kWholeText the copy is cut to fit: 4 bytes hold "abc" and the terminator, and nothing is
  // reported.
  EXPECT_STREQ(KSU::Strncpy(dest, sizeof dest, "abcdef", KSU::kWholeText), "abc");
  EXPECT_STREQ(KSU::Strncpy(dest, sizeof dest, "ab", KSU::kWholeText), "ab");
  EXPECT_STREQ(KSU::Strncpy(dest, sizeof dest, "abcdef", 2), "ab");
  EXPECT_EQ(g_helperReports, 0);
  // An explicit count is not cut. Five characters and a terminator need 6 bytes and there are 4,
  // so the result is empty, errno is set and one report is made.
  EXPECT_STREQ(KSU::Strncpy(dest, sizeof dest, "abcdef", 5), "");
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(g_helperReports, 1);
  WChar wdest[3];
  EXPECT_EQ(WString(KSU::Wcsncpy(wdest, 3, u"abcd", KSU::kWholeText)), u"ab");
  EXPECT_EQ(WString(KSU::Wcsncpy(wdest, 3, u"abcd", 3)), u"");
  EXPECT_EQ(g_helperReports, 2);

  char* copy = KSU::Strdup("text");
  EXPECT_STREQ(copy, "text");
  // The duplicate belongs to the caller and goes back through the allocator's free.
  kovraneAllocator_free(copy, 0);
  WChar* wcopy = KSU::Wcsdup(u"text");
  EXPECT_EQ(WString(wcopy), u"text");
  kovraneAllocator_free(wcopy, 0);
  EXPECT_EQ(KSU::Strdup(nullptr), nullptr);

  char rev[] = "abc";
  EXPECT_STREQ(KSU::Strrev(rev), "cba");
  WChar wrev[] = u"ab";
  EXPECT_EQ(WString(KSU::Wcsrev(wrev)), u"ba");
}

TEST_F(CStringTest, Tokenizers) {
  char text[] = ",,a,b;;c,";
  char* context = nullptr;
  std::vector<std::string> tokens;
  // The first call gets the text and later ones null, continuing from the context. Runs of
  // separators, and separators at either end, give no empty tokens.
  for (char* t = KSU::Strtok(text, ",;", &context); t; t = KSU::Strtok(nullptr, ",;", &context)) {
    tokens.push_back(t);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  WChar wide[] = u" x  y ";
  WChar* wcontext = nullptr;
  std::vector<WString> wtokens;
  for (WChar* t = KSU::Wcstok(wide, u" ", &wcontext); t;
       t = KSU::Wcstok(nullptr, u" ", &wcontext)) {
    wtokens.emplace_back(t);
  }
  EXPECT_EQ(wtokens, (std::vector<WString>{u"x", u"y"}));
}

TEST_F(CStringTest, BoundedMemoryCopies) {
  struct Case {
    bool nullDest, nullSource;
    size_t size, count;
    KovraneStatus status;
    int error;
    // After a refused copy Memcpy clears a destination that exists, while Memmove is not expected
    // to.
    bool zeroFilled;  // Memcpy only
  };
  const Case cases[] = {
      {false, false, 4, 4, KovraneStatus::SUCCESS, 0, false},
      {false, false, 4, 0, KovraneStatus::SUCCESS, 0, false},
      {true, true, 0, 0, KovraneStatus::SUCCESS, 0, false},
      {false, false, 2, 4, KovraneStatus::ERROR, ERANGE, true},
      {false, true, 4, 2, KovraneStatus::ERROR, EINVAL, true},
      {true, false, 4, 2, KovraneStatus::ERROR, EINVAL, false},
  };
  const char source[] = "wxyz";
  for (const auto& c : cases) {
    for (bool move : {false, true}) {
      // A fresh destination without zero bytes, so that clearing it can be told from leaving it
      // alone.
      char dest[4] = {'1', '2', '3', '4'};
      // Cleared first, because a successful copy is expected to leave errno at 0.
      errno = 0;
      g_helperReports = 0;
      void* d = c.nullDest ? nullptr : dest;
      const void* s = c.nullSource ? nullptr : source;
      const KovraneStatus status =
          move ? KSU::Memmove(d, c.size, s, c.count) : KSU::Memcpy(d, c.size, s, c.count);
      EXPECT_EQ(status, c.status) << c.size << " " << c.count << " move " << move;
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(g_helperReports, c.error != 0 ? 1 : 0);
      if (c.status == KovraneStatus::SUCCESS && c.count == 4) {
        EXPECT_EQ(std::memcmp(dest, source, 4), 0);
      }
      if (c.status == KovraneStatus::ERROR && !c.nullDest) {
        // Looks at both ends of the stated size, not of the array: with a size of 2 these are
        // bytes 0 and 1.
        const bool zeroed = dest[0] == 0 && dest[c.size - 1] == 0;
        EXPECT_EQ(zeroed, c.zeroFilled && !move);
      }
    }
  }
  WChar wdest[2] = {u'a', u'b'};
  // Sizes and counts are in wide units: 3 units do not fit in 2, so the copy is refused and the
  // destination cleared.
  EXPECT_EQ(KSU::Wmemcpy(wdest, 2, u"xyz", 3), KovraneStatus::ERROR);
  EXPECT_EQ(wdest[0], 0);
  EXPECT_EQ(KSU::Wmemmove(wdest, 2, u"xy", 2), KovraneStatus::SUCCESS);
  EXPECT_EQ(wdest[1], u'y');
  char unaligned[9] = {};
  const uint64_t value = 0x0102030405060708;
  // Nine bytes leave room for eight at offset 1, an address with no promised alignment for a
  // uint64_t.
  UnalignedMemcpy(unaligned + 1, &value, sizeof value);
  uint64_t back = 0;
  UnalignedMemcpy(&back, unaligned + 1, sizeof back);
  EXPECT_EQ(back, value);
}

}  // namespace
