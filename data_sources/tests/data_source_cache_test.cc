// The local cache: cache names, reads served from copies, the writer thread and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <kovrane/data_sources/cache_writer.h>
#include <kovrane/data_sources/data_source_cached.h>
#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/platform/threads.h>
#include "data_source_fixture.h"
#include "test_support/failing_thread_starts.h"

namespace {

class DataSourceCacheTest : public CachedMemoryAccountTest {
 protected:
  void SetUp() override {
    CachedMemoryAccountTest::SetUp();
    if (HasFatalFailure()) return;
    source_ = std::dynamic_pointer_cast<DataSourceCached>(
        cloud_->createDataSource(u"cloud-ds", DataSourceSession(u"c1")));
    ASSERT_NE(source_, nullptr);
  }

  std::shared_ptr<DataSourceBuffer> Read(DataSourceStatus expected = DataSourceStatus::Status_OK) {
    auto buffer = BufferOf("");
    EXPECT_EQ(source_->read(buffer), expected);
    return buffer;
  }

  std::shared_ptr<DataSourceCached> source_;
};

TEST_F(DataSourceCacheTest, ReadServedFromTheCopyAfterTheSourceIsGone) {
  cloud_->objects[u"d/x.bin"] = "object bytes";
  ASSERT_EQ(source_->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->getCacheURL().getPath(), u"acct/c1/d/x.bin");

  auto first = Read();
  EXPECT_EQ(TextOf(first), "object bytes");
  EXPECT_FALSE(source_->isFromCache());
  EXPECT_EQ(cloud_->downloads, 1);
  first->getBuffer()->assign(3, 'z');  // the queued copy has bytes of its own
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/d/x.bin", u"d/x.bin", "object bytes"));
  // The cache folder holds the copy alone, under account / session key / object name, and the
  // copy holds the object's bytes alone.
  std::vector<std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive_.host() / "cache")) {
    tree.push_back(entry.path().lexically_relative(drive_.host() / "cache").string());
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{"acct", "acct/c1", "acct/c1/d", "acct/c1/d/x.bin"}));
  EXPECT_EQ(drive_.ReadHost("cache/acct/c1/d/x.bin"), "object bytes");
  ASSERT_NE(source_->getCacheDataSource(), nullptr);
  EXPECT_EQ(source_->getCacheDataSource()->getName(), u"cloud-ds-Cache");

  cloud_->objects.clear();
  auto second = Read();
  EXPECT_EQ(TextOf(second), "object bytes");
  EXPECT_TRUE(source_->isFromCache());
  EXPECT_EQ(cloud_->downloads, 1);

  // The flag tells about each read: a miss that downloads clears it.
  std::filesystem::remove(drive_.host() / "cache/acct/c1/d/x.bin");
  cloud_->objects[u"d/x.bin"] = "fresh";
  EXPECT_EQ(TextOf(Read()), "fresh");
  EXPECT_FALSE(source_->isFromCache());
  source_->close();

  // Destroying the data source destroys its companion first.
  auto companion = source_->getCacheDataSource();
  EXPECT_EQ(DataSourceManager::Get().destroyDataSource(source_), DataSourceStatus::Status_OK);
  EXPECT_EQ(DataSourceManager::Get().dataSources().get(u"cloud-ds-Cache"), nullptr);
}

TEST_F(DataSourceCacheTest, NoCacheAccountDownloadsAndQueuesNothing) {
  cloud_->assignCacheAccount(nullptr);
  cloud_->objects[u"n.bin"] = "plain";
  source_->open(DataSourceURL(u"n.bin"), DataSourceMode::Read);
  auto buffer = BufferOf("");
  EXPECT_EQ(source_->readFromCache(buffer), DataSourceStatus::Status_Error_No_Cache);
  EXPECT_EQ(TextOf(Read()), "plain");
  EXPECT_EQ(source_->getCacheDataSource(), nullptr);
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
}

