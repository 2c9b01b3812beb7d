// The shared test support: folders of their own, files read back byte for byte, call logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support/call_log.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

TEST(TempFolderTest, EachIsNewAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    // Both share a prefix, so only the random part of the names can tell them apart.
    TempFolder first("kv_support_");
    TempFolder second("kv_support_");
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_directory(first.path()));
    EXPECT_TRUE(fs::is_empty(first.path()));
    ASSERT_TRUE(WriteFile(first / "a/b/c.txt", "x"));
    // A folder the test left read-only goes too.
    fs::permissions(first / "a", fs::perms::owner_read | fs::perms::owner_exec);
    // Copied out because the folder object is gone after the block.
    kept = first.path();
  }
  // Removing b needs write permission on a, so for an ordinary user this holds only because the
  // destructor grants it again first.
  EXPECT_FALSE(fs::exists(kept));
}

TEST(FilesTest, WriteThenReadKeepsEveryByte) {
  TempFolder folder;
  // The explicit length 4 keeps the zero byte and what follows it; a plain literal would end at
  // "a". The third case is shorter than the second, 4 bytes after 6, so leftovers in the reused
  // file would show.
  const std::string cases[] = {"", "line\r\n", std::string("a\0b\xff", 4), std::string(70000, 'z')};
  for (const std::string& bytes : cases) {
    ASSERT_TRUE(WriteFile(folder / "sub/file.bin", bytes));
    EXPECT_EQ(ReadFile(folder / "sub/file.bin"), bytes) << bytes.size();
  }
  ASSERT_TRUE(WriteFile(folder / "short", "longer text"));
  ASSERT_TRUE(WriteFile(folder / "short", "ab"));  // replaced, not overwritten in place
  EXPECT_EQ(ReadFile(folder / "short"), "ab");
  // A missing file reads as empty text, so the result alone does not tell it from an empty file.
  EXPECT_EQ(ReadFile(folder / "missing"), "");
  // "short" is a regular file, so no folder can be made in its place.
  EXPECT_FALSE(WriteFile(folder / "short/below-a-file", "x"));
}

TEST(CallLogTest, LinesInOrderFromEveryThread) {
  CallLog log;
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(log.Lines().empty());
  log.Add("open(a)");
  // An empty entry still takes a line of its own.
  log.Add("");
  log.Add("close()");
  EXPECT_EQ(log.Text(), "open(a)\n\nclose()\n");
  EXPECT_STREQ(log.CText(), "open(a)\n\nclose()\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"open(a)", "", "close()"}));
  log.Clear();
  EXPECT_TRUE(log.Lines().empty());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log] {
      // The threads add the same text, so their interleaving does not matter: 4 times 500 gives
      // 2000 lines, and a lost or torn one shows.
      for (int i = 0; i < 500; ++i) log.Add("call");
    });
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines.size(), 2000u);
  for (const auto& line : lines) ASSERT_EQ(line, "call");
}

TEST(CallLogTest, SplitAndSelectLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
  const std::vector<std::string> calls = {"ztOpen(a)", "ztSetQuery(1)", "ztOpenQuery",
                                          "ztDelete(2)"};
  EXPECT_EQ(LinesStartingWith(calls, {"ztSetQuery", "ztDelete"}),
            (std::vector<std::string>{"ztSetQuery(1)", "ztDelete(2)"}));
  // "ztOpen(a)" matches both prefixes but is selected once.
  EXPECT_EQ(LinesStartingWith(calls, {"ztOpen", "ztOpen("}),
            (std::vector<std::string>{"ztOpen(a)", "ztOpenQuery"}));
  // An empty prefix list selects nothing, not everything.
  EXPECT_TRUE(LinesStartingWith(calls, {}).empty());
}

}  // namespace
