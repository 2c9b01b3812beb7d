/*
 * Checks two path services that follow Windows rules: matching a name against a search pattern,
 * and completing a path from the working folder. Both run from tables of cases; FixedFolderEnv
 * supplies the working folder, so the results do not depend on where the test runs.
 */
#include <gtest/gtest.h>

#include <kovrane/platform/env.h>
#include <kovrane/platform/unicode.h>

namespace {

TEST(FindPatternTest, MatchesAsTheFolderSearchDoes) {
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool matches;
  };
  const Case cases[] = {
      {u"*", u"anything.txt", true},
      {u"*.*", u"noextension", true},
      {u"*.txt", u"a.TXT", true},
      {u"*.txt", u"a.b.txt", true},
      {u"*.txt", u"a.txt.bak", false},
      {u"*.txt", u"txt", false},
      {u"????.txt", u"olds.txt", true},
      {u"????.txt", u"ab.txt", true},
      {u"????.txt", u"abcde.txt", false},
      {u"b?.txt", u"b1.txt", true},
      {u"b?.txt", u"b12.txt", false},
      {u"a?", u"a", true},
      {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},
      {u"a.*", u"a", true},
      {u"a.*", u"a.log", true},
      {u"a*.", u"abc", true},
      {u"a*.", u"abc.txt", false},
      {u"REPORT", u"report", true},
      {u"rep*t", u"report", true},
      {u"rep*t", u"reports", false},
      {u"*a*b*", u"xaybz", true},
      {u"caf\u00c9*", u"caf\u00e9 noir", true},
      {u"", u"x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::MatchesFindPattern(c.name, c.pattern), c.matches)
        << platform::Utf16ToUtf8(c.pattern) << " ~ " << platform::Utf16ToUtf8(c.name);
  }
}

// The working folder is whatever the test says.
class FixedFolderEnv : public platform::EnvWrapper {
 public:
  explicit FixedFolderEnv(std::u16string folder)
      : EnvWrapper(platform::Env::Default()), folder_(std::move(folder)) {}
  platform::Status GetWorkingFolder(std::u16string* folder) override {
    *folder = folder_;
    return platform::Status();
  }

 private:
  std::u16string folder_;
};

TEST(FullPathTest, CompletesAndResolves) {
  FixedFolderEnv env(u"C:\\work\\dir");
  struct Case {
    const char16_t* path;
    const char16_t* full;
  };
  const Case cases[] = {
      {u"a.txt", u"C:\\work\\dir\\a.txt"},
      {u".\\sub\\..\\b.txt", u"C:\\work\\dir\\b.txt"},
      {u"..\\..\\..\\x", u"C:\\x"},
      {u"\\tmp\\x", u"C:\\tmp\\x"},
      {u"/tmp//x/", u"C:\\tmp\\x\\"},
      {u"C:x", u"C:\\work\\dir\\x"},
      {u"D:x", u"D:\\x"},
      {u"C:", u"C:\\work\\dir"},
      {u"D:\\a\\.\\b\\..\\c", u"D:\\a\\c"},
      {u"C:\\", u"C:\\"},
      {u"C:\\..", u"C:\\"},
      {u"\\\\server\\share\\a\\..\\b", u"\\\\server\\share\\b"},
      {u"\\\\server\\share", u"\\\\server\\share"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
      {u".", u"C:\\work\\dir"},
  };
  for (const auto& c : cases) {
    std::u16string full;
    ASSERT_TRUE(platform::GetFullPathName(&env, c.path, &full)) << platform::Utf16ToUtf8(c.path);
    EXPECT_EQ(full, c.full) << platform::Utf16ToUtf8(c.path);
  }
  std::u16string full;
  EXPECT_EQ(platform::GetFullPathName(&env, u"", &full).cause(),
            platform::ErrorCause::kInvalidName);

  // On a share the root is server and share together, so "\x" keeps both.
  FixedFolderEnv onShare(u"\\\\srv\\sh\\work");
  ASSERT_TRUE(platform::GetFullPathName(&onShare, u"\\x", &full));
  EXPECT_EQ(full, u"\\\\srv\\sh\\x");
  ASSERT_TRUE(platform::GetFullPathName(&onShare, u"y", &full));
  EXPECT_EQ(full, u"\\\\srv\\sh\\work\\y");
}

}  // namespace
