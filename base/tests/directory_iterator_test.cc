/*
 * Checks how the directory and file list iterators walk real folders, and how file name patterns
 * are split and matched. The iterator tests share a fixture that builds a fresh tree through
 * platform::Env, so what they expect depends on the host's file system as well as on the
 * iterators. They fill the tree first, then build an iterator and compare the names it gives with
 * a fixed, ordered list. Two of them also swap in a recording log provider to check what is logged
 * for entries left out. The pattern tests at the end work on strings alone and touch no files.
 */
#include <kovrane/base/directory_iterator.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/base/file_name_pattern.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/env.h>
#include "../../logging/tests/recording_provider.h"

namespace {

using std::u16string;

// Cuts each UTF-16 unit down to one char, so text outside ASCII is garbled. That is acceptable
// here because the result goes only into failure messages.
std::string Narrow(const u16string& text) { return std::string(text.begin(), text.end()); }

// A fresh folder under the temporary folder, removed with everything in it at the end.
class FolderTree : public ::testing::Test {
 protected:
  // The folder name is appended to the temporary path with no separator between them, so that path
  // has to end in one. The two random numbers keep runs that overlap from meeting in the same
  // folder.
  void SetUp() override {
    u16string temp;
    ASSERT_TRUE(env_->GetTempFolder(&temp).ok());
    std::random_device random;
    const std::string unique = "kvdir_" + std::to_string(random()) + std::to_string(random());
    root_ = temp + u16string(unique.begin(), unique.end());
    ASSERT_TRUE(env_->CreateFolder(root_).ok());
  }
  void TearDown() override { RemoveTree(root_); }

  u16string Path(const u16string& relative) const { return root_ + u"\\" + relative; }
  void Folder(const u16string& relative) { ASSERT_TRUE(env_->CreateFolder(Path(relative)).ok()); }
  // Creates an empty file, which is closed when the pointer goes out of scope. As in the other
  // helpers, a failed ASSERT leaves only the helper, and the calling test runs on.
  void File(const u16string& relative) {
    std::unique_ptr<platform::File> file;
    ASSERT_TRUE(env_->OpenFile(Path(relative), platform::FileAccess::kWrite,
                               platform::FileDisposition::kCreateNew, &file)
                    .ok())
        << Narrow(relative);
  }
  void Link(const u16string& relative, const u16string& target) {
    ASSERT_TRUE(env_->CreateSymbolicLink(Path(relative), target).ok());
  }

  // Works depth first, so that a folder has been emptied before it is removed. Links are deleted
  // as entries and not entered; otherwise the link back to the root in one of the tests would send
  // this round in circles. Errors are ignored, and a path whose attributes can't be read is
  // skipped.
  void RemoveTree(const u16string& path) {
    platform::FileAttributes attributes;
    if (!env_->GetAttributes(path, &attributes).ok()) return;
    if (attributes.isFolder && !attributes.isLink) {
      platform::FolderListing listing;
      if (env_->ListFolder(path, &listing).ok()) {
        for (const platform::FolderEntry& entry : listing.entries) {
          RemoveTree(path + u"\\" + entry.name);
        }
      }
      env_->RemoveFolder(path);
    } else {
      env_->DeleteFile(path);
    }
  }

  // Every name a list iterator gives, relative to the root.
  std::vector<u16string> ListNames(const u16string& list, bool recurse) {
    KvFileListIterator it(list.c_str(), recurse);
    std::vector<u16string> names;
    KvFileName name;
    while (it.GetNextFileName(name) == KovraneStatus::SUCCESS) {
      // Searching backwards from position 0 can only match at the very start, so this is a "starts
      // with" check.
      EXPECT_EQ(name.rfind(root_ + u"\\", 0), 0u) << Narrow(name);
      names.push_back(name.substr(root_.size() + 1));
    }
    // An iterator that has reached its end has to stay there when asked again.
    EXPECT_EQ(it.GetNextFileName(name), KovraneStatus::ERROR);
    return names;
  }

