// Web data sources over libcurl against real servers on loopback: nginx (files, ranges, uploads,
// redirects, chunked answers, TLS, a proxy asking for credentials) and a scripted server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <kovrane/data_sources/curl_callbacks.h>
#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/data_sources/transfer_pool.h>
#include <kovrane/platform/environment.h>
#include "data_source_fixture.h"
#include "recording_provider.h"
#include "servers.h"

namespace {

using data_source_servers::NginxServer;
using data_source_servers::ScriptedAnswer;
using data_source_servers::ScriptedServer;

// Error messages of the transfers' logger.
std::vector<std::string> LoggedErrors() {
  std::vector<std::string> texts;
  for (const RecordedMessage& message : ActiveRecordingProvider()->messages) {
    if (message.nameSpace == u"Zumbrel::StrevaloAccountCURL" &&
        message.severity == NativeLogging::ERROR) {
      texts.emplace_back(message.text.begin(), message.text.end());
    }
  }
  return texts;
}

// One nginx for the whole program: every test of this file is its own process, so each starts
// its own server.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ActiveRecordingProvider();
    ASSERT_TRUE(nginx_.ok()) << "nginx did not start";
    account_ = std::dynamic_pointer_cast<DataSourceAccountCURL>(
        DataSourceManager::Get()
            .getService(u"DataSourceServiceCURL")
            ->getOrCreateAccount(u"web", u"", u""));
    ASSERT_NE(account_, nullptr);
    account_->setProxy("", "", "");
    account_->setCertificateAuthoritiesUrl("");
    account_->setPrefixPath(DataSourceURL(Wide(nginx_.url())));
    ActiveRecordingProvider()->messages.clear();
    source_ = account_->createDataSource(u"web-ds", DataSourceSession(u"s"));
    ASSERT_NE(source_, nullptr);
  }

  // A new prefix path reaches the data source when the registry hands it out again.
  void Retarget(const std::u16string& prefix) {
    account_->setPrefixPath(DataSourceURL(prefix));
    source_ = account_->getOrCreateDataSource(u"web-ds", DataSourceSession(u"s"));
  }

  std::shared_ptr<DataSourceBuffer> ReadWhole(const std::u16string& object,
                                              DataSourceStatus expected) {
    EXPECT_EQ(source_->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf("");
    EXPECT_EQ(source_->read(buffer), expected);
    source_->close();
    return buffer;
  }

  NginxServer nginx_;
  std::shared_ptr<DataSourceAccountCURL> account_;
  std::shared_ptr<DataSource> source_;
};

TEST_F(HttpTest, WholeObjectSizeAndPoolReuse) {
  // A proxy named by the environment is not taken: only the account's proxy setting counts.
  platform::SetEnv("http_proxy", "http://127.0.0.1:1");
  nginx_.Put("files/a.txt", "hello from nginx");
  EXPECT_EQ(TextOf(ReadWhole(u"files\\sub\\..\\a.txt", DataSourceStatus::Status_OK)),
            "hello from nginx");
  DataSourceURL full;
  source_->getURL(full);
  EXPECT_EQ(full.getPath(), Wide(nginx_.url()) + u"/files/a.txt");
  EXPECT_EQ(source_->getSize(), 16u);
  ReadWhole(u"files/a.txt", DataSourceStatus::Status_OK);
  EXPECT_EQ(pooledCURLHandleCount(), 1u);  // the second download borrowed the same handle
  EXPECT_TRUE(LoggedErrors().empty());
}

TEST_F(HttpTest, FailedAnswersAreNeverData) {
  nginx_.Put("files/a.txt", "target");
  nginx_.Put("chunked/c.txt", "xxxx chunked body");
  struct Case {
    const char16_t* object;
    const char* logged;
  };
  const Case cases[] = {
      {u"files/missing.bin", "IsResponseOK() : HTTP error 1.1 404 Not Found"},
      {u"moved", "IsResponseOK() : HTTP error 1.1 301 Moved Permanently"},  // not followed
      {u"chunked/c.txt", "IsResponseOK() : Empty response"},                // no Content-Length
  };
  for (const Case& c : cases) {
    ActiveRecordingProvider()->messages.clear();
    auto buffer = ReadWhole(c.object, DataSourceStatus::Status_Error_Download);
    EXPECT_TRUE(buffer->getBuffer()->empty()) << TextOf(buffer);
    ASSERT_EQ(LoggedErrors().size(), 1u);
    EXPECT_EQ(LoggedErrors()[0], c.logged);
  }
  // A size query needs a 200 with a known length.
  source_->open(DataSourceURL(u"files/missing.bin"), DataSourceMode::Read);
  EXPECT_EQ(source_->getSize(), UINT64_MAX);
  source_->open(DataSourceURL(u"chunked/c.txt"), DataSourceMode::Read);
  EXPECT_EQ(source_->getSize(), UINT64_MAX);
}

TEST_F(HttpTest, TransferErrorLogsTheURLWithoutItsQuery) {
  Retarget(u"http://127.0.0.1:1");
  ActiveRecordingProvider()->messages.clear();
  ReadWhole(u"x.bin?sig=secret-signature", DataSourceStatus::Status_Error_Download);
  ASSERT_EQ(LoggedErrors().size(), 1u);
  const std::string text = LoggedErrors()[0];
  EXPECT_EQ(text.rfind("downloadBlobSync() : CURL failed with response [", 0), 0u) << text;
  EXPECT_NE(text.find("while trying to download http://127.0.0.1:1/x.bin"), std::string::npos);
  EXPECT_EQ(text.find("secret-signature"), std::string::npos);

  // Credentials before the host are no part of the logged URL either.
  Retarget(u"http://user:secret-password@127.0.0.1:1/base");
  ActiveRecordingProvider()->messages.clear();
  ReadWhole(u"x.bin", DataSourceStatus::Status_Error_Download);
  ASSERT_EQ(LoggedErrors().size(), 1u);
  EXPECT_NE(LoggedErrors()[0].find("download http://127.0.0.1:1/base/x.bin"), std::string::npos)
      << LoggedErrors()[0];
}

TEST_F(HttpTest, RangesInParallel) {
  std::string object(1000, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + i % 26);
  nginx_.Put("files/r.bin", object);
  ASSERT_EQ(source_->open(DataSourceURL(u"files/r.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  uint8_t first[100], second[100];
  std::vector<DataSourceRange> ranges{{0, 100, DataSourceBufferRaw(first, 100)},
                                      {500, 100, DataSourceBufferRaw(second, 100)}};
  EXPECT_EQ(source_->readRanges(ranges), DataSourceStatus::Status_OK);
  EXPECT_EQ(ranges[0].target.GetSize(), 100u);
  EXPECT_EQ(ranges[1].target.GetSize(), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 100), object.substr(0, 100));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 100), object.substr(500, 100));

  // One range: the caller's own window reports the bytes.
  uint8_t middle[5];
  DataSourceRange one(10, 5, DataSourceBufferRaw(middle, 5));
  EXPECT_EQ(source_->readRange(one), DataSourceStatus::Status_OK);
  EXPECT_EQ(one.target.GetSize(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(middle), 5), object.substr(10, 5));

  // A range that runs past the end gets the rest of the object.
  uint8_t tail[50];
  DataSourceRange last(980, 50, DataSourceBufferRaw(tail, 50));
  EXPECT_EQ(source_->readRange(last), DataSourceStatus::Status_OK);
  EXPECT_EQ(last.target.GetSize(), 20u);

  // A window one byte short fails the call.
  uint8_t small[99];
  std::vector<DataSourceRange> tooSmall{{0, 100, DataSourceBufferRaw(small, 99)}};
  EXPECT_EQ(source_->readRanges(tooSmall), DataSourceStatus::Status_Error_Download);
}

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The connections nginx has accepted so far, counted by its status page (fetched on a
// connection of its own, which the count includes).
uint64_t AcceptedConnections(const NginxServer& nginx) {
  CURL* easy = curl_easy_init();
  std::string page;
  const std::string url = nginx.url() + "/nginx-status";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &page);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // "server accepts handled requests\n A H R"
  const size_t line = page.find("requests\n");
  return line == std::string::npos ? 0 : std::stoull(page.substr(line + 9));
}

