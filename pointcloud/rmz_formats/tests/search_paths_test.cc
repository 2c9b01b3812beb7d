#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "rmz_scans_testing/scan_folder.h"

namespace {

using zt_formats::ImportBatch;

// A folder of scans: both cases of extensions, a four-letter extension, nested and hidden names,
// a folder whose name matches the pattern, and a link back up.
class SearchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.rmz", "A.RMZ", "c.Rmz", "d.rmzx", ".hidden.rmz", "notes.txt",
                             "one.e57x", "TWO.E57X", "e57x", ".dot/inner.e57x", "site/three.e57x",
                             "site/deeper/four.e57x", "site/five.rmz", ".hidden.e57x"}) {
      scans_.AddFile(name);
    }
    scans_.AddFolder("folder.rmz");
    std::filesystem::create_directory_symlink(scans_.host(), scans_.host() / "site" / "loop");
  }
  // Relative names below the folder, with "+" for included and "-" for not included.
  std::vector<std::string> Files(ImportBatch& batch) {
    std::vector<std::string> names;
    const std::string prefix = scans_.Utf8() + "\\";
    for (int i = 0; i < batch.numImportFiles(); ++i) {
      std::string name = platform::Utf16ToUtf8(batch.getImportFilename(i));
      if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
      names.push_back((batch.getIncludeFile(i) ? "+" : "-") + name);
    }
    return names;
  }
  rmz_scans_testing::ScanFolder scans_;
  using Names = std::vector<std::string>;
};

TEST_F(SearchPathsTest, ThreeLetterPatternListsOneFolderIgnoringCase) {
  for (bool recursive : {false, true}) {
    ImportBatch batch(u"app");
    batch.useRecursiveSearch(recursive);
    batch.addSearchPath(scans_.Windows("*.rmz").c_str());
    EXPECT_EQ(batch.extractFilePaths(), 5);
    // Sorted by code unit; hidden names and matching folders are found too.
    EXPECT_EQ(Files(batch), (Names{"+.hidden.rmz", "+A.RMZ", "+b.rmz", "+c.Rmz", "+folder.rmz"}))
        << recursive;
  }
}

TEST_F(SearchPathsTest, OtherPatternsWithoutRecursionUseTheWildcardSearch) {
  ImportBatch batch(u"app");
  batch.addSearchPath(scans_.Windows("?.rmz*").c_str());
  batch.addSearchPath(scans_.Windows("site\\*.e57x").c_str());
  batch.extractFilePaths();
  EXPECT_EQ(Files(batch), (Names{"+A.RMZ", "+b.rmz", "+c.Rmz", "+d.rmzx", "+site\\three.e57x"}));
}

TEST_F(SearchPathsTest, RecursiveFolderScanMatchesTheExtensionExactly) {
  ImportBatch batch(u"app");
  batch.useRecursiveSearch(true);
  batch.addSearchPath(scans_.Windows("*.e57x").c_str());
  batch.extractFilePaths();
  // Case counts, names beginning with "." are skipped (folders too), a name without a dot is
  // its own extension, the link back up is not followed; found files are not included.
  EXPECT_EQ(Files(batch),
            (Names{"-e57x", "-one.e57x", "-site\\deeper\\four.e57x", "-site\\three.e57x"}));
}

TEST_F(SearchPathsTest, SearchPathsExpandOnceAndMergeWithImportFiles) {
  ImportBatch batch(u"app");
  batch.addImportFile(scans_.Windows("b.rmz").c_str());
  batch.setIncludeFile(0, false);
  batch.addSearchPath(scans_.Utf8("*.rmz").c_str());
  EXPECT_EQ(batch.extractFilePaths(), 5);
  EXPECT_FALSE(batch.getIncludeFile(2));  // the record added first is kept
  batch.addSearchPath(scans_.Windows("site\\*.rmz").c_str());
  EXPECT_EQ(batch.extractFilePaths(), 5);
}

TEST_F(SearchPathsTest, PathsNotLeadingToFiles) {
  ImportBatch batch(u"app");
  batch.useRecursiveSearch(true);
  batch.addSearchPath(scans_.Windows("missing\\*.rmz").c_str());
  batch.addSearchPath(scans_.Windows("missing\\*.e57x").c_str());
  batch.addSearchPath(scans_.Windows("*.plx").c_str());
  batch.addSearchPath(scans_.Windows(".").c_str());
  batch.addSearchPath(scans_.Windows("..").c_str());
  EXPECT_EQ(batch.extractFilePaths(), 0);
  ImportBatch empty(u"app");
  empty.addSearchPath(u"");
  empty.addSearchPath(static_cast<const char*>(nullptr));
  EXPECT_EQ(empty.extractFilePaths(), 0);
}

TEST_F(SearchPathsTest, PosixAndRelativePaths) {
  ImportBatch posix(u"app");
  posix.addSearchPath((scans_.host().string() + "/site/*.rmz").c_str());
  posix.extractFilePaths();
  ASSERT_EQ(posix.numImportFiles(), 1);
  const std::u16string found = posix.getImportFilename(0);
  EXPECT_TRUE(platform::Env::Default()->PathExists(found)) << platform::Utf16ToUtf8(found);

  std::u16string before;
  ASSERT_TRUE(platform::Env::Default()->GetWorkingFolder(&before));
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(scans_.Windows("site")));
  ImportBatch relative(u"app");
  relative.useRecursiveSearch(true);
  relative.addSearchPath(u"*.rmz");
  relative.addSearchPath(u"*.e57x");
  relative.extractFilePaths();
  EXPECT_EQ(Files(relative), (Names{"-deeper\\four.e57x", "+five.rmz", "-three.e57x"}));
  ASSERT_TRUE(platform::Env::Default()->SetWorkingFolder(before));
}

}  // namespace