  platform::Env* env_ = platform::Env::Default();
  u16string root_;
};

KvFileName Name(const u16string& text) {
  KvFileName name;
  name.SetName(text.c_str());
  return name;
}

TEST_F(FolderTree, EmptyAndMissingFoldersAreAtTheirEndAtOnce) {
  for (const u16string& folder : {root_, Path(u"missing")}) {
    KvDirectoryIterator it(Name(folder));
    KvFileName name;
    // Both outputs are preset so that the checks below can show that a call at the end leaves them
    // as they were.
    name.SetName(u"C:\\untouched");
    bool isFolder = true;
    EXPECT_EQ(it.GetCurrentEntry(name, isFolder, true), 0x8000);
    EXPECT_EQ(name, u"C:\\untouched");
    EXPECT_TRUE(isFolder);
    EXPECT_EQ(it.ToNext(), 0x8000);
  }
}

TEST_F(FolderTree, DirectoryIteratorListsEntriesInListingOrder) {
  File(u"b.txt");
  File(u"A.txt");
  Folder(u"c");
  File(u"_x");
  File(u".hidden");
  Link(u"link", Path(u"c"));

  struct Entry {
    u16string name;
    bool isFolder;
  };
  std::vector<Entry> seen;
  KvDirectoryIterator it(Name(root_));
  KvFileName name;
  bool isFolder = false;
  while (it.GetCurrentEntry(name, isFolder, false) == 0) {
    KvFileName again;
    // Starts as the opposite of the expected value, so that the check passes only if the call
    // really writes it. Reading twice must give the same entry, as only ToNext moves the iterator.
    bool againFolder = !isFolder;
    ASSERT_EQ(it.GetCurrentEntry(again, againFolder, false), 0);
    EXPECT_EQ(again, name);
    EXPECT_EQ(againFolder, isFolder);
    seen.push_back({name, isFolder});
    it.ToNext();
  }
  EXPECT_EQ(it.ToNext(), 0x8000);
  EXPECT_EQ(it.GetCurrentEntry(name, isFolder, false), 0x8000);

  // The order ignores case: "A.txt" comes before "b.txt". "_x" comes last because "_" (0x5F) lies
  // after the upper-case letters but before the lower-case ones, so letters compare as upper case.
  // The link counts as a folder because its target is one.
  const std::vector<Entry> expected = {{u".hidden", false}, {u"A.txt", false}, {u"b.txt", false},
                                       {u"c", true},        {u"link", true},   {u"_x", false}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].name, expected[i].name);
    EXPECT_EQ(seen[i].isFolder, expected[i].isFolder) << Narrow(seen[i].name);
  }
}

TEST_F(FolderTree, DirectoryIteratorGivesFullPathsWithOrWithoutTrailingSeparator) {
  File(u"x.txt");
  // Whichever way the folder is written, the full path must come out with exactly one backslash
  // before the entry's name.
  for (const u16string& folder : {root_, root_ + u"\\", root_ + u"/"}) {
    KvFileName folderName;
    folderName.assign(folder);
    KvDirectoryIterator it(folderName);
    KvFileName name;
    bool isFolder = true;
    ASSERT_EQ(it.GetCurrentEntry(name, isFolder, true), 0);
    EXPECT_EQ(name, Path(u"x.txt"));
    EXPECT_FALSE(isFolder);
  }
}

TEST_F(FolderTree, ListIteratorSkipsItemsThatMatchNothing) {
  Folder(u"d");
  File(u"d\\b1.txt");
  File(u"d\\b2.txt");
  File(u"d\\c1.txt");
  // Of the five items, the first names a missing folder, the second and the last are empty, and
  // "nothing*" matches no entry. None of them may end the walk early, so both "b" files are still
  // found.
  const u16string list =
      Path(u"none\\a?.txt") + u";;" + Path(u"d\\b?.txt") + u";" + Path(u"d\\nothing*") + u";";
  EXPECT_EQ(ListNames(list, false), (std::vector<u16string>{u"d\\b1.txt", u"d\\b2.txt"}));
  // A name without wildcards is one entry.
  EXPECT_EQ(ListNames(Path(u"d\\c1.txt") + u";" + Path(u"d\\c2.txt"), false),
            (std::vector<u16string>{u"d\\c1.txt"}));
  EXPECT_TRUE(ListNames(u"", false).empty());
  EXPECT_TRUE(ListNames(u";;;", true).empty());
}

