// Local file data sources through real files on drive D: (a temporary folder).
#include <gtest/gtest.h>

#include <cstring>

#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/data_source_manager.h>
#include "data_source_fixture.h"
#include "recording_provider.h"

namespace {

class DataSourceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"files", u"", u"");
    ASSERT_NE(account_, nullptr);
    account_->setPrefixPath(DataSourceURL(u"D:/store"));
    source_ = account_->createDataSource(u"file-ds", DataSourceSession(u"s"));
    ASSERT_NE(source_, nullptr);
  }

  DriveFolder drive_;
  std::shared_ptr<DataSourceAccount> account_;
  std::shared_ptr<DataSource> source_;
};

TEST_F(DataSourceFileTest, WriteCreatesFoldersThenReadsBack) {
  ASSERT_EQ(source_->open(DataSourceURL(u"a/b.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  EXPECT_TRUE(std::filesystem::exists(drive_.host() / "store/a/b.bin"));
  EXPECT_EQ(source_->write(BufferOf("hello ")), DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->write(BufferOf("world")), DataSourceStatus::Status_OK);  // appended
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(drive_.ReadHost("store/a/b.bin"), "hello world");

  ASSERT_EQ(source_->open(DataSourceURL(u"a/b.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto buffer = BufferOf("");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "hello world");
  // A second read appends after what the buffer holds.
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "hello worldhello world");
  source_->close();
}

// The host's own form of the folder, as a POSIX developer writes it, reaches the same files.
TEST_F(DataSourceFileTest, RootedPosixPrefixReadsAndWrites) {
  account_->setPrefixPath(DataSourceURL(Wide((drive_.host() / "store").string())));
  auto posix = account_->createDataSource(u"file-posix", DataSourceSession(u"s"));
  ASSERT_EQ(posix->open(DataSourceURL(u"plant/pumps.plx"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(posix->write(BufferOf("pumps")), DataSourceStatus::Status_OK);
  posix->close();
  EXPECT_EQ(drive_.ReadHost("store/plant/pumps.plx"), "pumps");

  ASSERT_EQ(source_->open(DataSourceURL(u"plant/pumps.plx"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto buffer = BufferOf("");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "pumps");
  source_->close();
}

TEST_F(DataSourceFileTest, OpeningForWritingReplacesTheOldContent) {
  drive_.WriteHost("store/old.txt", "a much longer old content");
  ASSERT_EQ(source_->open(DataSourceURL(u"old.txt"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  source_->write(BufferOf("new"));
  source_->close();
  EXPECT_EQ(drive_.ReadHost("store/old.txt"), "new");
}

TEST_F(DataSourceFileTest, OpenFailures) {
  EXPECT_EQ(source_->open(DataSourceURL(u"missing.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error_Open);
  DataSourceURL tried;
  source_->getURL(tried);
  EXPECT_EQ(tried.getPath(), u"D:/store/missing.bin");  // stored although the open failed
  EXPECT_EQ(source_->read(BufferOf("")), DataSourceStatus::Status_Error_Read);

  // A prefix that is neither a drive-letter path nor a rooted POSIX one is refused, and why is
  // logged with the path tried.
  ActiveRecordingProvider()->messages.clear();
  account_->setPrefixPath(DataSourceURL(u"store"));
  auto noDrive = account_->createDataSource(u"file-nodrive", DataSourceSession());
  EXPECT_EQ(noDrive->open(DataSourceURL(u"x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error_Create_Directory);
  ASSERT_EQ(ActiveRecordingProvider()->messages.size(), 1u);
  const RecordedMessage& logged = ActiveRecordingProvider()->messages[0];
  EXPECT_EQ(logged.nameSpace, u"Zumbrel::StrevaloAccountFile");
  EXPECT_EQ(logged.severity, NativeLogging::ERROR);
  EXPECT_EQ(logged.text.find(u"'store/x.bin' is no local path"), 0u);

  // A folder that cannot be made: a file stands where it should be.
  drive_.WriteHost("blocker", "file");
  account_->setPrefixPath(DataSourceURL(u"D:/blocker"));
  auto blocked = account_->createDataSource(u"file-blocked", DataSourceSession());
  EXPECT_EQ(blocked->open(DataSourceURL(u"sub/x.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_Error_Create_Directory);

  DataSourceFile orphan(nullptr, DataSourceSession());
  EXPECT_EQ(orphan.open(DataSourceURL(u"D:/x"), DataSourceMode::Read),
            DataSourceStatus::Status_Error_Open);
}

TEST_F(DataSourceFileTest, NullBuffers) {
  drive_.WriteHost("store/r.bin", "0123456789");
  ASSERT_EQ(source_->open(DataSourceURL(u"r.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto noBytes = std::make_shared<DataSourceBuffer>();
  noBytes->setBuffer(nullptr);
  EXPECT_EQ(source_->read(noBytes), DataSourceStatus::Status_Error);
  EXPECT_EQ(source_->write(nullptr), DataSourceStatus::Status_Error);
  source_->close();
}

std::string WindowText(const DataSourceBufferRaw& window) {
  return std::string(reinterpret_cast<const char*>(window.GetBuffer()), window.GetSize());
}

// Ranges of a local file give its bytes as a web server answers a range, through a file opened
// as it is and one of a folder that others may write (the cache's).
TEST_F(DataSourceFileTest, RangesGiveTheFilesBytes) {
  drive_.WriteHost("store/r.bin", "0123456789");
  const struct {
    const char* what;
    uint64_t offset, length, capacity;
    const char* held;      // in the window before
    const char* expected;  // the window after; null: Status_Error_Read, the window as it was
  } cases[] = {
      {"inside", 2, 4, 4, "", "2345"},
      {"after what the window held", 0, 3, 5, "w", "w012"},
      {"to the end", 8, 4, 4, "", "89"},
      {"the whole file", 0, 10, 10, "", "0123456789"},
      {"at the end", 10, 1, 4, "", nullptr},
      {"past the end", 20, 1, 4, "", nullptr},
      {"no bytes", 2, 0, 4, "", nullptr},
      {"a window too small", 2, 4, 3, "", nullptr},
      {"a window too small for what it holds", 2, 2, 3, "ww", nullptr},
  };
  for (const bool othersMayWrite : {false, true}) {
    auto* file = dynamic_cast<DataSourceFile*>(source_.get());
    ASSERT_NE(file, nullptr);
    file->setFolderOthersMayWrite(othersMayWrite);
    ASSERT_EQ(source_->open(DataSourceURL(u"r.bin"), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    EXPECT_EQ(source_->getSize(), 10u);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (othersMayWrite ? ", others may write" : ""));
      uint8_t memory[16] = {};
      const size_t held = std::strlen(c.held);
      std::memcpy(memory, c.held, held);
      DataSourceRange range(c.offset, c.length, DataSourceBufferRaw(memory, c.capacity));
      range.target.SetSize(held);
      const DataSourceStatus status = source_->readRange(range);
      EXPECT_EQ(status, c.expected != nullptr ? DataSourceStatus::Status_OK
                                              : DataSourceStatus::Status_Error_Read);
      EXPECT_EQ(WindowText(range.target), c.expected != nullptr ? c.expected : c.held);
    }
    // Several at once; one that fails leaves every window as it was.
    uint8_t a[4] = {}, b[4] = {};
    std::vector<DataSourceRange> ranges{DataSourceRange(0, 2, DataSourceBufferRaw(a, 4)),
                                        DataSourceRange(6, 4, DataSourceBufferRaw(b, 4))};
    EXPECT_EQ(source_->readRanges(ranges), DataSourceStatus::Status_OK);
    EXPECT_EQ(WindowText(ranges[0].target), "01");
    EXPECT_EQ(WindowText(ranges[1].target), "6789");
    ranges = {DataSourceRange(0, 2, DataSourceBufferRaw(a, 4)),
              DataSourceRange(12, 1, DataSourceBufferRaw(b, 4))};
    EXPECT_EQ(source_->readRanges(ranges), DataSourceStatus::Status_Error_Read);
    EXPECT_EQ(ranges[0].target.GetSize(), 0u);
    EXPECT_EQ(ranges[1].target.GetSize(), 0u);
    EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  }
}

TEST_F(DataSourceFileTest, RangesNeedAFileOpenForReading) {
  drive_.WriteHost("store/r.bin", "0123456789");
  uint8_t memory[4] = {};
  DataSourceRange range(0, 4, DataSourceBufferRaw(memory, sizeof memory));
  // Never opened, closed, failed to open, opened for writing.
  EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Read);
  ASSERT_EQ(source_->open(DataSourceURL(u"r.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  source_->close();
  EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Read);
  EXPECT_EQ(source_->getSize(), 10u);  // the file its URL names
  EXPECT_EQ(source_->open(DataSourceURL(u"missing.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error_Open);
  EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Read);
  EXPECT_EQ(source_->getSize(), ~uint64_t{0});
  ASSERT_EQ(source_->open(DataSourceURL(u"w.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  source_->write(BufferOf("written"));
  EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Read);
  EXPECT_EQ(range.target.GetSize(), 0u);
  source_->close();
  EXPECT_EQ(source_->getSize(), 7u);
  // A folder has no size.
  std::filesystem::create_directories(drive_.host() / "store/folder.plx");
  source_->open(DataSourceURL(u"folder.plx"), DataSourceMode::Read);
  EXPECT_EQ(source_->getSize(), ~uint64_t{0});
}

TEST_F(DataSourceFileTest, ASecondOpenKeepsTheOpenFile) {
  drive_.WriteHost("store/first.txt", "first");
  drive_.WriteHost("store/second.txt", "second");
  ASSERT_EQ(source_->open(DataSourceURL(u"first.txt"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  ASSERT_EQ(source_->open(DataSourceURL(u"second.txt"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto buffer = BufferOf("");
  source_->read(buffer);
  EXPECT_EQ(TextOf(buffer), "first");
  source_->close();
}

TEST_F(DataSourceFileTest, NamesThatLeaveTheRootAreRefused) {
  drive_.WriteHost("escape.bin", "outside the root");
  drive_.WriteHost("store/in.bin", "inside");
  for (const std::u16string& name : EscapingNames(u"escape.bin")) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(source_->open(DataSourceURL(name), DataSourceMode::Read),
              DataSourceStatus::Status_Error_Open);
    DataSourceURL tried;
    source_->getURL(tried);
    EXPECT_EQ(tried.getPath(), u"D:/store");  // opened on nothing
    EXPECT_EQ(source_->getMode(), DataSourceMode::None);
    auto buffer = BufferOf("");
    EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_Error_Read);
    EXPECT_EQ(TextOf(buffer), "");
    source_->close();
  }
  for (const std::u16string& name : EscapingNames(u"written-outside.bin")) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(source_->open(DataSourceURL(name), DataSourceMode::Write),
              DataSourceStatus::Status_Error_Open);
    EXPECT_EQ(source_->write(BufferOf("bytes")), DataSourceStatus::Status_Error_Write);
    source_->close();
  }
  EXPECT_FALSE(std::filesystem::exists(drive_.host() / "written-outside.bin"));
  EXPECT_FALSE(std::filesystem::exists(drive_.host() / "store/sub"));
  EXPECT_EQ(drive_.ReadHost("escape.bin"), "outside the root");

  // A refused open after a good one leaves no file open; the next good open works.
  ASSERT_EQ(source_->open(DataSourceURL(u"in.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->open(DataSourceURL(u"../escape.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error_Open);
  EXPECT_EQ(source_->read(BufferOf("")), DataSourceStatus::Status_Error_Read);
  // Dots inside a name are no segments.
  for (const char16_t* name : {u"file..bin", u"..name/x.bin", u".hidden", u"a/...b"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    ASSERT_EQ(source_->open(DataSourceURL(name), DataSourceMode::Write),
              DataSourceStatus::Status_OK);
    EXPECT_EQ(source_->write(BufferOf("dots")), DataSourceStatus::Status_OK);
    source_->close();
  }
  EXPECT_EQ(drive_.ReadHost("store/..name/x.bin"), "dots");
  ASSERT_EQ(source_->open(DataSourceURL(u"in.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto buffer = BufferOf("");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "inside");
  source_->close();
}

TEST(DataSourceFileAccountTest, DestroyDataSourceOnlyDropsTheReference) {
  DataSourceAccountFile account(u"DataSourceServiceFile", u"a", u"", u"");
  EXPECT_EQ(account.destroyDataSource(nullptr), DataSourceStatus::Status_Error);
  auto self = DataSourceManager::Get()
                  .getService(u"DataSourceServiceFile")
                  ->getOrCreateAccount(u"drop", u"", u"");
  auto made = self->createDataSource(u"drop-ds", DataSourceSession());
  EXPECT_EQ(self->destroyDataSource(made), DataSourceStatus::Status_OK);
  EXPECT_EQ(DataSourceManager::Get().dataSources().get(u"drop-ds"), made);
  // The file account offers no transfers.
  EXPECT_EQ(self->uploadDataSource(*made), DataSourceStatus::Status_Error);
  EXPECT_EQ(self->setCacheAccount(self), DataSourceStatus::Status_Error_Not_Supported);
  DataSourceURL out;
  EXPECT_EQ(self->getCacheURL(DataSourceURL(u"x"), out),
            DataSourceStatus::Status_Error_Not_Supported);
}

}  // namespace