TEST_F(HttpTest, RangedReadsKeepTheirConnections) {
  nginx_.Put("files/k.bin", std::string(4096, 'k'));
  ASSERT_EQ(source_->open(DataSourceURL(u"files/k.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto newConnections = [&, last = AcceptedConnections(nginx_)]() mutable {
    const uint64_t now = AcceptedConnections(nginx_);
    const uint64_t made = now - last - 1;  // less the status page's own
    last = now;
    return made;
  };
  uint8_t bytes[4][100];
  for (int i = 0; i < 5; ++i) {
    DataSourceRange one(i * 100, 100, DataSourceBufferRaw(bytes[0], 100));
    EXPECT_EQ(source_->readRange(one), DataSourceStatus::Status_OK);
  }
  EXPECT_EQ(newConnections(), 1u);
  for (int round = 0; round < 3; ++round) {
    std::vector<DataSourceRange> ranges;
    for (int j = 0; j < 4; ++j)
      ranges.emplace_back(j * 100, 100, DataSourceBufferRaw(bytes[j], 100));
    EXPECT_EQ(source_->readRanges(ranges), DataSourceStatus::Status_OK);
    for (const DataSourceRange& range : ranges) EXPECT_EQ(range.target.GetSize(), 100u);
  }
  EXPECT_LE(newConnections(), 4u);
  EXPECT_EQ(pooledCURLMultiHandleCount(), 1u);

  // After a failed read the next one still reads.
  std::vector<DataSourceRange> tooSmall{{0, 100, DataSourceBufferRaw(bytes[0], 99)}};
  EXPECT_EQ(source_->readRanges(tooSmall), DataSourceStatus::Status_Error_Download);
  DataSourceRange again(100, 100, DataSourceBufferRaw(bytes[1], 100));
  EXPECT_EQ(source_->readRange(again), DataSourceStatus::Status_OK);
  EXPECT_EQ(again.target.GetSize(), 100u);
}

TEST_F(HttpTest, RangeErrorAnswersWriteNothing) {
  nginx_.Put("files/r.bin", "0123456789");
  struct Case {
    const char16_t* object;
    uint64_t offset;
  };
  const Case cases[] = {{u"files/none.bin", 0}, {u"files/r.bin", 50}};  // 404, 416
  for (const Case& c : cases) {
    source_->open(DataSourceURL(c.object), DataSourceMode::Read);
    uint8_t memory[64] = {};
    DataSourceRange range(c.offset, 4, DataSourceBufferRaw(memory, sizeof memory));
    EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Download);
    EXPECT_EQ(range.target.GetSize(), 0u);
    EXPECT_EQ(memory[0], 0);
  }
}

TEST_F(HttpTest, UploadSendsOnceAndEmptiesTheBuffer) {
  ASSERT_EQ(source_->open(DataSourceURL(u"upload/new/obj.txt"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  source_->write(BufferOf("abc"));
  source_->write(BufferOf("defg"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/new/obj.txt"), "abcdefg");

  // The client uploads itself: close sends nothing more, so the object keeps its bytes.
  source_->open(DataSourceURL(u"upload/second.txt"), DataSourceMode::Write);
  source_->write(BufferOf("kept"));
  EXPECT_EQ(account_->uploadDataSource(*source_), DataSourceStatus::Status_OK);
  auto* buffered = dynamic_cast<DataSourceBuffered*>(source_.get());
  EXPECT_TRUE(buffered->getBuffer()->getBuffer()->empty());
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/second.txt"), "kept");

  // A refused PUT is no success and keeps the bytes; names that would break a header are refused.
  source_->open(DataSourceURL(u"files/no-put.txt"), DataSourceMode::Write);
  source_->write(BufferOf("refused"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_Error_Upload);
  EXPECT_EQ(buffered->getBuffer()->getBuffer()->size(), 7u);
  source_->open(DataSourceURL(u"upload/a\"b.txt"), DataSourceMode::Write);
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_Error_Upload);
  EXPECT_FALSE(std::filesystem::exists(nginx_.www() / "upload/a\"b.txt"));

  // uploadBlob names the object in its Content-Disposition line.
  source_->open(DataSourceURL(u"upload/blob.txt"), DataSourceMode::Write);
  EXPECT_EQ(account_->uploadBlob(*source_, BufferOf("by name"), getCURLHandle()),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploadBlob(*source_, BufferOf("x"), getCURLHandle()),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/blob.txt"), "x");
  // One handle lent for several transfers sends each with its own headers only.
  const std::u16string base = Wide(nginx_.url()) + u"/upload/";
  auto handle = getCURLHandle();
  EXPECT_EQ(account_->uploadBlobSync(DataSourceURL(base + u"h1.txt"), BufferOf("one"), handle),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploadBlobSync(DataSourceURL(base + u"h2.txt"), BufferOf("three"), handle),
            DataSourceStatus::Status_OK);
  auto back = BufferOf("");
  EXPECT_EQ(account_->downloadBlobSync(DataSourceURL(base + u"h2.txt"), back, DataSourceSession(),
                                       handle),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(back), "three");
  // After an upload that found no server, the handle sends the next one.
  EXPECT_EQ(account_->uploadBlobSync(DataSourceURL(u"http://127.0.0.1:1/upload/x.txt"),
                                     BufferOf("lost"), handle),
            DataSourceStatus::Status_Error_Upload);
  EXPECT_EQ(account_->uploadBlobSync(DataSourceURL(base + u"h3.txt"), BufferOf("after"), handle),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/h3.txt"), "after");
  handle.reset();
  source_->open(DataSourceURL(u"upload/bad\r\nname.txt"), DataSourceMode::Write);
  EXPECT_EQ(account_->uploadBlob(*source_, BufferOf("x"), getCURLHandle()),
            DataSourceStatus::Status_Error_Upload);
}

TEST_F(HttpTest, ReadInWriteModeAndFileDataSourcesAreRefused) {
  source_->open(DataSourceURL(u"files/a.txt"), DataSourceMode::Write);
  EXPECT_EQ(source_->read(BufferOf("")), DataSourceStatus::Status_Error);
  DataSourceFile file(nullptr, DataSourceSession());
  EXPECT_EQ(account_->uploadDataSource(file), DataSourceStatus::Status_Error);
  DataSourceCURL orphan(nullptr, DataSourceSession());
  DataSourceRange range;
  EXPECT_EQ(orphan.readRange(range), DataSourceStatus::Status_Error);
  EXPECT_EQ(orphan.getSize(), 0u);
}

TEST_F(HttpTest, CallsOfTheOtherModeLeaveThePendingBytes) {
  nginx_.Put("upload/existing.txt", "on the server");
  uint8_t memory[8];
  struct Case {
    const char* what;
    std::function<void(DataSource&)> call;
  };
  const Case cases[] = {
      {"read",
       [](DataSource& s) { EXPECT_EQ(s.read(BufferOf("")), DataSourceStatus::Status_Error); }},
      {"readRange",
       [&](DataSource& s) {
         DataSourceRange range(0, 4, DataSourceBufferRaw(memory, sizeof memory));
         s.readRange(range);
       }},
      {"readRanges",
       [&](DataSource& s) {
         std::vector<DataSourceRange> ranges{{0, 4, DataSourceBufferRaw(memory, sizeof memory)}};
         s.readRanges(ranges);
       }},
      {"getSize", [](DataSource& s) { s.getSize(); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(source_->open(DataSourceURL(u"upload/existing.txt"), DataSourceMode::Write),
              DataSourceStatus::Status_OK);
    ASSERT_EQ(source_->write(BufferOf("written")), DataSourceStatus::Status_OK);
    c.call(*source_);
    EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK) << c.what;
    EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/existing.txt"), "written")
        << c.what;
    nginx_.Put("upload/existing.txt", "on the server");
  }

  // A write to a data source opened for reading is refused: it could never be sent, and the
  // bytes of the last read stay as they arrived.
  ASSERT_EQ(source_->open(DataSourceURL(u"upload/existing.txt"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto read = BufferOf("");
  ASSERT_EQ(source_->read(read), DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->write(BufferOf("appended")), DataSourceStatus::Status_Error);
  EXPECT_EQ(TextOf(read), "on the server");
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  source_->open(DataSourceURL(u"upload/existing.txt"), DataSourceMode::Write);
  source_->write(BufferOf("next"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/existing.txt"), "next");
}

TEST_F(HttpTest, TLSWithTheTestCA) {
  nginx_.Put("files/tls.txt", "over tls");
  Retarget(Wide(nginx_.tlsUrl()));
  // Without the test CA the server's certificate is not trusted.
  ReadWhole(u"files/tls.txt", DataSourceStatus::Status_Error_Download);
  const std::u16string caWindows = platform::FromHostPath(nginx_.ca().caFile().string());
  Utf8String caUtf8;
  KvStringUtilities::WCharToUtf8(caUtf8, caWindows.c_str());
  account_->setCertificateAuthoritiesUrl(caUtf8);
  // The server offers HTTP/2; the transfer speaks HTTP/1.1, so the status check holds.
  EXPECT_EQ(TextOf(ReadWhole(u"files/tls.txt", DataSourceStatus::Status_OK)), "over tls");
  // The certificate names localhost and 127.0.0.1, never another host.
  Retarget(Wide("https://other.localhost:" + std::to_string(nginx_.tlsPort())));
  ReadWhole(u"files/tls.txt", DataSourceStatus::Status_Error_Download);
}

TEST_F(HttpTest, ProxyWithBasicCredentials) {
  nginx_.Put("files/p.txt", "through the proxy");
  const Utf8String proxy = "http://127.0.0.1:" + std::to_string(nginx_.proxyPort());
  account_->setProxy("user", "wrong", proxy);
  ReadWhole(u"files/p.txt", DataSourceStatus::Status_Error_Download);
  account_->setProxy("user", "secret", proxy);
  EXPECT_EQ(TextOf(ReadWhole(u"files/p.txt", DataSourceStatus::Status_OK)), "through the proxy");
  source_->open(DataSourceURL(u"files/p.txt"), DataSourceMode::Read);
  EXPECT_EQ(source_->getSize(), 17u);
  for (const std::string& text : LoggedErrors()) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(HttpTest, AnOptionLibcurlRefusesFailsTheTransfer) {
  nginx_.Put("files/a.txt", "direct");
  // libcurl takes no text option longer than 8 MB; without its proxy a transfer would go direct.
  // The log names the option and libcurl's text, never the value or the query.
  account_->setProxy("", "", "http://127.0.0.1:1/" + std::string(9 << 20, 'p'));
  const std::string refused = std::string("CURL refused option CURLOPT_PROXY with response [") +
                              curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT) + "]";
  const std::string object = nginx_.url() + "/files/a.txt";
  EXPECT_TRUE(ReadWhole(u"files/a.txt?sig=secret", DataSourceStatus::Status_Error_Download)
                  ->getBuffer()
                  ->empty());

  source_->open(DataSourceURL(u"files/a.txt?sig=secret"), DataSourceMode::Read);
  uint8_t memory[6];
  DataSourceRange range(0, 6, DataSourceBufferRaw(memory, sizeof memory));
  EXPECT_EQ(source_->readRange(range), DataSourceStatus::Status_Error_Download);
  EXPECT_EQ(range.target.GetSize(), 0u);
  EXPECT_EQ(source_->getSize(), UINT64_MAX);

  source_->open(DataSourceURL(u"upload/direct.txt"), DataSourceMode::Write);
  source_->write(BufferOf("never"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_Error_Upload);
  EXPECT_FALSE(std::filesystem::exists(nginx_.www() / "upload/direct.txt"));

  const std::vector<std::string> expected = {
      "downloadBlobSync() : " + refused + ", while trying to download " + object,
      "downloadBlobsSync() : " + refused + ", while trying to download " + object,
      "getSize() : " + refused + ", while trying to get the size of " + object,
      "uploadBlobSync() : " + refused + ", while trying to upload " + nginx_.url() +
          "/upload/direct.txt",
  };
  EXPECT_EQ(LoggedErrors(), expected);

  // Once the option is taken again, so are the transfers.
  account_->setProxy("", "", "");
  EXPECT_EQ(TextOf(ReadWhole(u"files/a.txt", DataSourceStatus::Status_OK)), "direct");
}

TEST_F(HttpTest, TwoThreadsUseTwoPooledHandles) {
  nginx_.Put("files/t.txt", "threads");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto mine = account_->getOrCreateThreadDataSource(DataSourceSession());
      for (int n = 0; n < 5; ++n) {
        mine->open(DataSourceURL(u"files/t.txt"), DataSourceMode::Read);
        auto buffer = BufferOf("");
        if (mine->read(buffer).isOK() && TextOf(buffer) == "threads") ++ok;
        mine->close();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_LE(pooledCURLHandleCount(), 2u);
  EXPECT_GE(pooledCURLHandleCount(), 1u);
  DataSourceManager::Shutdown();
  EXPECT_EQ(pooledCURLHandleCount(), 0u);
  EXPECT_TRUE(DataSourceManager::Initialize());
}

TEST_F(HttpTest, WebObjectsThroughTheCache) {
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"web-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  account_->setCacheAccount(cache);
  account_->setCachingEnabled(true);
  account_->setPrefixPath(DataSourceURL());  // the object URL is the whole web URL
  auto cached = account_->createDataSource(u"web-cached", DataSourceSession(u"k"));
  nginx_.Put("files/c.txt", "cache me");
  const std::u16string object = Wide(nginx_.url()) + u"/files/c.txt";
  ASSERT_EQ(cached->open(DataSourceURL(object), DataSourceMode::Read), DataSourceStatus::Status_OK);
  auto first = BufferOf("");
  EXPECT_EQ(cached->read(first), DataSourceStatus::Status_OK);
  EXPECT_FALSE(cached->isFromCache());
  const std::string copy =
      "cache/web/k/http-/127.0.0.1-" + std::to_string(nginx_.port()) + "/files/c.txt";
  ASSERT_TRUE(WaitForCopy(drive, copy, object, "cache me"));
  std::filesystem::remove(nginx_.www() / "files/c.txt");
  auto second = BufferOf("");
  EXPECT_EQ(cached->read(second), DataSourceStatus::Status_OK);
  EXPECT_TRUE(cached->isFromCache());
  EXPECT_EQ(TextOf(second), "cache me");
}

// A signed URL with credentials, as a server sees it, read through the cache: the copy serves
// the same URL again, another signature downloads again, and no name or record in the cache
// holds the signature or the password.
TEST_F(HttpTest, SignedURLsThroughTheCacheKeepNoSecret) {
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"signed-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  account_->setCacheAccount(cache);
  account_->setCachingEnabled(true);
  account_->setPrefixPath(DataSourceURL());
  auto cached = account_->createDataSource(u"signed-cached", DataSourceSession(u"k"));
  nginx_.Put("files/s.plx", "signed object");
  const std::u16string base =
      u"http://user:PASSWORD@127.0.0.1:" + Wide(std::to_string(nginx_.port())) + u"/files/s.plx";
  auto read = [&](const std::u16string& object) {
    EXPECT_EQ(cached->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf("");
    EXPECT_EQ(cached->read(buffer), DataSourceStatus::Status_OK);
    cached->close();
    return TextOf(buffer);
  };
  auto copies = [&] {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(drive.host() / "cache")) return found;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(drive.host() / "cache")) {
      if (entry.is_regular_file() && entry.path().filename() == "s.plx") {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  EXPECT_EQ(read(base + u"?sv=1&sig=SECRET"), "signed object");
  for (int i = 0; i < 2000 && copies().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(read(base + u"?sv=1&sig=SECRET"), "signed object");
  EXPECT_TRUE(cached->isFromCache());
  EXPECT_EQ(read(base + u"?sv=1&sig=ROTATED"), "signed object");
  EXPECT_FALSE(cached->isFromCache());
  for (int i = 0; i < 2000 && copies().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CacheWriter::release();  // no temporary file left beside them
  ASSERT_EQ(copies().size(), 2u);
  for (const std::filesystem::path& copy : copies()) {
    const std::string name = copy.lexically_relative(drive.host()).string();
    EXPECT_EQ(
        name.rfind("cache/web/k/http-/127.0.0.1-" + std::to_string(nginx_.port()) + "/files/q-", 0),
        0u)
        << name;
    std::unique_ptr<platform::File> file;
    std::string record;
    ASSERT_TRUE(OpenHostFile(copy, platform::FileAccess::kRead, &file));
    ASSERT_TRUE(file->GetExtendedAttribute(CacheCopy::kAttributeName, &record).ok());
    for (const char* secret : {"SECRET", "ROTATED", "PASSWORD", "user"}) {
      EXPECT_EQ(name.find(secret), std::string::npos) << name;
      EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
  }
}

TEST_F(HttpTest, NamesThatLeaveThePrefixAreNeverSent) {
  nginx_.Put("good", "outside the base");
  nginx_.Put("base/in.bin", "inside");
  Retarget(Wide(nginx_.url()) + u"/base");
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"names-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  auto cached = account_->createDataSource(u"names-cached", DataSourceSession(u"k"));
  cached->setCacheEnabled(true);
  account_->setCacheAccount(cache);
  for (const auto& dataSource : {source_, cached}) {
    for (const std::u16string& name : EscapingNames(u"good")) {
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      EXPECT_EQ(dataSource->open(DataSourceURL(name), DataSourceMode::Read),
                DataSourceStatus::Status_Error_Open);
      auto buffer = BufferOf("");
      EXPECT_EQ(dataSource->read(buffer), DataSourceStatus::Status_Error);
      EXPECT_EQ(TextOf(buffer), "");
      uint8_t memory[16] = {};
      DataSourceRange range(0, 4, DataSourceBufferRaw(memory, sizeof memory));
      dataSource->readRange(range);  // at most the prefix itself, never the name
      EXPECT_NE(std::string(memory, memory + range.target.GetSize()), "outs");
      dataSource->close();
    }
  }
  // Writing: refused at the open, so neither the write nor the close sends anything.
  Retarget(Wide(nginx_.url()) + u"/upload/base");
  for (const std::u16string& name : EscapingNames(u"written-outside.bin")) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(source_->open(DataSourceURL(name), DataSourceMode::Write),
              DataSourceStatus::Status_Error_Open);
    EXPECT_EQ(source_->write(BufferOf("bytes")), DataSourceStatus::Status_Error);
    EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  }
  ASSERT_EQ(source_->open(DataSourceURL(u"kept.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->write(BufferOf("kept")), DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  // Without the bytes written after the refusals.
  EXPECT_EQ(data_source_servers::ReadFile(nginx_.www() / "upload/base/kept.bin"), "kept");
  EXPECT_FALSE(std::filesystem::exists(nginx_.www() / "upload/written-outside.bin"));
  EXPECT_FALSE(std::filesystem::exists(nginx_.www() / "written-outside.bin"));
  // The data source reads inside its prefix after all those refusals.
  Retarget(Wide(nginx_.url()) + u"/base");
  EXPECT_EQ(TextOf(ReadWhole(u"in.bin", DataSourceStatus::Status_OK)), "inside");
}

TEST_F(HttpTest, NamesThatShareACopyThroughTheCacheGetTheirOwnObjects) {
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"colliding-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  account_->setCacheAccount(cache);
  account_->setCachingEnabled(true);
  account_->setPrefixPath(DataSourceURL());  // the object URL is the whole web URL
  auto cached = std::dynamic_pointer_cast<DataSourceCached>(
      account_->createDataSource(u"colliding", DataSourceSession(u"k")));
  nginx_.Put("p:q/x.bin", "colon object");
  nginx_.Put("p-q/x.bin", "dash object");
  const std::u16string colon = Wide(nginx_.url()) + u"/p:q/x.bin";
  const std::u16string dash = Wide(nginx_.url()) + u"/p-q/x.bin";
  const std::string copy =
      "cache/web/k/http-/127.0.0.1-" + std::to_string(nginx_.port()) + "/p-q/x.bin";
  auto read = [&](const std::u16string& object) {
    EXPECT_EQ(cached->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf("");
    EXPECT_EQ(cached->read(buffer), DataSourceStatus::Status_OK);
    return TextOf(buffer);
  };
  EXPECT_EQ(read(colon), "colon object");
  ASSERT_TRUE(WaitForCopy(drive, copy, colon, "colon object"));
  EXPECT_EQ(read(dash), "dash object");
  EXPECT_FALSE(cached->isFromCache());
  ASSERT_TRUE(WaitForCopy(drive, copy, dash, "dash object"));
  EXPECT_EQ(read(colon), "colon object");
  EXPECT_FALSE(cached->isFromCache());
  ASSERT_TRUE(WaitForCopy(drive, copy, colon, "colon object"));
  std::filesystem::remove(nginx_.www() / "p:q/x.bin");
  EXPECT_EQ(read(colon), "colon object");
  EXPECT_TRUE(cached->isFromCache());
}

// The same refusals on accounts that need no server: a web account reading "file://" URLs and an
// Azure account (whose name would go into the blob's address).
TEST(WebNamesTest, NamesThatLeaveTheRootAreRefusedOnEveryAccountKind) {
  DriveFolder drive;
  drive.WriteHost("escape.bin", "outside the root");
  drive.WriteHost("src/in.bin", "inside");
  auto web = DataSourceManager::Get()
                 .getService(u"DataSourceServiceCURL")
                 ->getOrCreateAccount(u"file-web", u"", u"");
  web->setPrefixPath(DataSourceURL(u"file:///D:/src"));
  auto azure = DataSourceManager::Get()
                   .getService(u"DataSourceServiceAzureCURL")
                   ->getOrCreateAccount(u"names-blobs", u"acct", u"");
  ASSERT_NE(azure, nullptr);
  for (const auto& account : {web, azure}) {
    auto source = account->createDataSource(u"names-ds", DataSourceSession(u"cont1"));
    ASSERT_NE(source, nullptr);
    for (const std::u16string& name : EscapingNames(u"escape.bin")) {
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      for (DataSourceMode mode : {DataSourceMode::Read, DataSourceMode::Write}) {
        EXPECT_EQ(source->open(DataSourceURL(name), mode), DataSourceStatus::Status_Error_Open);
        EXPECT_EQ(source->getMode(), DataSourceMode::None);
        EXPECT_EQ(source->getObjectURL().getPath(), u"");
        auto buffer = BufferOf("");
        EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_Error);
        EXPECT_EQ(TextOf(buffer), "");
        EXPECT_EQ(source->write(BufferOf("x")), DataSourceStatus::Status_Error);
        EXPECT_EQ(source->close(), DataSourceStatus::Status_OK);
      }
    }
  }
  auto source = web->createDataSource(u"names-ds", DataSourceSession());
  ASSERT_EQ(source->open(DataSourceURL(u"in.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto buffer = BufferOf("");
  EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "inside");
  EXPECT_EQ(drive.ReadHost("escape.bin"), "outside the root");
}

// The connections nginx accepted and the requests it handled so far, from its status page, read
// on a new connection (which counts, as the request does).
std::pair<uint64_t, uint64_t> NginxCounts(DataSourceAccountCURL& account, const std::string& url) {
  shutdownCURLHandles();
  auto buffer = BufferOf("");
  if (!account
           .downloadBlobSync(DataSourceURL(Wide(url + "/nginx-status")), buffer,
                             DataSourceSession(), getCURLHandle())
           .isOK()) {
    return {0, 0};
  }
  const std::string text = TextOf(buffer);
  const size_t numbers = text.find("requests\n");
  if (numbers == std::string::npos) return {0, 0};
  std::istringstream in(text.substr(numbers + 9));
  uint64_t accepted = 0, handled = 0, requests = 0;
  in >> accepted >> handled >> requests;
  return {accepted, requests};
}

// Schemes other than http and https reach no server, whatever the URL carries: every transfer
// refuses them with an ERROR line naming the URL and why, and fails. "file" counts only under a
// "file:" prefix path.
TEST_F(HttpTest, OtherSchemesAreRefusedBeforeAnyConnection) {
  const std::string port = std::to_string(nginx_.port());
  const std::u16string hostile[] = {
      Wide("gopher://127.0.0.1:" + port + "/_GET%20/nginx-status%20HTTP/1.0%0D%0A%0D%0A"),
      Wide("GOPHER://127.0.0.1:" + port + "/_FLUSHALL%0D%0ASET%20pwned%201"),
      Wide("dict://127.0.0.1:" + port + "/info"),
      Wide("telnet://127.0.0.1:" + port),
      Wide("ftp://127.0.0.1:" + port + "/x.plx"),
      Wide("ldap://127.0.0.1:" + port + "/dc=x"),
      Wide("smb://127.0.0.1:" + port + "/share/x.plx"),
      u"file:///D:/x.plx",
  };
  DriveFolder drive;
  drive.WriteHost("x.plx", "local bytes");
  const std::pair<uint64_t, uint64_t> before = NginxCounts(*account_, nginx_.url());
  ASSERT_GT(before.first, 0u);
  auto plain = std::dynamic_pointer_cast<DataSourceAccountCURL>(
      DataSourceManager::Get()
          .getService(u"DataSourceServiceCURL")
          ->getOrCreateAccount(u"schemes", u"", u""));
  ASSERT_NE(plain, nullptr);
  auto source = plain->createDataSource(u"schemes-ds", DataSourceSession(u"s"));
  for (const std::u16string& url : hostile) {
    const std::string shown(url.begin(), url.end());
    SCOPED_TRACE(shown);
    ActiveRecordingProvider()->messages.clear();
    auto buffer = BufferOf("");
    EXPECT_EQ(
        plain->downloadBlobSync(DataSourceURL(url), buffer, DataSourceSession(), getCURLHandle()),
        DataSourceStatus::Status_Error_Download);
    EXPECT_EQ(TextOf(buffer), "");
    uint8_t memory[64] = {};
    std::vector<DataSourceRange> ranges{DataSourceRange(0, 8, DataSourceBufferRaw(memory, 64))};
    EXPECT_EQ(plain->downloadBlobsSync(DataSourceURL(url), ranges, DataSourceSession()),
              DataSourceStatus::Status_Error_Download);
    EXPECT_EQ(ranges[0].target.GetSize(), 0u);
    EXPECT_EQ(plain->getSize(DataSourceURL(url), DataSourceSession()), UINT64_MAX);
    EXPECT_EQ(plain->uploadBlobSync(DataSourceURL(url), BufferOf("x"), getCURLHandle()),
              DataSourceStatus::Status_Error_Upload);
    EXPECT_EQ(plain->uploadFileSync(DataSourceURL(url), u"x.plx", BufferOf("x"), getCURLHandle()),
              DataSourceStatus::Status_Error_Upload);
    ASSERT_EQ(source->open(DataSourceURL(url), DataSourceMode::Read), DataSourceStatus::Status_OK);
    EXPECT_EQ(source->read(BufferOf("")), DataSourceStatus::Status_Error_Download);
    source->close();
    const std::vector<std::string> errors = LoggedErrors();
    EXPECT_EQ(errors.size(), 6u);
    for (const std::string& error : errors) {
      EXPECT_NE(error.find("refused the URL " + shown.substr(0, shown.find("/_"))),
                std::string::npos)
          << error;
      EXPECT_NE(error.find("a web account speaks http and https only"), std::string::npos) << error;
    }
  }
  // Only the two status requests reached nginx.
  EXPECT_EQ(NginxCounts(*account_, nginx_.url()),
            std::make_pair(before.first + 1, before.second + 1));
}

// "file:" prefixes with a POSIX path read the same files as one with a drive: whole objects,
// ranges and sizes, never a file of that name below the working folder. A failed read logs the
// URL and the one libcurl was given.
TEST(HttpFileURLTest, PosixPathsReadAsDrivePathsDo) {
  DriveFolder drive;
  const std::string bytes = "posix bytes 0123456789";
  drive.WriteHost("scans/a.plx", bytes);
  const std::string host = drive.host().string();
  // The same relative path below the working folder holds other bytes.
  const std::filesystem::path cwd = drive.host() / "cwd";
  test_support::WriteFile(cwd / drive.host().relative_path() / "scans/a.plx", "planted");
  std::u16string before;
  ASSERT_TRUE(platform::Env::Current()->GetWorkingFolder(&before).ok());
  ASSERT_TRUE(
      platform::Env::Current()->SetWorkingFolder(platform::FromHostPath(cwd.string())).ok());
  const std::string prefixes[] = {"file://" + host + "/scans/", "file://" + host + "/scans",
                                  "file://localhost" + host + "/scans", "file:" + host + "/scans",
                                  "file:///D:/scans"};
  int n = 0;
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    const std::u16string name = u"posix-" + Wide(std::to_string(n++));
    auto account = DataSourceManager::Get()
                       .getService(u"DataSourceServiceCURL")
                       ->getOrCreateAccount(name, u"", u"");
    account->setPrefixPath(DataSourceURL(Wide(prefix)));
    auto source = account->createDataSource(name + u"-ds", DataSourceSession(u"s"));
    ASSERT_EQ(source->open(DataSourceURL(u"a.plx"), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf("");
    EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_OK);
    EXPECT_EQ(TextOf(buffer), bytes);
    uint8_t memory[8] = {};
    DataSourceRange range(6, 5, DataSourceBufferRaw(memory, sizeof memory));
    EXPECT_EQ(source->readRange(range), DataSourceStatus::Status_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), range.target.GetSize()), "bytes");
    EXPECT_EQ(source->getSize(), bytes.size());
    source->close();
  }
  EXPECT_TRUE(platform::Env::Current()->SetWorkingFolder(before).ok());

  ActiveRecordingProvider()->messages.clear();
  DataSourceAccountCURL account(u"posix-missing", u"", u"");
  account.setPrefixPath(DataSourceURL(u"file:///D:/scans"));
  EXPECT_EQ(account.downloadBlobSync(DataSourceURL(u"file:///D:/scans/missing.plx"), BufferOf(""),
                                     DataSourceSession(), getCURLHandle()),
            DataSourceStatus::Status_Error_Download);
  ASSERT_EQ(LoggedErrors().size(), 1u);
  EXPECT_NE(LoggedErrors()[0].find("download file:///D:/scans/missing.plx (sent as file://" + host +
                                   "/scans/missing.plx)"),
            std::string::npos)
      << LoggedErrors()[0];
}

TEST(HttpFileURLTest, ZlibObjectsAreInflated) {
  DriveFolder drive;
  const std::string plain(5000, 'k');
  std::vector<uint8_t> packed(compressBound(plain.size()));
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size()),
            Z_OK);
  drive.WriteHost("z/x.z", std::string(packed.begin(), packed.begin() + packedSize));
  drive.WriteHost("z/plain.txt", "not zlib data");
  DataSourceAccountCURL account(u"files-by-url", u"", u"");
  account.setPrefixPath(DataSourceURL(u"file:///D:/"));
  struct Case {
    const char16_t* url;
    std::string expected;
  };
  // Bytes that begin as a zlib stream does but are none stay as stored too.
  drive.WriteHost("z/header.bin", std::string("\x78\x9c", 2) + "no stream after the header");
  const Case cases[] = {
      {u"file:///D:/z/x.z", plain},
      {u"file:///D:/z/plain.txt", "not zlib data"},
      {u"file:///D:/z/header.bin", std::string("\x78\x9c", 2) + "no stream after the header"}};
  for (const Case& c : cases) {
    auto buffer = BufferOf("");
    EXPECT_EQ(account.downloadBlobSync(DataSourceURL(c.url), buffer, DataSourceSession(),
                                       getCURLHandle()),
              DataSourceStatus::Status_OK);
    EXPECT_EQ(TextOf(buffer), c.expected);
  }
  // The bound on inflated bytes is the one of web answers: past it the object stays as stored.
  DataSourceAccountCURL::setMaxDecodedSize(4096);
  auto stored = BufferOf("");
  EXPECT_EQ(account.downloadBlobSync(DataSourceURL(u"file:///D:/z/x.z"), stored,
                                     DataSourceSession(), getCURLHandle()),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(stored->getBuffer()->size(), packedSize);
  DataSourceAccountCURL::setMaxDecodedSize(DataSourceAccountCURL::kDefaultMaxDecodedSize);
}

// A whole "file:" object arrives as libcurl reads it, whether the file is read directly or the
// URL is one that only libcurl's parsing opens (an escape, a dot segment, a link): every byte,
// after what the buffer held, at sizes around the chunks it goes through.
TEST(HttpFileURLTest, WholeFilesArriveAfterWhatTheBufferHeld) {
  DriveFolder drive;
  std::string large;
  for (size_t i = 0; large.size() < 200 * 1024 + 7; ++i)
    large += static_cast<char>(i * 7 + i / 251);
  const std::string chunk = large.substr(0, 64 * 1024);
  drive.WriteHost("f/large.plx", large);
  drive.WriteHost("f/chunk.plx", chunk);
  drive.WriteHost("f/chunk1.plx", chunk + "x");
  drive.WriteHost("f/small.plx", "small");
  drive.WriteHost("f/empty.plx", "");
  std::filesystem::create_symlink(drive.host() / "f/small.plx", drive.host() / "f/link.plx");
  std::filesystem::create_directories(drive.host() / "f/folder.plx");
  DataSourceAccountCURL account(u"whole-files", u"", u"");
  account.setPrefixPath(DataSourceURL(u"file:///D:/"));
  struct Case {
    const char16_t* url;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {u"file:///D:/f/large.plx", true, large},
      {u"file:///D:/f/chunk.plx", true, chunk},
      {u"file:///D:/f/chunk1.plx", true, chunk + "x"},
      {u"file:///D:/f/small.plx", true, "small"},
      {u"file:///D:/f/empty.plx", true, ""},
      {u"file:///D:/f/link.plx", true, "small"},
      {u"file:///D:/f/sm%61ll.plx", true, "small"},
      {u"file:///D:/f/../f/small.plx", true, "small"},
      {u"file:///D:/f/missing.plx", false, ""},
      {u"file:///D:/f/folder.plx", true, ""},  // libcurl reads no bytes of a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + std::char_traits<char16_t>::length(c.url)));
    for (const std::string& before : {std::string(), std::string("held ")}) {
      auto buffer = BufferOf(before);
      const bool ok =
          account
              .downloadBlobSync(DataSourceURL(c.url), buffer, DataSourceSession(), getCURLHandle())
              .isOK();
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(TextOf(buffer), c.ok ? before + c.bytes : before);
    }
  }
}

std::string Deflated(const std::string& plain) {
  std::vector<uint8_t> packed(compressBound(plain.size()));
  uLongf size = packed.size();
  compress(packed.data(), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
  return std::string(packed.begin(), packed.begin() + size);
}

TEST(HttpScriptedTest, DecodedAnswersStopAtTheBound) {
  EXPECT_EQ(DataSourceAccountCURL::getMaxDecodedSize(), uint64_t{4} << 30);
  DataSourceAccountCURL::setMaxDecodedSize(4096);
  const std::string small = Deflated(std::string(1000, 's'));
  const std::string bomb = Deflated(std::string(100000, 'b'));
  auto deflateAnswer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string answer;
    DataSourceStatus status;
    std::string kept;  // after "pre-", which the buffer held before
  };
  const Case cases[] = {
      {"inflates within the bound", deflateAnswer(small), DataSourceStatus::Status_OK,
       std::string(1000, 's')},
      {"inflates past the bound", deflateAnswer(bomb), DataSourceStatus::Status_Error_Download, ""},
      {"plain body at the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
           std::string(4096, 'p'),
       DataSourceStatus::Status_OK, std::string(4096, 'p')},
      {"plain body past the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\nConnection: close\r\n\r\n" +
           std::string(4097, 'p'),
       DataSourceStatus::Status_Error_Download, ""},
      // A chunked body is not held to its Content-Length by libcurl.
      {"chunked body longer than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       DataSourceStatus::Status_Error_Download, ""},
  };
  std::vector<ScriptedAnswer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  ScriptedServer server(answers);
  ASSERT_TRUE(server.ok());
  DataSourceAccountCURL account(u"bounded", u"", u"");
  for (const Case& c : cases) {
    auto buffer = BufferOf("pre-");
    EXPECT_EQ(account.downloadBlobSync(DataSourceURL(Wide(server.url() + "/x")), buffer,
                                       DataSourceSession(), getCURLHandle()),
              c.status)
        << c.what;
    EXPECT_EQ(buffer->getBuffer()->size(), 4 + c.kept.size()) << c.what;
    EXPECT_TRUE(TextOf(buffer) == "pre-" + c.kept) << c.what;
  }
  DataSourceAccountCURL::setMaxDecodedSize(DataSourceAccountCURL::kDefaultMaxDecodedSize);
}

TEST(HttpScriptedTest, AnswersNginxCannotGive) {
  ActiveRecordingProvider()->messages.clear();
  ScriptedServer server({
      // lower-case headers
      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nlower",
      // an interim answer before the final one
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close"
      "\r\n\r\ninterim",
      // a reason phrase with a colon does not hide the status
      "HTTP/1.1 404 Not: Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope",
      // header names match without regard to case
      "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 4\r\nConnection: close\r\n\r\nloud",
      // a 200 answer to a range request that is not the whole object
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789",
      // a 206 for another range than the one asked
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/10\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n0123",
      // a 206 for the asked range with fewer bytes than its Content-Range spans
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-8/10\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n56",
  });
  ASSERT_TRUE(server.ok());
  DataSourceAccountCURL account(u"scripted", u"", u"");
  const DataSourceURL url(Wide(server.url() + "/x"));
  struct Case {
    DataSourceStatus status;
    std::string body;
  };
  const Case wholeCases[] = {{DataSourceStatus::Status_OK, "lower"},
                             {DataSourceStatus::Status_OK, "interim"},
                             {DataSourceStatus::Status_Error_Open, ""},
                             {DataSourceStatus::Status_OK, "loud"}};
  for (const Case& c : wholeCases) {
    auto buffer = BufferOf("");
    EXPECT_EQ(account.downloadBlobSync(url, buffer, DataSourceSession(), getCURLHandle()),
              c.status);
    EXPECT_EQ(TextOf(buffer), c.body);
  }
  const auto errors = LoggedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "IsResponseOK() : HTTP error 1.1 404 Not: Found");
  for (int i = 0; i < 3; ++i) {
    uint8_t memory[4] = {};
    std::vector<DataSourceRange> ranges{{5, 4, DataSourceBufferRaw(memory, 4)}};
    EXPECT_EQ(account.downloadBlobsSync(url, ranges, DataSourceSession()),
              DataSourceStatus::Status_Error_Download);
    EXPECT_EQ(ranges[0].target.GetSize(), 0u);
  }
}

// zlib's deflate of `plain` with the given window bits: 15 a zlib stream, -15 raw deflate, 31 gzip.
std::string Compressed(const std::string& plain, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A body no better than half compressible, so half of its stream is not the whole object.
std::string ObjectOf(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(i % 3 == 0 ? 'a' + (state >> 24) % 26 : 'k');
  }
  return bytes;
}

std::string Answer(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::string Length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// Through a caching web data source: a body that did not arrive whole fails the read with the
// transfer error and leaves no copy; the next read of that object downloads again.
TEST(HttpScriptedTest, OnlyWholeBodiesAreReadAndCopied) {
  const std::string plain = ObjectOf(300000);
  const std::string zlib = Compressed(plain, 15);
  const std::string raw = Compressed(plain, -15);
  const std::string gzip = Compressed(plain, 31);
  const std::string deflateHeader = "Content-Encoding: deflate\r\n";
  const std::string gzipHeader = "Content-Encoding: gzip\r\n";
  const std::string halfZlib = zlib.substr(0, zlib.size() / 2);
  const std::string halfGzip = gzip.substr(0, gzip.size() / 2);
  const std::string noTrailer = gzip.substr(0, gzip.size() - 8);
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> body;  // none: the read fails
  };
  const Case cases[] = {
      {"deflate cut in half", Answer(deflateHeader + Length(halfZlib.size()), halfZlib),
       std::nullopt},
      {"gzip cut in half", Answer(gzipHeader + Length(halfGzip.size()), halfGzip), std::nullopt},
      {"gzip without its trailer", Answer(gzipHeader + Length(noTrailer.size()), noTrailer),
       std::nullopt},
      {"chunked, shorter than its Content-Length",
       Answer("Content-Length: 300000\r\nTransfer-Encoding: chunked\r\n",
              "3e8\r\n" + plain.substr(0, 1000) + "\r\n0\r\n\r\n"),
       std::nullopt},
      {"bytes after the end of the stream",
       Answer(deflateHeader + Length(zlib.size() + 4), zlib + "more"), std::nullopt},
      {"a coding that was not asked for",
       Answer("Content-Encoding: br\r\n" + Length(zlib.size()), zlib), std::nullopt},
      {"two codings", Answer("Content-Encoding: gzip, deflate\r\n" + Length(gzip.size()), gzip),
       std::nullopt},
      {"two Content-Lengths that differ",
       Answer("Content-Length: 3\r\nContent-Length: 5\r\n", "abcde"), std::nullopt},
      {"deflate, a zlib stream", Answer(deflateHeader + Length(zlib.size()), zlib), plain},
      {"deflate, raw", Answer(deflateHeader + Length(raw.size()), raw), plain},
      {"gzip", Answer("content-encoding: GZIP\r\n" + Length(gzip.size()), gzip), plain},
      {"chunked, as long as its Content-Length",
       Answer("Content-Length: 1000\r\nTransfer-Encoding: chunked\r\n",
              "1f4\r\n" + plain.substr(0, 500) + "\r\n1f4\r\n" + plain.substr(500, 500) +
                  "\r\n0\r\n\r\n"),
       plain.substr(0, 1000)},
      {"one length sent twice", Answer("Content-Length: 5\r\ncontent-length: 5\r\n", "fives"),
       "fives"},
      {"white space after the colons", Answer("CONTENT-LENGTH:\t  5 \r\n", "space"), "space"},
  };

  // Every failed object is asked for twice: the second read must download again.
  std::vector<ScriptedAnswer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].body) answers.push_back(Answer(Length(4), "next"));
  }
  ScriptedServer server(answers);
  ASSERT_TRUE(server.ok());
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"whole-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceCURL")
                     ->getOrCreateAccount(u"whole-web", u"", u"");
  account->setPrefixPath(DataSourceURL(Wide(server.url())));
  account->setCacheAccount(cache);
  account->setCachingEnabled(true);
  auto source = account->createDataSource(u"whole-ds", DataSourceSession(u"w"));
  ASSERT_NE(source, nullptr);
  auto read = [&](size_t i, DataSourceStatus& status) {
    const std::u16string object = u"o" + Wide(std::to_string(i)) + u".bin";
    EXPECT_EQ(source->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf("");
    status = source->read(buffer);
    source->close();
    return TextOf(buffer);
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    DataSourceStatus status;
    const std::string got = read(i, status);
    if (!cases[i].body) {
      EXPECT_EQ(status, DataSourceStatus::Status_Error_Download) << cases[i].what;
      EXPECT_EQ(got, "") << cases[i].what;
    } else {
      EXPECT_EQ(status, DataSourceStatus::Status_OK) << cases[i].what;
      EXPECT_TRUE(got == *cases[i].body) << cases[i].what << ": " << got.size() << " bytes";
    }
  }
  // The copies are written in the order they were queued: once the last one is there, so are
  // the others.
  const std::string last = "o" + std::to_string(std::size(cases) - 1) + ".bin";
  auto written = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(drive.host(), error)) {
      if (entry.path().filename() == last) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !written(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    DataSourceStatus status;
    const std::string got = read(i, status);
    EXPECT_EQ(status, DataSourceStatus::Status_OK) << cases[i].what;
    if (!cases[i].body) {
      EXPECT_FALSE(source->isFromCache()) << cases[i].what;
      EXPECT_EQ(got, "next") << cases[i].what;
    } else {
      EXPECT_TRUE(source->isFromCache()) << cases[i].what;
      EXPECT_TRUE(got == *cases[i].body) << cases[i].what;
    }
  }
}

// Header names in any case, values after any white space, and lengths that disagree, in range
// reads and size queries.
TEST(HttpScriptedTest, RangeAndSizeHeaders) {
  ScriptedServer server({
      "HTTP/1.1 206 Partial Content\r\nCONTENT-RANGE:   bytes 5-8/10\r\ncontent-length:\t4\r\n"
      "Connection: close\r\n\r\n5678",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-8/10\r\nContent-Length: 4\r\n"
      "Content-Length: 9\r\nConnection: close\r\n\r\n5678",
      "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  12\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
  });
  ASSERT_TRUE(server.ok());
  DataSourceAccountCURL account(u"range-headers", u"", u"");
  const DataSourceURL url(Wide(server.url() + "/x"));
  const DataSourceStatus expected[] = {DataSourceStatus::Status_OK,
                                       DataSourceStatus::Status_Error_Download};
  for (const DataSourceStatus status : expected) {
    uint8_t memory[4] = {};
    std::vector<DataSourceRange> ranges{{5, 4, DataSourceBufferRaw(memory, 4)}};
    EXPECT_EQ(account.downloadBlobsSync(url, ranges, DataSourceSession()), status);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), ranges[0].target.GetSize()),
              status.isOK() ? "5678" : "");
  }
  EXPECT_EQ(account.getSize(url, DataSourceSession()), 12u);
  EXPECT_EQ(account.getSize(url, DataSourceSession()), UINT64_MAX);
}

TEST(HttpCallbackTest, HeaderLinesAndTheResponseCheck) {
  ActiveRecordingProvider()->messages.clear();
  auto file = [](HeaderMap& map, std::string line) {
    return headerCallback(line.data(), 1, line.size(), &map);
  };
  HeaderMap map;
  EXPECT_EQ(file(map, "HTTP/1.1 100 Continue\r\n"), 23u);
  file(map, "\r\n");
  file(map, "HTTP/1.1 200 OK\r\n");
  file(map, "Content-Length: 12\r\n");
  file(map, "Content-Length: 99\r\n");  // the first value wins
  file(map, "X-Empty:\r\n");
  file(map, "X-Spaced:\t  v w \r\n");  // any white space after the colon
  EXPECT_EQ(map["HTTP"], "1.1 200 OK");
  EXPECT_EQ(map["Content-Length"], "12");
  EXPECT_EQ(map["X-Empty"], "");
  EXPECT_EQ(map["X-Spaced"], "v w");
  EXPECT_TRUE(IsResponseOK(map));
  EXPECT_EQ(headerCallback(nullptr, 1, 0, nullptr), 0u);

  struct Case {
    HeaderMap headers;
    bool ok;
    const char* logged;
  };
  const Case cases[] = {
      {{}, false, "IsResponseOK() : No data"},
      {{{"HTTP", "1.1 200 OK"}}, false, "IsResponseOK() : Empty response"},
      {{{"HTTP", "2 200"}, {"content-length", "1"}}, false, "IsResponseOK() : HTTP error 2 200"},
      {{{"Content-Length", "1"}}, true, nullptr},
      {{{"HTTP", "1.1 200 OK"}, {"CONTENT-LENGTH", "1"}}, true, nullptr},
  };
  for (const Case& c : cases) {
    ActiveRecordingProvider()->messages.clear();
    EXPECT_EQ(IsResponseOK(c.headers), c.ok);
    if (c.logged != nullptr) {
      ASSERT_EQ(LoggedErrors().size(), 1u);
      EXPECT_EQ(LoggedErrors()[0], c.logged);
    } else {
      EXPECT_TRUE(LoggedErrors().empty());
    }
  }

  std::vector<uint8_t> bytes;
  char data[] = "abc";
  EXPECT_EQ(writeToBufferCallback(data, 1, 3, &bytes), 3u);
  EXPECT_EQ(writeToBufferCallback(data, 1, 0, &bytes), 0u);
  EXPECT_EQ(writeToBufferCallback(data, 1, 3, nullptr), 0u);
  // A body the vector cannot take aborts the transfer; no exception reaches libcurl.
  EXPECT_EQ(writeToBufferCallback(data, 1, size_t{1} << 63, &bytes), 0u);
  EXPECT_EQ(bytes.size(), 3u);
  std::vector<uint8_t> upload{'x', 'y', 'z'};
  UploadSource source{&upload, 0};
  char out[2];
  EXPECT_EQ(readFromBufferCallback(out, 1, 2, &source), 2u);
  EXPECT_EQ(readFromBufferCallback(out, 1, 2, &source), 1u);
  EXPECT_EQ(readFromBufferCallback(out, 1, 2, &source), 0u);
  UploadSource none;
  EXPECT_EQ(readFromBufferCallback(out, 1, 2, &none), static_cast<size_t>(CURL_READFUNC_ABORT));
}

// libcurl 7.88 refuses a receive buffer size on a handle whose last transfer ended before it had
// a connection, as a missing "file:" file does.
TEST(HttpPoolTest, AFailedTransferLeavesNothingForTheNext) {
  DriveFolder drive;
  drive.WriteHost("p/a.txt", "pooled");
  DataSourceAccountCURL account(u"pool-files", u"", u"");
  account.setPrefixPath(DataSourceURL(u"file:///D:/"));
  const DataSourceURL good(u"file:///D:/p/a.txt");
  const DataSourceURL missing(u"file:///D:/p/missing.txt");
  auto read = [&](const DataSourceURL& url, const std::shared_ptr<CURLHandle>& handle) {
    auto buffer = BufferOf("");
    const DataSourceStatus status =
        account.downloadBlobSync(url, buffer, DataSourceSession(), handle);
    return status.isOK() ? TextOf(buffer) : "failed " + std::to_string(status.getCode());
  };
  shutdownCURLHandles();
  EXPECT_EQ(read(missing, getCURLHandle()), "failed 20");
  // The pool lends a handle as fresh as a new one, in place of the failed one.
  {
    auto next = getCURLHandle();
    EXPECT_EQ(curl_easy_setopt(next->getHandle(), CURLOPT_BUFFERSIZE, 524288L), CURLE_OK);
  }
  EXPECT_EQ(pooledCURLHandleCount(), 1u);
  // A handle the caller keeps serves its next transfer after a failed one.
  auto kept = getCURLHandle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read(missing, kept), "failed 20");
    EXPECT_EQ(read(good, kept), "pooled");
  }
  // So does a handle that failed outside these transfers: the buffer size only tunes them.
  CURL* easy = kept->getHandle();
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 524288L);
  const std::string missingHost = "file://" + (drive.host() / "p/missing.txt").string();
  curl_easy_setopt(easy, CURLOPT_URL, missingHost.c_str());
  ASSERT_EQ(curl_easy_perform(easy), CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_EQ(read(good, kept), "pooled");
}

TEST(HttpPoolTest, AHandleLentAcrossTheShutdownComesBackSafely) {
  auto lent = getCURLHandle();
  ASSERT_NE(lent->getHandle(), nullptr);
  shutdownCURLHandles();
  EXPECT_EQ(pooledCURLHandleCount(), 0u);
  // A transfer failing on it meanwhile renews it outside the pool.
  DataSourceAccountCURL account(u"lent", u"", u"");
  account.setPrefixPath(DataSourceURL(u"file:///D:/"));
  EXPECT_EQ(account.downloadBlobSync(DataSourceURL(u"file:///D:/none/x.bin"), BufferOf(""),
                                     DataSourceSession(), lent),
            DataSourceStatus::Status_Error_Download);
  EXPECT_EQ(pooledCURLHandleCount(), 0u);
  lent.reset();  // cleaned up now, and not given back to the emptied pool
  EXPECT_EQ(pooledCURLHandleCount(), 0u);
  auto next = getCURLHandle();
  EXPECT_NE(next->getHandle(), nullptr);
  EXPECT_EQ(pooledCURLHandleCount(), 1u);
}

// Compressed answers that arrive in pieces decode as they do whole: each decoded byte counts
// once against the bound, a piece's output is handed out whole before the end is judged, and a
// first piece of one byte still tells zlib from raw deflate.
TEST(HttpScriptedTest, CompressedAnswersInPiecesDecodeAsWhole) {
  DataSourceAccountCURL::setMaxDecodedSize(4096);
  const std::string plain = ObjectOf(3000);
  const std::string zeros(16500, '\0');
  auto paced = [](const std::string& coding, const std::string& body, std::vector<size_t> cuts) {
    std::vector<std::string> parts{"HTTP/1.1 200 OK\r\nContent-Encoding: " + coding + "\r\n" +
                                   Length(body.size()) + "Connection: close\r\n\r\n"};
    size_t at = 0;
    for (size_t cut : cuts) {
      parts.push_back(body.substr(at, cut - at));
      at = cut;
    }
    parts.push_back(body.substr(at));
    return ScriptedAnswer(parts, 30);
  };
  auto quarters = [](const std::string& body) {
    return std::vector<size_t>{body.size() / 4, body.size() / 2, 3 * body.size() / 4};
  };
  const std::string zlib = Compressed(plain, 15);
  const std::string gzip = Compressed(plain, 31);
  const std::string raw = Compressed(plain, -15);
  const std::string rawZeros = Compressed(zeros, -15);
  const std::string over = Compressed(ObjectOf(4097), 15);
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    std::optional<std::string> body;  // none: refused
  };
  const Case cases[] = {
      {"zlib in 4 pieces", paced("deflate", zlib, quarters(zlib)), plain},
      {"gzip in 4 pieces", paced("gzip", gzip, quarters(gzip)), plain},
      {"raw deflate, a first piece of 1 byte", paced("deflate", raw, {1}), plain},
      {"raw deflate of 16,500 zero bytes", paced("deflate", rawZeros, {}),
       std::optional<std::string>()},  // past the bound of 4096
      {"zlib of one byte more than the bound, in 4 pieces", paced("deflate", over, quarters(over)),
       std::nullopt},
  };
  std::vector<ScriptedAnswer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  // The zero bytes again, within a larger bound.
  answers.push_back(paced("deflate", rawZeros, {rawZeros.size() - 1}));
  ScriptedServer server(answers);
  ASSERT_TRUE(server.ok());
  DataSourceAccountCURL account(u"pieces", u"", u"");
  auto download = [&](DataSourceStatus& status) {
    auto buffer = BufferOf("");
    status = account.downloadBlobSync(DataSourceURL(Wide(server.url() + "/x")), buffer,
                                      DataSourceSession(), getCURLHandle());
    return TextOf(buffer);
  };
  for (const Case& c : cases) {
    DataSourceStatus status;
    const std::string got = download(status);
    EXPECT_EQ(status.isOK(), c.body.has_value()) << c.what;
    EXPECT_TRUE(got == c.body.value_or("")) << c.what << ": " << got.size() << " bytes";
  }
  DataSourceAccountCURL::setMaxDecodedSize(DataSourceAccountCURL::kDefaultMaxDecodedSize);
  DataSourceStatus status;
  EXPECT_TRUE(download(status) == zeros);
  EXPECT_TRUE(status.isOK());
}

TEST(HttpPoolTest, AMultiHandleLentAcrossTheShutdownComesBackSafely) {
  auto lent = getCURLMultiHandle();
  ASSERT_NE(lent->getHandle(), nullptr);
  ASSERT_NE(lent->easy(2), nullptr);
  EXPECT_EQ(pooledCURLMultiHandleCount(), 1u);
  shutdownCURLHandles();
  EXPECT_EQ(pooledCURLMultiHandleCount(), 0u);
  lent->renew();
  EXPECT_NE(lent->getHandle(), nullptr);
  lent.reset();  // cleaned up now, and not given back to the emptied pool
  EXPECT_EQ(pooledCURLMultiHandleCount(), 0u);
  // Two borrowers at once get two handles; a later one takes a free one again.
  auto first = getCURLMultiHandle();
  auto second = getCURLMultiHandle();
  EXPECT_NE(first->getHandle(), second->getHandle());
  CURLM* firstMulti = first->getHandle();
  first.reset();
  EXPECT_EQ(getCURLMultiHandle()->getHandle(), firstMulti);
  EXPECT_EQ(pooledCURLMultiHandleCount(), 2u);
}

}  // namespace