// A name without wildcards is looked up ignoring case, as "*" patterns match, and is given with
// the entry's own name; an entry of the exact case comes first.
TEST_F(FolderTree, NamesWithoutWildcardsIgnoreCase) {
  Folder(u"d");
  File(u"d\\x.txt");
  File(u"d\\Mixed.Txt");
  File(u"d\\a.txt");
  // Differs from the file before it only by case, so this test needs a file system that keeps such
  // names apart.
  File(u"d\\A.TXT");
  Folder(u"d\\Sub");
  File(u"d\\Sub\\in.dat");
  struct Case {
    u16string item;
    bool recurse;
    std::vector<u16string> names;
  };
  // "*.TXT" shows the tie rule of the listing: names equal but for case follow their character
  // codes, so "A.TXT" comes before "a.txt". "d\SUB" without recursion reports the folder itself,
  // while "d\sub" with recursion reports what is inside it.
  const Case cases[] = {
      {u"d\\X.TXT", false, {u"d\\x.txt"}},
      {u"d\\x.txt", false, {u"d\\x.txt"}},
      {u"d\\mixed.txt", false, {u"d\\Mixed.Txt"}},
      {u"d\\*.TXT", false, {u"d\\A.TXT", u"d\\a.txt", u"d\\Mixed.Txt", u"d\\x.txt"}},
      {u"d\\a.txt", false, {u"d\\a.txt"}},
      {u"d\\A.txt", false, {u"d\\A.TXT"}},  // no exact case: the first in listing order
      {u"d\\y.txt", false, {}},
      {u"d\\SUB", false, {u"d\\Sub"}},
      {u"d\\sub", true, {u"d\\Sub\\in.dat"}},
      {u"D\\x.txt", false, {}},  // folders on the way keep the host's case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListNames(Path(c.item), c.recurse), c.names) << Narrow(c.item);
  }
}

TEST_F(FolderTree, ListIteratorWalksFoldersWhenRecursing) {
  Folder(u"d");
  File(u"d\\top.txt");
  Folder(u"d\\sub");
  File(u"d\\sub\\one.dat");
  Folder(u"d\\sub\\deeper");
  File(u"d\\sub\\deeper\\two.dat");
  Folder(u"d\\empty");
  Folder(u"d\\olds.txt");
  File(u"d\\olds.txt\\anything.bin");
  File(u"d\\five.txt");
  File(u"d\\four.txt");

  // When recursing, folders are not reported themselves; their contents appear at the place where
  // the folder sorts. So "deeper\two.dat" comes before "one.dat", and "empty" adds nothing.
  EXPECT_EQ(
      ListNames(Path(u"d\\*"), true),
      (std::vector<u16string>{u"d\\five.txt", u"d\\four.txt", u"d\\olds.txt\\anything.bin",
                              u"d\\sub\\deeper\\two.dat", u"d\\sub\\one.dat", u"d\\top.txt"}));
  EXPECT_EQ(ListNames(Path(u"d\\*"), false),
            (std::vector<u16string>{u"d\\empty", u"d\\five.txt", u"d\\four.txt", u"d\\olds.txt",
                                    u"d\\sub", u"d\\top.txt"}));
  // The pattern picks the folders to enter; inside them every entry counts. As in the Windows
  // search, "?" also matches nothing before a ".".
  EXPECT_EQ(ListNames(Path(u"d\\????.txt"), true),
            (std::vector<u16string>{u"d\\five.txt", u"d\\four.txt", u"d\\olds.txt\\anything.bin",
                                    u"d\\top.txt"}));
}

