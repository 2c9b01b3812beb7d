/*
 * Checks helpers that split and join Windows-style UTF-16 paths, then wildcard searches over a
 * real temporary folder. The path helpers run through tables of inputs and expected results. The
 * search tests go mostly through one fixture method, which runs both search functions on the same
 * pattern and requires equal names, order and error cause, so a change to one search must be
 * matched in the other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/shell_paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string U8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

TEST(ShellPathsTest, FindExtension) {
  struct Case {
    const char16_t* path;
    const char16_t* extension;
  };
  // Only a backslash ends the search for a dot, so "/tmp/a.b/scan" yields ".b/scan". A space after
  // the last dot means there is no extension, and a dot at the very end counts as one.
  const Case cases[] = {
      {u"C:\\scans\\site1.rmz", u".rmz"},
      {u"C:\\scans\\a.b.TZV", u".TZV"},
      {u"C:\\a.b\\scan", u""},
      {u"C:\\out\\merged.xy", u".xy"},
      {u"C:\\out\\name.", u"."},
      {u"C:\\out\\.hidden", u".hidden"},
      {u"C:\\out\\my file.my ext", u""},
      {u"scan.e57x", u".e57x"},
      {u"/tmp/a.b/scan", u".b/scan"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    const std::u16string_view path(c.path);
    // The function returns an offset. With no extension it must be the path's length, for which
    // substr gives empty text.
    EXPECT_EQ(U8(path.substr(platform::PathFindExtension(path))), U8(c.extension)) << U8(path);
  }
}

TEST(ShellPathsTest, RemoveFileSpec) {
  struct Case {
    const char16_t* path;
    const char16_t* result;
    bool changed;
  };
  // The backslash after a drive stays, so "C:\scans" becomes "C:\", and a bare root is left alone
  // and reported as unchanged. Forward slashes do not separate here, so "/tmp/scans/a.rmz" is
  // removed whole, like a plain name.
  const Case cases[] = {
      {u"C:\\scans\\site1.rmz", u"C:\\scans", true},
      {u"C:\\scans\\sub\\", u"C:\\scans\\sub", true},
      {u"C:\\scans", u"C:\\", true},
      {u"C:\\", u"C:\\", false},
      {u"C:", u"C:", false},
      {u"C:name", u"C:", true},
      {u"\\scans", u"\\", true},
      {u"\\", u"\\", false},
      {u"\\\\server\\share\\x.rmz", u"\\\\server\\share", true},
      {u"\\\\server\\share", u"\\\\server", true},
      {u"name.rmz", u"", true},
      {u"", u"", false},
      {u"/tmp/scans/a.rmz", u"", true},
  };
  for (const auto& c : cases) {
    std::u16string path(c.path);
    EXPECT_EQ(platform::PathRemoveFileSpec(path), c.changed) << U8(c.path);
    EXPECT_EQ(U8(path), U8(c.result)) << U8(c.path);
  }
}

TEST(ShellPathsTest, Append) {
  struct Case {
    const char16_t* path;
    const char16_t* more;
    const char16_t* result;
  };
  // The join has exactly one backslash, whether neither side or one of them brings it. Appending
  // nothing adds no separator.
  const Case cases[] = {
      {u"C:\\bin", u"X.dll", u"C:\\bin\\X.dll"},
      {u"C:\\", u"X.dll", u"C:\\X.dll"},
      {u"C:\\bin", u"\\X.dll", u"C:\\bin\\X.dll"},
      {u"", u"X.dll", u"X.dll"},
      {u"C:\\bin", u"", u"C:\\bin"},
  };
  for (const auto& c : cases) {
    std::u16string path(c.path);
    EXPECT_TRUE(platform::PathAppend(path, c.more));
    EXPECT_EQ(U8(path), U8(c.result));
  }
}

class FindEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host_ / "sub.rmz");
    // "c.rmzx" must not match *.rmz, while "A.RMZ" and the folder "sub.rmz" must.
    for (const char* name : {"b.rmz", "A.RMZ", "c.rmzx", ".hidden.rmz", "note.txt"}) {
      std::ofstream(host_ / name) << "x";
    }
  }
  // The names found ("/" after a folder's), the same by both searches.
  std::vector<std::string> Find(const std::u16string& pattern, platform::Status* status = nullptr) {
    std::vector<platform::FolderEntry> found;
    platform::Status s = platform::FindMatchingEntries(platform::Env::Default(), pattern, &found);
    if (status != nullptr) *status = s;
    std::vector<std::string> names;
    for (const auto& entry : found)
      names.push_back(U8(entry.name) + (entry.attributes.isFolder ? "/" : ""));

    platform::FolderKinds kinds;
    platform::Status k = platform::FindMatchingKinds(platform::Env::Default(), pattern, &kinds);
    // Only the causes are compared, so the two searches may word their errors differently.
    EXPECT_EQ(k.cause(), s.cause());
    std::vector<std::string> kindNames;
    for (const auto& entry : kinds.entries) {
      kindNames.push_back(U8(kinds.NameOf(entry)) + (entry.isFolder ? "/" : ""));
    }
    // Neither list is sorted here, so this also compares the order in which the searches return
    // entries.
    EXPECT_EQ(kindNames, names);
    return names;
  }
  std::u16string W(const std::string& tail) const {
    return platform::FromHostPath(host_.string()) + platform::Utf8ToUtf16(tail);
  }
  // Must stay declared before host_, whose initialiser reads it; members are initialised in order
  // of declaration.
  test_support::TempFolder folder_{"kv_find_"};
  fs::path host_ = folder_.path();
};

TEST_F(FindEntriesTest, WildcardsIgnoreCaseAndIncludeFolders) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Find(W("\\*.rmz")), (Names{".hidden.rmz", "A.RMZ", "b.rmz", "sub.rmz/"}));
  // The question mark stands for exactly one character, which leaves out "sub.rmz" and
  // ".hidden.rmz".
  EXPECT_EQ(Find(W("\\?.rmz")), (Names{"A.RMZ", "b.rmz"}));
  EXPECT_EQ(Find(W("\\*")),
            (Names{".hidden.rmz", "A.RMZ", "b.rmz", "c.rmzx", "note.txt", "sub.rmz/"}));
  EXPECT_EQ(Find(W("\\*.*")), Find(W("\\*")));
  // A plain name is one entry: as given, else found ignoring case; forward slashes separate too.
  EXPECT_EQ(Find(W("\\a.rmz")), (Names{"A.RMZ"}));
  // Needs a host folder that can hold "A.RMZ" and "a.rmz" side by side. Once the exact spelling
  // exists, it wins over the match that ignores case.
  std::ofstream(host_ / "a.rmz") << "x";
  EXPECT_EQ(Find(W("\\a.rmz")), (Names{"a.rmz"}));
  EXPECT_EQ(Find(W("\\B.RMZ")), (Names{"b.rmz"}));
  EXPECT_EQ(Find(platform::Utf8ToUtf16(host_.string() + "/b.*")), (Names{"b.rmz"}));
}

TEST_F(FindEntriesTest, NothingFoundAndErrors) {
  platform::Status status;
  EXPECT_TRUE(Find(W("\\*.plx"), &status).empty());
  // No match in an existing folder is a success with an empty list; a missing folder, as below, is
  // an error.
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(Find(W("\\missing\\*.rmz"), &status).empty());
  EXPECT_FALSE(status.ok());
  // These patterns end in no entry name, so they are reported as not found instead of listing the
  // folder.
  for (const char* tail : {"\\", "\\.", "\\.."}) {
    EXPECT_TRUE(Find(W(tail), &status).empty()) << tail;
    EXPECT_EQ(status.cause(), platform::ErrorCause::kNotFound) << tail;
  }
}

// A name without wildcards is one entry even where the host holds it in two cases: the exact
// case when it exists, else the first in listing order. Names that cannot be carried come apart.
TEST_F(FindEntriesTest, OneNameIsOneEntryAndSkippedNamesComeApart) {
  // A backslash is an ordinary character in a host file name but separates folders in the Windows
  // form, so "bad\name.rmz" cannot be expressed there.
  for (const char* name : {"a.rmz", "B.RMZ", "bad\\name.rmz"}) std::ofstream(host_ / name) << "x";
  using Names = std::vector<std::string>;
  const struct {
    const char* tail;
    Names names;
  } cases[] = {
      {"\\a.rmz", {"a.rmz"}}, {"\\A.RMZ", {"A.RMZ"}},      {"\\A.rmz", {"A.RMZ"}},
      {"\\b.Rmz", {"B.RMZ"}}, {"\\SUB.RMZ", {"sub.rmz/"}}, {"\\z.rmz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(W(c.tail)), c.names) << c.tail;

  std::vector<platform::FolderEntry> found;
  std::vector<std::string> skipped;
  ASSERT_TRUE(
      platform::FindMatchingEntries(platform::Env::Default(), W("\\*.rmz"), &found, &skipped).ok());
  EXPECT_EQ(skipped, (Names{"bad\\name.rmz"}));
  ASSERT_TRUE(
      platform::FindMatchingEntries(platform::Env::Default(), W("\\b.rmz"), &found, &skipped).ok());
  // The list still held the name from the search before, so this shows that each call clears it.
  EXPECT_TRUE(skipped.empty());
  platform::FolderKinds kinds;
  for (const char* pattern : {"\\*.rmz", "\\*"}) {
    ASSERT_TRUE(
        platform::FindMatchingKinds(platform::Env::Default(), W(pattern), &kinds, &skipped).ok());
    EXPECT_EQ(skipped, (Names{"bad\\name.rmz"}));
    // When the caller passes its own list, the skipped names go there and not into the result as
    // well.
    EXPECT_TRUE(kinds.skippedHostNames.empty());
  }
}

}  // namespace