TEST_F(DataSourceCacheTest, WebURLsGetAFolderNameWithoutColons) {
  ASSERT_EQ(source_->open(DataSourceURL(u"https://host:8080/a/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  const std::u16string& name = source_->getCacheURL().getPath();
  EXPECT_EQ(name.rfind(u"acct/c1/", 0), 0u);
  EXPECT_EQ(name.find(u':'), std::u16string::npos);
  EXPECT_NE(name.find(u"host-8080"), std::u16string::npos);
  EXPECT_EQ(name.substr(name.size() - 6), u"/x.bin");
}

// One data source opened on objects in turn names each copy as a data source opened on that
// object alone does, also when an object comes back after others.
TEST_F(DataSourceCacheTest, ObjectsOpenedInTurnEachGetTheirOwnCopysName) {
  const char16_t* objects[] = {u"https://host:8080/a/x.bin",
                               u"https://host:8080/a/y.bin",
                               u"https://host:8080/a/x.bin",
                               u"http://other/b/x.bin",
                               u"d/x.bin",
                               u"https://host:8080/a/x.bin",
                               u"d/x.bin",
                               u"x.bin"};
  int i = 0;
  for (const char16_t* object : objects) {
    SCOPED_TRACE(std::string(object, object + std::char_traits<char16_t>::length(object)));
    auto alone = std::dynamic_pointer_cast<DataSourceCached>(
        cloud_->createDataSource(u"alone-" + Wide(std::to_string(i++)), DataSourceSession(u"c1")));
    ASSERT_EQ(alone->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    ASSERT_EQ(source_->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    EXPECT_EQ(source_->getCacheURL().getPath(), alone->getCacheURL().getPath());
  }
}

TEST_F(DataSourceCacheTest, KeysThatLeaveTheCacheFolderAreRefused) {
  cloud_->objects[u"good.bin"] = "the object opened before";
  for (const char16_t* object : {u"../../outside.bin", u"d/../../x.bin", u"C:/x.bin", u"d/a:b"}) {
    // Refused after a whole read of another object: that object is neither read again nor
    // copied under the refused name's open.
    ASSERT_EQ(source_->open(DataSourceURL(u"good.bin"), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    ASSERT_EQ(TextOf(Read()), "the object opened before");
    const int downloads = cloud_->downloads;
    EXPECT_EQ(source_->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_Error);
    EXPECT_EQ(source_->getMode(), DataSourceMode::None);
    EXPECT_EQ(TextOf(Read(DataSourceStatus::Status_Error)), "");
    source_->setWriteToCache();
    EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
    EXPECT_EQ(cloud_->downloads, downloads);
  }
  auto escaping = std::dynamic_pointer_cast<DataSourceCached>(
      cloud_->createDataSource(u"escaping", DataSourceSession(u"..")));
  EXPECT_EQ(escaping->open(DataSourceURL(u"x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error);
  DataSourceURL out;
  EXPECT_EQ(cloud_->getCacheURL(DataSourceURL(u"c/..\\..\\x"), out),
            DataSourceStatus::Status_Error);
  EXPECT_EQ(cloud_->getCacheURL(DataSourceURL(u"c/file..bin"), out), DataSourceStatus::Status_OK);
  EXPECT_EQ(out.getPath(), u"acct/c/file..bin");
}

TEST_F(DataSourceCacheTest, SetWriteToCacheQueuesAgainAtClose) {
  cloud_->objects[u"again.bin"] = "v1";
  source_->open(DataSourceURL(u"again.bin"), DataSourceMode::Read);
  Read();
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/again.bin", u"again.bin", "v1"));
  // The copy is replaced whole by the next one.
  source_->getBuffer()->getBuffer()->assign({'v', '2', '!'});
  source_->setWriteToCache();
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/again.bin", u"again.bin", "v2!"));
  for (const auto& entry : std::filesystem::directory_iterator(drive_.host() / "cache/acct/c1")) {
    EXPECT_EQ(entry.path().filename(), "again.bin");  // no temporary left behind
  }

  // After a read served from a copy, the copy queued at close is that object's, without what
  // the caller's buffer held before.
  PlantCopy(drive_.host() / "cache/acct/c1/hit.bin", u"hit.bin", "hit bytes");
  source_->open(DataSourceURL(u"hit.bin"), DataSourceMode::Read);
  auto buffer = BufferOf("before ");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_TRUE(source_->isFromCache());
  source_->setWriteToCache();
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  cloud_->objects[u"after.bin"] = "a";  // queued behind it, so written after it
  source_->open(DataSourceURL(u"after.bin"), DataSourceMode::Read);
  Read();
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/after.bin", u"after.bin", "a"));
  EXPECT_EQ(CopyContent(drive_, "cache/acct/c1/hit.bin", u"hit.bin"), "hit bytes");
}

TEST_F(DataSourceCacheTest, AReadInWriteModeServesNoCopyAndKeepsTheWrittenBytes) {
  PlantCopy(drive_.host() / "cache/acct/c1/w.bin", u"w.bin", "cached copy");
  ASSERT_EQ(source_->open(DataSourceURL(u"w.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  source_->write(BufferOf("written"));
  auto buffer = BufferOf("");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_Error);
  EXPECT_EQ(TextOf(buffer), "");
  EXPECT_FALSE(source_->isFromCache());
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(cloud_->objects[u"w.bin"], "written");
}

TEST_F(DataSourceCacheTest, AFailedDownloadLeavesNoCopy) {
  ASSERT_EQ(source_->open(DataSourceURL(u"late.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  Read(DataSourceStatus::Status_Error_Download);
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  // A copy queued after that one is written after it.
  cloud_->objects[u"marker.bin"] = "m";
  source_->open(DataSourceURL(u"marker.bin"), DataSourceMode::Read);
  Read();
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/marker.bin", u"marker.bin", "m"));
  EXPECT_FALSE(std::filesystem::exists(drive_.host() / "cache/acct/c1/late.bin"));

  cloud_->objects[u"late.bin"] = "arrived later";
  source_->open(DataSourceURL(u"late.bin"), DataSourceMode::Read);
  EXPECT_EQ(TextOf(Read()), "arrived later");
  EXPECT_FALSE(source_->isFromCache());
}

TEST_F(DataSourceCacheTest, TheCopyHoldsOnlyTheObjectsBytes) {
  cloud_->objects[u"p.bin"] = "object";
  source_->open(DataSourceURL(u"p.bin"), DataSourceMode::Read);
  auto buffer = BufferOf("earlier ");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "earlier object");
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/p.bin", u"p.bin", "object"));
  auto again = BufferOf("");
  EXPECT_EQ(source_->read(again), DataSourceStatus::Status_OK);
  EXPECT_TRUE(source_->isFromCache());
  EXPECT_EQ(TextOf(again), "object");
}

TEST_F(DataSourceCacheTest, APrefixPathWithASchemeIsKeptInTheCopysPath) {
  cloud_->setPrefixPath(DataSourceURL(u"https://host:8080/base"));
  auto web = std::dynamic_pointer_cast<DataSourceCached>(
      cloud_->createDataSource(u"web-prefixed", DataSourceSession(u"c1")));
  cloud_->objects[u"https://host:8080/base/d/x.bin"] = "under a prefix";
  ASSERT_EQ(web->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(web->getCacheURL().getPath(), u"acct/https://host:8080/base/c1/d/x.bin");
  auto first = BufferOf("");
  EXPECT_EQ(web->read(first), DataSourceStatus::Status_OK);
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/https:/host:8080/base/c1/d/x.bin",
                          u"https://host:8080/base/d/x.bin", "under a prefix"));
  auto second = BufferOf("");
  EXPECT_EQ(web->read(second), DataSourceStatus::Status_OK);
  EXPECT_TRUE(web->isFromCache());
  EXPECT_EQ(TextOf(second), "under a prefix");
  // Object names still may not bring a drive or a stream name of their own.
  EXPECT_EQ(web->open(DataSourceURL(u"d/C:/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_Error);
}

// `text` with every query digest ("q-" and 32 hexadecimal digits) written "q-*".
std::string WithDigestsStarred(const std::u16string& text) {
  return std::regex_replace(std::string(text.begin(), text.end()), std::regex("q-[0-9a-f]{32}"),
                            "q-*");
}

// Neither a copy's path nor its record holds a URL's query or credentials: a query is kept apart
// by its digest, and copies and the folders made for them are their user's alone.
TEST_F(DataSourceCacheTest, CopiesKeepNeitherQueriesNorCredentials) {
  const struct {
    const char16_t* prefix;
    const char16_t* object;
    const char* copy;    // below the cache folder
    const char* record;  // the object's name in the copy's record
  } cases[] = {
      {u"", u"https://host/c/full.bin?sv=1&sig=SECRET", R"(acct/c1/https-\host\c\/q-*/full.bin)",
       "https://host/c/full.bin?q-*"},
      {u"", u"https://user:PASSWORD@host/c/full.bin", R"(acct/c1/https-\host\c\/full.bin)",
       "https://host/c/full.bin"},
      {u"", u"https://user:PASSWORD@host/c/two.bin?sig=SECRET#part",
       R"(acct/c1/https-\host\c\/q-*/two.bin)", "https://host/c/two.bin?q-*"},
      {u"", u"x.bin?sig=SECRET", "acct/c1/q-*/x.bin", "x.bin?q-*"},
      // A query that holds a colon or a slash names no folder or stream of its own.
      {u"", u"d/x.bin?t=12:00/SECRET", "acct/c1/d/q-*/x.bin", "d/x.bin?q-*"},
      {u"https://user:PASSWORD@host:8080/base", u"d/x.bin?sig=SECRET",
       "acct/https://host:8080/base/c1/d/q-*/x.bin", "https://host:8080/base/d/x.bin?q-*"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string object(c.object, c.object + std::char_traits<char16_t>::length(c.object));
    SCOPED_TRACE(object);
    cloud_->setPrefixPath(DataSourceURL(c.prefix));
    auto source = std::dynamic_pointer_cast<DataSourceCached>(
        cloud_->createDataSource(u"secret-" + Wide(std::to_string(n++)), DataSourceSession(u"c1")));
    DataSourceURL full(c.prefix);
    full.append(DataSourceURL(c.object));
    cloud_->objects[full.getPath()] = "bytes of " + object;
    ASSERT_EQ(source->open(DataSourceURL(c.object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    const std::u16string copy = source->getCacheURL().getPath();
    EXPECT_EQ(WithDigestsStarred(copy), c.copy);
    auto buffer = BufferOf("");
    EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_OK);
    EXPECT_FALSE(source->isFromCache());
    std::unique_ptr<platform::File> file;
    std::string relative;
    for (char16_t unit : copy) relative += unit == u'\\' ? '/' : static_cast<char>(unit);
    const std::filesystem::path host = drive_.host() / "cache" / relative;
    for (int i = 0; i < 2000 && !OpenHostFile(host, platform::FileAccess::kRead, &file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(file, nullptr);
    std::string record;
    ASSERT_TRUE(file->GetExtendedAttribute(CacheCopy::kAttributeName, &record).ok());
    EXPECT_EQ(WithDigestsStarred(Wide(record.substr(20))), c.record);
    // Read again, the copy serves it.
    source->close();
    ASSERT_EQ(source->open(DataSourceURL(c.object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto again = BufferOf("");
    EXPECT_EQ(source->read(again), DataSourceStatus::Status_OK);
    EXPECT_EQ(TextOf(again), "bytes of " + object);
    EXPECT_TRUE(source->isFromCache());
  }
  // Another query of an object is another copy.
  cloud_->setPrefixPath(DataSourceURL(u""));
  cloud_->objects[u"x.bin?sig=OTHER"] = "other query";
  ASSERT_EQ(source_->open(DataSourceURL(u"x.bin?sig=OTHER"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(Read()), "other query");
  EXPECT_FALSE(source_->isFromCache());

  CacheWriter::release();  // every copy written
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive_.host() / "cache")) {
    const std::string name = entry.path().string();
    EXPECT_EQ(name.find("SECRET"), std::string::npos) << name;
    EXPECT_EQ(name.find("PASSWORD"), std::string::npos) << name;
    const auto perms = entry.status().permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, entry.is_directory() ? std::filesystem::perms::owner_all
                                          : (std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write))
        << name;
    if (!entry.is_regular_file()) continue;
    std::unique_ptr<platform::File> file;
    std::string record;
    ASSERT_TRUE(OpenHostFile(entry.path(), platform::FileAccess::kRead, &file));
    ASSERT_TRUE(file->GetExtendedAttribute(CacheCopy::kAttributeName, &record).ok());
    EXPECT_EQ(record.find("SECRET"), std::string::npos) << record;
    EXPECT_EQ(record.find("PASSWORD"), std::string::npos) << record;
  }
}

TEST(DataSourceCacheWriterTest, ReleaseStopsAnIdleWriter) {
  auto writer = CacheWriter::getInstance();
  EXPECT_EQ(CacheWriter::getInstance(), writer);
  EXPECT_EQ(CacheWriter::runningThreads(), 1);
  CacheWriter::release();
  EXPECT_EQ(CacheWriter::runningThreads(), 1);  // still held here
  writer.reset();                               // the last reference: stopped and joined
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
  auto next = CacheWriter::getInstance();
  EXPECT_NE(next, nullptr);
  CacheWriter::release();
  next.reset();
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
}

TEST(DataSourceCacheWriterTest, NothingIsQueuedAfterTheStop) {
  auto writer = CacheWriter::getInstance();
  writer->requestStop();
  auto entry = std::make_shared<CacheWriter::CacheData>();
  entry->path = DataSourceURL(u"D:/never.bin");
  entry->buffer = BufferOf("x");
  EXPECT_FALSE(writer->enqueue(entry));
  CacheWriter::release();
  writer.reset();
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
}

TEST(DataSourceCacheWriterTest, WriteFailures) {
  DriveFolder drive;
  CacheWriter::CacheData entry{DataSourceURL(u"no/drive.bin"), BufferOf("x"), u""};
  EXPECT_EQ(CacheWriter::write(entry), DataSourceStatus::Status_Error_Create_Directory);
  drive.WriteHost("file", "x");
  entry.path = DataSourceURL(u"D:/file/sub/x.bin");
  EXPECT_EQ(CacheWriter::write(entry), DataSourceStatus::Status_Error_Create_Directory);
  entry.path = DataSourceURL(u"D:/ok/x.bin");
  EXPECT_EQ(CacheWriter::write(entry), DataSourceStatus::Status_OK);
  EXPECT_EQ(CopyContent(drive, "ok/x.bin", u""), "x");
}

// Without a writer thread (none can be started) the copy is written by the read itself; a later
// read starts the thread.
TEST_F(DataSourceCacheTest, ACopyIsWrittenOnTheCallerWhenNoWriterThreadStarts) {
  cloud_->objects[u"t.bin"] = "no thread";
  cloud_->objects[u"u.bin"] = "thread again";
  test_support::FailingThreadStarts failing(0, 1);
  ASSERT_EQ(source_->open(DataSourceURL(u"t.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(Read()), "no thread");
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
  EXPECT_EQ(CopyContent(drive_, "cache/acct/c1/t.bin", u"t.bin"), "no thread");
  source_->close();
  ASSERT_EQ(source_->open(DataSourceURL(u"u.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(Read()), "thread again");
  EXPECT_EQ(CacheWriter::runningThreads(), 1);
  ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/u.bin", u"u.bin", "thread again"));
}

TEST_F(DataSourceCacheTest, ShutdownStopsTheWriter) {
  cloud_->objects[u"s.bin"] = "s";
  source_->open(DataSourceURL(u"s.bin"), DataSourceMode::Read);
  Read();
  EXPECT_EQ(CacheWriter::runningThreads(), 1);
  source_.reset();
  DataSourceManager::Shutdown();
  EXPECT_EQ(CacheWriter::runningThreads(), 0);
  EXPECT_TRUE(DataSourceManager::Initialize());
}

}  // namespace