TEST_F(FolderTree, RecursionDoesNotFollowLinksToFolders) {
  Folder(u"d");
  File(u"d\\file.txt");
  // Points back to the root, so a walk that followed it would pass through "d" again and again
  // without end.
  Link(u"d\\loop", root_);
  Link(u"d\\alias.txt", Path(u"d\\file.txt"));
  EXPECT_EQ(ListNames(Path(u"d\\*"), true),
            (std::vector<u16string>{u"d\\alias.txt", u"d\\file.txt"}));
  // Without recursion a folder link is reported like any entry.
  EXPECT_EQ(ListNames(Path(u"d\\*"), false),
            (std::vector<u16string>{u"d\\alias.txt", u"d\\file.txt", u"d\\loop"}));
}

TEST_F(FolderTree, NamesTheSystemCannotCarryAreSkippedWithALogLine) {
  auto* provider = new RecordingProvider();
  ASSERT_EQ(NativeLogging::LoggingConfig::ActivateProvider(provider), 0);
  File(u"plain.txt");
  File(u"say\"hi\".txt");

  KvDirectoryIterator it(Name(root_));
  std::vector<u16string> names;
  KvFileName name;
  bool isFolder = false;
  // The skipped name must not show up as an empty entry or end the loop.
  for (; it.GetCurrentEntry(name, isFolder, false) == 0; it.ToNext()) names.push_back(name);
  EXPECT_EQ(names, std::vector<u16string>{u"plain.txt"});
  EXPECT_EQ(ListNames(Path(u"*.txt"), true), std::vector<u16string>{u"plain.txt"});

  // One warning for each of the two walks above. The messages have to be read before
  // DeactivateProvider is called.
  ASSERT_EQ(provider->messages.size(), 2u);
  for (const RecordedMessage& message : provider->messages) {
    EXPECT_EQ(message.nameSpace, u"KvDirectoryIterator");
    EXPECT_EQ(message.severity, NativeLogging::WARNING);
    // The quotes appear in the log line as \x22, the character code of a double quote.
    EXPECT_NE(message.text.find(u"say\\x22hi\\x22.txt"), u16string::npos) << Narrow(message.text);
  }
  NativeLogging::LoggingConfig::DeactivateProvider();
}

// Five nested folders of 190 characters and a sixth whose path just fits a file name: the file
// in the sixth has no path that fits. The walks leave it out with an error line and never name
// anything outside the root.
TEST_F(FolderTree, EntriesWhosePathIsTooLongAreLeftOutWithAnErrorLine) {
  auto* provider = new RecordingProvider();
  ASSERT_EQ(NativeLogging::LoggingConfig::ActivateProvider(provider), 0);
  u16string relative;
  for (int i = 0; i < 6; ++i) {
    // The sixth folder's path, with its long-path prefix, is 1,039 characters long.
    const size_t length = i < 5 ? 190 : 1039 - 4 - root_.size() - 5 * 191 - 1;
    relative += (i ? u"\\" : u"") + u16string(length, u'n');
    Folder(relative);
    File(relative + u"\\f" + static_cast<char16_t>(u'0' + i) + u".txt");
  }
  File(u"top.txt");

  std::vector<u16string> names;
  KvFileListIterator files(Path(u"*").c_str(), true);
  for (KvFileName file; files.GetNextFileName(file) == KovraneStatus::SUCCESS;) {
    // Long paths come back with the "\\?\" prefix and short ones without it, so it is stripped
    // before comparing. ListNames can't be used here, as it expects names to start with the plain
    // root.
    const u16string unprefixed = file.rfind(u"\\\\?\\", 0) == 0 ? file.substr(4) : u16string(file);
    ASSERT_EQ(unprefixed.rfind(root_ + u"\\", 0), 0u) << Narrow(file);
    names.push_back(unprefixed.substr(root_.size() + 1));
  }
  ASSERT_EQ(names.size(), 6u);  // f0.txt to f4.txt, top.txt
  // Sorts after the nested folders, so finding it shows that the walk carried on past the entry it
  // left out.
  EXPECT_EQ(names.back(), u"top.txt");

  KvDirectoryIterator it(Name(Path(relative)));
  KvFileName name;
  name.assign(u"stale");
  bool isFolder = true;
  // The call succeeds even though the full path doesn't fit: the name is emptied and the folder
  // flag is still set. Callers asking for full paths must therefore check for an empty name.
  // Asking for the bare name, as below, still works and logs nothing.
  ASSERT_EQ(it.GetCurrentEntry(name, isFolder, true), 0);
  EXPECT_TRUE(name.empty());
  EXPECT_FALSE(isFolder);
  ASSERT_EQ(it.GetCurrentEntry(name, isFolder, false), 0);
  EXPECT_EQ(name, u"f5.txt");

  ASSERT_EQ(provider->messages.size(), 2u);  // the list iterator, then the directory iterator
  // (Log lines are cut at the logger's message size, so the folder's end is not in them.)
  const u16string start = u"Folder entry \"f5.txt\" in \"";
  for (const RecordedMessage& message : provider->messages) {
    EXPECT_EQ(message.nameSpace, u"KvDirectoryIterator");
    EXPECT_EQ(message.severity, NativeLogging::ERROR);
    EXPECT_EQ(message.text.rfind(start + u"\\\\?\\" + root_ + u"\\", 0), 0u)
        << Narrow(message.text);
  }
  NativeLogging::LoggingConfig::DeactivateProvider();
}

