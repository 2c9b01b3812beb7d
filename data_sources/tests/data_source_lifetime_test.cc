// Data sources, their cache companions and accounts that go on one thread while another reads:
// every read ends with its object's bytes or a failure status, and only a whole download of a
// data source that was not destroyed meanwhile becomes a copy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <kovrane/data_sources/data_source_curl.h>
#include "data_source_fixture.h"
#include "servers.h"
#include "test_support/sanitizers.h"

namespace {

using data_source_servers::ScriptedAnswer;
using data_source_servers::ScriptedServer;

std::string ObjectBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return bytes;
}

std::shared_ptr<DataSourceAccount> FileCache(const std::u16string& name) {
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(name, u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  return cache;
}

std::shared_ptr<DataSourceAccount> CachedWebAccount(
    const std::u16string& name, const std::u16string& prefix,
    const std::shared_ptr<DataSourceAccount>& cache) {
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceCURL")
                     ->getOrCreateAccount(name, u"", u"");
  account->setPrefixPath(DataSourceURL(prefix));
  account->setCacheAccount(cache);
  account->setCachingEnabled(true);
  return account;
}

struct ReadResult {
  DataSourceStatus status;
  std::string bytes;
  bool fromCache;
};

ReadResult ReadObject(DataSource& source, const std::u16string& object) {
  ReadResult result{DataSourceStatus::Status_Error, "", false};
  if (!source.open(DataSourceURL(object), DataSourceMode::Read).isOK()) return result;
  auto buffer = BufferOf("");
  result.status = source.read(buffer);
  result.bytes = TextOf(buffer);
  result.fromCache = source.isFromCache();
  source.close();
  return result;
}

// Four threads make (or get) a data source of session "k", open a cached 30 MiB "file:" object
// and read it, again and again, while another thread destroys the data sources of that session
// (their "-Cache" companions with them) every 10 ms, several times during the reads.
TEST(DataSourceLifetimeTest, DestroyedWhileReadingOnFourThreads) {
  DriveFolder drive;
  // A sanitizer checks every byte a read copies: 4 MiB take it about as long as 30 MiB take a
  // plain build, and the destroys still fall inside the reads.
  const std::string object = ObjectBytes(test_support::PlainOrSanitized(30u, 4u) << 20);
  drive.WriteHost("objects/big.bin", object);
  auto account = CachedWebAccount(u"life-files", u"file:///D:/objects", FileCache(u"life-cache"));
  const DataSourceSession session(u"k");

  // The first reads download and queue the copy; once it is written, reads go through the
  // companion.
  {
    auto first = account->createDataSource(u"life-first", session);
    ASSERT_NE(first, nullptr);
    bool fromCache = false;
    for (int i = 0; i < 200 && !fromCache; ++i) {
      const ReadResult result = ReadObject(*first, u"big.bin");
      ASSERT_EQ(result.status, DataSourceStatus::Status_OK);
      ASSERT_TRUE(result.bytes == object);
      fromCache = result.fromCache;
      if (!fromCache) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fromCache);
  }

  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::atomic<int> readersLeft{kThreads}, reading{0};
  std::atomic<int> whole{0}, failed{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      const std::u16string name = u"life-reader-" + Wide(std::to_string(t));
      for (int round = 0; round < kRounds; ++round) {
        // A new one, or the registered one while the destroyer has not taken it yet.
        auto source = round % 2 == 0 ? account->createDataSource(name, session)
                                     : account->getOrCreateDataSource(name, session);
        if (source == nullptr) {
          ++wrong;
          continue;
        }
        ++reading;
        const ReadResult result = ReadObject(*source, u"big.bin");
        --reading;
        if (result.status.isOK() && result.bytes == object) {
          ++whole;
        } else if (result.status == DataSourceStatus::Status_Error_Download &&
                   result.bytes.empty()) {
          ++failed;  // stopped by the destroy
        } else {
          ++wrong;
        }
      }
      --readersLeft;
    });
  }
  // Destroys made while a read ran.
  int destroysInReads = 0;
  std::thread destroyer([&] {
    for (int i = 0; i < 100000 && readersLeft.load() > 0; ++i) {
      if (reading.load() > 0) ++destroysInReads;
      DataSourceManager::Get().destroyDataSources(session);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (std::thread& reader : readers) reader.join();
  destroyer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(whole.load() + failed.load(), kThreads * kRounds);
  EXPECT_GE(destroysInReads, kThreads);

  // What the loop left behind still reads whole.
  DataSourceManager::Get().destroyDataSources(session);
  auto last = account->createDataSource(u"life-last", session);
  const ReadResult result = ReadObject(*last, u"big.bin");
  EXPECT_EQ(result.status, DataSourceStatus::Status_OK);
  EXPECT_TRUE(result.bytes == object);
}

// A slow server: the object's 300,000 bytes in 20 parts over 2 s; then the whole object at once
// for the read after.
std::vector<ScriptedAnswer> SlowThenWhole(const std::string& object) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                           "\r\nConnection: close\r\n\r\n";
  std::vector<std::string> parts{head};
  for (size_t at = 0; at < object.size(); at += 15000) parts.push_back(object.substr(at, 15000));
  return {ScriptedAnswer(parts, 100), ScriptedAnswer(head + object)};
}

// Reads through a cached data source of `account` on another thread while `go` runs on this
// one after 0.7 s; the read is stopped: no copy, and the next read (through the same data
// source, opened again, when `reuse`) downloads the whole object and copies it.
void StoppedWhileDownloading(const std::function<std::shared_ptr<DataSourceAccount>()>& account,
                             const std::function<void()>& go, bool reuse) {
  const std::string object = ObjectBytes(300000);
  ScriptedServer server(SlowThenWhole(object));
  ASSERT_TRUE(server.ok());
  DriveFolder drive;
  const std::u16string url = Wide(server.url()) + u"/slow.bin";
  auto source = account()->createDataSource(u"slow-ds", DataSourceSession(u"s"));
  ASSERT_NE(source, nullptr);
  ReadResult stopped;
  std::thread reader([&] { stopped = ReadObject(*source, url); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  go();
  reader.join();
  EXPECT_EQ(stopped.status, DataSourceStatus::Status_Error_Download);
  EXPECT_EQ(stopped.bytes.size(), 0u);

  auto next = reuse ? source : account()->createDataSource(u"slow-ds", DataSourceSession(u"s"));
  ASSERT_NE(next, nullptr);
  const ReadResult downloaded = ReadObject(*next, url);
  EXPECT_EQ(downloaded.status, DataSourceStatus::Status_OK);
  EXPECT_FALSE(downloaded.fromCache);
  EXPECT_TRUE(downloaded.bytes == object);
  // Its copy is the whole object (a copy of the stopped read, queued before it, would be
  // replaced by it).
  ReadResult cached{DataSourceStatus::Status_Error, "", false};
  for (int i = 0; i < 2000 && !cached.fromCache; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cached = ReadObject(*next, url);
  }
  EXPECT_TRUE(cached.fromCache);
  EXPECT_TRUE(cached.bytes == object);
}

TEST(DataSourceLifetimeTest, ADataSourceDestroyedWhileItDownloads) {
  auto cache = FileCache(u"slow-cache");
  auto account = CachedWebAccount(u"slow-web", u"", cache);
  StoppedWhileDownloading(
      [&] { return account; },
      [] { DataSourceManager::Get().destroyDataSources(DataSourceSession(u"s")); },
      /*reuse=*/true);
}

TEST(DataSourceLifetimeTest, AnAccountReleasedWhileItsDataSourceDownloads) {
  auto service = DataSourceManager::Get().getService(u"DataSourceServiceCURL");
  auto account = [&] {
    return CachedWebAccount(u"released-web", u"", FileCache(u"released-cache"));
  };
  const auto release = [&] {
    // Only the registry and the reading data source hold the account.
    EXPECT_EQ(service->releaseAccount(u"released-web"), DataSourceStatus::Status_OK);
    EXPECT_EQ(service->get(u"released-web"), nullptr);
  };
  StoppedWhileDownloading(account, release, /*reuse=*/false);
}

// An object whose download always fails: its data source destroyed, or its account released,
// during the download leaves no copy (not even an empty one) that the next read would serve.
TEST(DataSourceLifetimeTest, AFailingDownloadLeavesNoCopyWhenItsDataSourceGoes) {
  const std::string missing =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 30000\r\n"
      "Connection: close\r\n\r\n";
  std::vector<std::string> parts{missing};
  for (int i = 0; i < 20; ++i) parts.push_back(std::string(1500, 'n'));
  auto service = DataSourceManager::Get().getService(u"DataSourceServiceCURL");
  struct Case {
    const char* what;
    std::function<void()> go;
  };
  const Case cases[] = {
      {"destroyed", [] { DataSourceManager::Get().destroyDataSources(DataSourceSession(u"s")); }},
      {"account released",
       [&] { EXPECT_EQ(service->releaseAccount(u"failing-web"), DataSourceStatus::Status_OK); }},
  };
  for (const Case& c : cases) {
    ScriptedServer server({ScriptedAnswer(parts, 100), missing + std::string(30000, 'n')});
    ASSERT_TRUE(server.ok());
    DriveFolder drive;
    auto account = [&] {
      return CachedWebAccount(u"failing-web", u"", FileCache(u"failing-cache"));
    };
    const std::u16string url = Wide(server.url()) + u"/missing.bin";
    auto source = account()->createDataSource(u"failing-ds", DataSourceSession(u"s"));
    ASSERT_NE(source, nullptr);
    ReadResult failed;
    std::thread reader([&] { failed = ReadObject(*source, url); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c.go();
    reader.join();
    EXPECT_EQ(failed.status, DataSourceStatus::Status_Error_Download) << c.what;
    source.reset();

    auto next = account()->createDataSource(u"failing-ds", DataSourceSession(u"s"));
    ASSERT_NE(next, nullptr);
    const ReadResult again = ReadObject(*next, url);
    EXPECT_EQ(again.status, DataSourceStatus::Status_Error_Download) << c.what;
    EXPECT_FALSE(again.fromCache) << c.what;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive.host(), error)) {
      EXPECT_FALSE(entry.is_regular_file()) << c.what << ": " << entry.path();
    }
  }
}

}  // namespace
