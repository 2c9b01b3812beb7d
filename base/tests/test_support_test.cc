/*
 * Runs test filter loading and performance result recording against real files in a scratch
 * folder. The fixture makes the folder, installs a host whose folder answers all lie inside it,
 * and takes both away after the test. One test writes filter files and checks the strings made
 * from them; the others record results and read the CSV files back. Time stamps differ from run to
 * run, so the checks cut around them or only parse them.
 */
#include <kovrane/base/test_support.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <kovrane/base/file_name.h>
#include <kovrane/base/file_system.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/threads.h>
#include "log_capture.h"

namespace {

// A host whose folders all lie in one scratch folder.
class FolderHost : public RefCounted<KvTest::Host> {
 public:
  explicit FolderHost(const std::u16string& root) : root_(root) {}

 protected:
  void* _InvokeP(const char*, void*) override { return nullptr; }
  void _GetDocumentsRoot(KvFileName& folder) override { folder.SetName(root_.c_str()); }
  void _GetPlxPlatformAssetsDirectory(KvFileName& folder) override {
    folder.SetName((root_ + u"\\assets").c_str());
  }
  void _GetOutputRoot(KvFileName& folder) override { folder.SetName((root_ + u"\\out\\").c_str()); }
  void _GetTempDir(KvFileName& folder) override { folder.SetName(root_.c_str()); }
  void _GetFrameworkSqlangFiles(KvFileName& folder) override { folder.SetName(root_.c_str()); }

 private:
  std::u16string root_;
};

class TestSupportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string temp;
    ASSERT_TRUE(platform::Env::Default()->GetTempFolder(&temp).ok());
    // The process id keeps test processes that run at the same time out of each other's folder.
    root_ =
        temp + u"kv_ts_" +
        WString(std::to_string(platform::CurrentProcessId()).c_str(), KovraneCharEncoding::Utf8);
    ASSERT_EQ(KvFileName::CreateNewDirectory(root_.c_str()), KvFileNameStatus::Ok);
    KvTest::Initialize(*new FolderHost(root_));
  }
  void TearDown() override {
    // The installed host still names the folder, so it goes first and the folder after it.
    KvTest::Uninitialize();
    KvFileName::EmptyAndRemoveDirectory(root_.c_str());
  }
  // Creates the file but not its folder, which must exist already. A failed ASSERT_TRUE leaves
  // only this helper, not the test that called it.
  void Write(const std::u16string& relative, const std::string& content) {
    std::unique_ptr<platform::File> file;
    ASSERT_TRUE(platform::Env::Default()
                    ->OpenFile(root_ + u"\\" + relative, platform::FileAccess::kWrite,
                               platform::FileDisposition::kCreateAlways, &file)
                    .ok());
    ASSERT_TRUE(file->Write(content.data(), content.size()).ok());
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE and the null
  // check. There is one read of at most 4096 bytes, so a longer file would come back cut short.
  std::string Read(const std::u16string& relative) {
    std::unique_ptr<platform::File> file;
    EXPECT_TRUE(platform::Env::Default()
                    ->OpenFile(root_ + u"\\" + relative, platform::FileAccess::kRead,
                               platform::FileDisposition::kOpenExisting, &file)
                    .ok());
    if (!file) return "";
    std::string text(4096, '\0');
    size_t read = 0;
    file->Read(text.data(), text.size(), &read);
    text.resize(read);
    return text;
  }
  std::u16string root_;
};

TEST_F(TestSupportFilesTest, LoadFilters) {
  ASSERT_EQ(KvFileName::CreateNewDirectory((root_ + u"\\assets\\Ignore\\more").c_str()),
            KvFileNameStatus::Ok);
  ASSERT_EQ(KvFileName::CreateNewDirectory((root_ + u"\\assets\\Run").c_str()),
            KvFileNameStatus::Ok);
  // Only "a" and "b" remain of this file: the comment line, the empty line and the note after "b"
  // with its space are dropped. "c" follows from the subfolder, joined with colons.
  Write(u"assets\\Ignore\\a.txt", "# comment\n\na\nb # note\n");
  Write(u"assets\\Ignore\\more\\c.txt", "c\n");
  Write(u"assets\\Run\\r.txt", "Suite.*\n");
  Utf8String ignore;
  Utf8String run;
  KvTest::LoadFilters(ignore, run);
  EXPECT_EQ(ignore, "a:b:c");
  EXPECT_EQ(run, "Suite.*");
}

TEST_F(TestSupportFilesTest, WriteResultsAppendsRowsUnderOneHeader) {
  std::vector<CapturedMessage>& messages = CaptureLog(NativeLogging::INFO);
  PerformanceResultRecorder::WriteResults("Case", "Test", 1.5, 10, "a, b", true, "read", 3);
  PerformanceResultRecorder::WriteResults("Case", "Test2", 0.25, 1, "plain", false, "write", 0);
  // The fixture makes no "out" folder, so recording has to create it.
  const std::string text = Read(u"out\\PerformanceTestResults\\PerformanceResults.csv");
  const std::string header =
      "DateTime,TestCaseName,TestName,ExecutionTime(s),opCount,TestDescription,OpType,"
      "InitialCount\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  const std::string rows = text.substr(header.size());
  const size_t firstEnd = rows.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = rows.substr(0, firstEnd);
  const std::string second = rows.substr(firstEnd + 1);
  // "2026-12-15T07:00:00.000Z," then the fields.
  EXPECT_EQ(first.substr(23), "Z,Case,Test,1.500000,10,\"a, b\",read,3");
  // Index 23 is the "Z" that ends the time stamp. The newline is still here because only the first
  // row was cut at its own. The bool argument has no column: the description passed with true came
  // out in quotes, the one passed with false without.
  EXPECT_EQ(second.substr(23), "Z,Case,Test2,0.250000,1,plain,write,0\n");
  EXPECT_TRUE(DateTime::FromString(first.substr(0, 24).c_str()).IsValid());
  // One message per recorded row; the assertion also guards the indexing below.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].nameSpace, u"Performance");
  KvFileName csv;
  csv.SetName((root_ + u"\\out\\PerformanceTestResults\\PerformanceResults.csv").c_str());
  EXPECT_EQ(messages[0].text, u"CSV Results filename: " + csv + u"\n");
}

TEST_F(TestSupportFilesTest, WriteResultsPerf) {
  // Without a value description the row says "ExecutionTime"; the longer overload names its own.
  PerformanceResultRecorder::WriteResultsPerf("Suite", "Test", 2.0, "info");
  PerformanceResultRecorder::WriteResultsPerf("Suite", "Test", "Memory", 42.0, "more");
  const std::string text = Read(u"out\\PerfTestResults\\PerfResults.csv");
  const std::string header = "TestSuite,TestName,ValueDescription,Value,Date,Info\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  const std::string rows = text.substr(header.size());
  EXPECT_EQ(rows.substr(0, 34), "Suite,Test,ExecutionTime,2.000000,");
  // The end of the first row and the start of the second in one search show that no second header
  // lies between them.
  EXPECT_NE(rows.find("Z,info\nSuite,Test,Memory,42.000000,"), std::string::npos);
  EXPECT_EQ(rows.substr(rows.size() - 7), "Z,more\n");
}

}  // namespace