// ---- FileNamePattern

TEST(FileNamePatternTest, Parse) {
  // A path with wildcards is split at its last separator or drive colon, and the folder is "." if
  // there is neither. A path without wildcards is taken whole as the folder, with "*" as its
  // pattern.
  const struct {
    const char16_t* path;
    const char16_t* folder;
    const char16_t* pattern;
  } cases[] = {
      {u"C:\\data\\x?.txt", u"C:\\data", u"x?.txt"},
      {u"C:\\x?.txt", u"C:", u"x?.txt"},
      {u"C:x?.txt", u"C:", u"x?.txt"},
      {u"report", u"report", u"*"},
      {u"rep?.log", u".", u"rep?.log"},
      {u"*", u".", u"*"},
  };
  for (const auto& c : cases) {
    KvFileName path, folder;
    WString pattern;
    path.assign(c.path);
    FileNamePattern::Parse(folder, pattern, path);
    EXPECT_EQ(folder, c.folder) << Narrow(c.path);
    EXPECT_EQ(pattern, c.pattern) << Narrow(c.path);
  }
}

// The pattern must cover the whole name, so "a?" fails on "abc", and "*" also runs across
// separators. "*.*" matches even a name without a dot. In a list split by ";", one match is enough
// and a blank before an item is ignored. "*a*b" on "aaab" has several ways to place the first "*".
TEST(FileNamePatternTest, MatchesGlob) {
  const struct {
    const char16_t* name;
    const char16_t* pattern;
    bool matches;
  } cases[] = {
      {u"C:\\data\\Report.TXT", u"*.txt", true},
      {u"C:\\data\\report.txt", u"*.log", false},
      {u"abc", u"a?c", true},
      {u"abc", u"a?", false},
      {u"abc", u"*", true},
      {u"", u"*", true},
      {u"noext", u"*.*", true},
      {u"a\\b\\c", u"a*c", true},
      {u"a.log", u"*.txt; *.log", true},
      {u"a.bin", u"*.txt;*.log", false},
      {u"aaab", u"*a*b", true},
      {u"abcd", u"a*c", false},
  };
  for (const auto& c : cases) {
    KvFileName name;
    name.assign(c.name);
    EXPECT_EQ(FileNamePattern::MatchesGlob(name, c.pattern), c.matches)
        << Narrow(c.name) << " / " << Narrow(c.pattern);
  }
  // A null pattern matches nothing, not even the empty name that "*" accepts.
  EXPECT_FALSE(FileNamePattern::MatchesGlob(KvFileName(), nullptr));
}

}  // namespace
