// Long runs of transfers with failures between them, on "file:" objects, nginx and the Azure
// storage emulator: every good read after a failure gets its object's bytes, whichever pooled
// handle it borrows and whichever account failed on that handle before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <kovrane/data_sources/data_source_curl.h>
#include "data_source_fixture.h"
#include "servers.h"

namespace {

using data_source_servers::AzuriteServer;
using data_source_servers::NginxServer;

// Objects of one kind and size, so that a read that got another object's bytes shows.
std::string ObjectBytes(char tag, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(tag + i % 7);
  return bytes;
}

// Past the bound on decoded bytes that the tests set, so its transfer is stopped.
constexpr uint64_t kBound = 4096;
const std::string kFileBytes = ObjectBytes('f', 3000);
const std::string kWebBytes = ObjectBytes('w', 3001);
const std::string kBlobBytes = ObjectBytes('b', 3002);
const std::string kLarge = ObjectBytes('L', kBound + 1);

enum class Call { Whole, Range, Size };
// The data source of a step: the web account's (objects named by their whole URL), the one of an
// account of "file:" objects, the Azure account's.
enum class On { Web, Files, Blob };

// What one step of a sequence reads, and what it must give.
struct Step {
  const char* what;
  Call call;
  On on;
  std::u16string object;
  const std::string* bytes;  // null: the step fails
};

// nginx, the emulator and a folder of "file:" objects, with a web account (objects named by
// their whole URL), one whose prefix path is the folder's "file:" URL, and an Azure account.
class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.ok()) << "nginx did not start";
    ASSERT_TRUE(azurite_.ok()) << azurite_.problem();
    DataSourceAccountCURL::setMaxDecodedSize(kBound);
    drive_.WriteHost("objects/good.bin", kFileBytes);
    nginx_.Put("files/good.bin", kWebBytes);
    nginx_.Put("files/large.bin", kLarge);
    std::map<std::string, std::map<std::string, std::string>> blobs = {
        {"cont1", {{"d/good.bin", kBlobBytes}, {"d/large.bin", kLarge}}}};
    std::map<std::string, std::string> queries;
    ASSERT_TRUE(azurite_.SetUp(blobs, queries));
    DataSourceAccountAzureCURL::setBlobEndpointDomain(Wide(azurite_.domain()));
    session_ = DataSourceSession(u"cont1");
    const std::string query = queries["cont1"];
    session_.setKeyRemapFunction([query] { return query; });

    web_ = Account(u"DataSourceServiceCURL", u"seq-web", u"");
    files_ = Account(u"DataSourceServiceCURL", u"seq-files", u"");
    blobs_ = Account(u"DataSourceServiceAzureCURL", u"seq-blobs", u"devstoreaccount1");
    ASSERT_NE(web_, nullptr);
    ASSERT_NE(files_, nullptr);
    files_->setPrefixPath(DataSourceURL(u"file:///D:/objects"));
    ASSERT_NE(blobs_, nullptr);
    blobs_->setCertificateAuthoritiesUrl(HostPath(azurite_.ca().caFile()));
  }

  void TearDown() override {
    DataSourceAccountCURL::setMaxDecodedSize(DataSourceAccountCURL::kDefaultMaxDecodedSize);
  }

  std::shared_ptr<DataSourceAccountCURL> Account(const std::u16string& service,
                                                 const std::u16string& name,
                                                 const std::u16string& identifier) {
    return std::dynamic_pointer_cast<DataSourceAccountCURL>(
        DataSourceManager::Get().getService(service)->getOrCreateAccount(name, identifier, u""));
  }

  std::u16string WebURL(const char16_t* name) const {
    return Wide(nginx_.url()) + u"/files/" + std::u16string(name);
  }

  // A failure of every kind, each followed by good reads of every call on every server.
  std::vector<Step> Sequence() const {
    const std::vector<Step> failures = {
        {"missing \"file:\" object", Call::Whole, On::Files, u"missing.bin", nullptr},
        {"missing \"file:\" object, range", Call::Range, On::Files, u"missing.bin", nullptr},
        {"missing \"file:\" object, size", Call::Size, On::Files, u"missing.bin", nullptr},
        {"unknown scheme", Call::Whole, On::Web, u"kvx://127.0.0.1/x.bin", nullptr},
        {"refused scheme, size", Call::Size, On::Web, u"gopher://127.0.0.1:1/x.bin", nullptr},
        {"\"file:\" URL of a web account", Call::Range, On::Web, u"file:///D:/objects/good.bin",
         nullptr},
        {"refused connection", Call::Whole, On::Web, u"http://127.0.0.1:1/x.bin", nullptr},
        {"refused connection, range", Call::Range, On::Web, u"http://127.0.0.1:1/x.bin", nullptr},
        {"refused connection, size", Call::Size, On::Web, u"http://127.0.0.1:1/x.bin", nullptr},
        {"404", Call::Whole, On::Web, WebURL(u"missing.bin"), nullptr},
        {"404, range", Call::Range, On::Web, WebURL(u"missing.bin"), nullptr},
        {"404, size", Call::Size, On::Web, WebURL(u"missing.bin"), nullptr},
        {"past the decoded-size bound", Call::Whole, On::Web, WebURL(u"large.bin"), nullptr},
        {"missing blob", Call::Whole, On::Blob, u"d/missing.bin", nullptr},
        {"missing blob, range", Call::Range, On::Blob, u"d/missing.bin", nullptr},
        {"blob past the decoded-size bound", Call::Whole, On::Blob, u"d/large.bin", nullptr},
    };
    const std::vector<Step> good = {
        {"\"file:\" object", Call::Whole, On::Files, u"good.bin", &kFileBytes},
        {"\"file:\" object, range", Call::Range, On::Files, u"good.bin", &kFileBytes},
        {"\"file:\" object, size", Call::Size, On::Files, u"good.bin", &kFileBytes},
        {"web object", Call::Whole, On::Web, WebURL(u"good.bin"), &kWebBytes},
        {"web object, range", Call::Range, On::Web, WebURL(u"good.bin"), &kWebBytes},
        {"web object, size", Call::Size, On::Web, WebURL(u"good.bin"), &kWebBytes},
        {"blob", Call::Whole, On::Blob, u"d/good.bin", &kBlobBytes},
        {"blob, range", Call::Range, On::Blob, u"d/good.bin", &kBlobBytes},
        {"blob, size", Call::Size, On::Blob, u"d/good.bin", &kBlobBytes},
    };
    std::vector<Step> steps;
    for (const Step& failure : failures) {
      steps.push_back(failure);
      steps.insert(steps.end(), good.begin(), good.end());
    }
    return steps;
  }

  // Runs the steps on the two data sources; the texts of the steps that went wrong, each with
  // the failure before it.
  static std::vector<std::string> Run(const std::vector<Step>& steps, DataSource& web,
                                      DataSource& files, DataSource& blob) {
    std::vector<std::string> wrong;
    const char* after = "start";
    for (const Step& step : steps) {
      DataSource& source = step.on == On::Blob ? blob : step.on == On::Files ? files : web;
      std::string problem;
      if (!source.open(DataSourceURL(step.object), DataSourceMode::Read).isOK()) {
        problem = "open failed";
      } else if (step.call == Call::Whole) {
        auto buffer = BufferOf("");
        const DataSourceStatus status = source.read(buffer);
        if (step.bytes != nullptr && (!status.isOK() || TextOf(buffer) != *step.bytes)) {
          problem = "read gave " + std::to_string(status.getCode()) + " and " +
                    std::to_string(buffer->getBuffer()->size()) + " bytes";
        } else if (step.bytes == nullptr && status != DataSourceStatus::Status_Error_Download) {
          problem = "read gave " + std::to_string(status.getCode());
        }
        source.close();
      } else if (step.call == Call::Range) {
        uint8_t memory[16] = {};
        DataSourceRange range(100, 10, DataSourceBufferRaw(memory, sizeof memory));
        const DataSourceStatus status = source.readRange(range);
        const std::string got(reinterpret_cast<char*>(memory), range.target.GetSize());
        if (step.bytes != nullptr && (!status.isOK() || got != step.bytes->substr(100, 10))) {
          problem = "range gave " + std::to_string(status.getCode()) + " and '" + got + "'";
        } else if (step.bytes == nullptr &&
                   (status != DataSourceStatus::Status_Error_Download || !got.empty())) {
          problem = "range gave " + std::to_string(status.getCode());
        }
      } else {
        const uint64_t size = source.getSize();
        const uint64_t expected = step.bytes != nullptr ? step.bytes->size() : UINT64_MAX;
        if (size != expected) problem = "size " + std::to_string(size);
      }
      if (!problem.empty())
        wrong.push_back(std::string(step.what) + " after " + after + ": " + problem);
      if (step.bytes == nullptr) after = step.what;
    }
    return wrong;
  }

  NginxServer nginx_;
  AzuriteServer azurite_;
  DriveFolder drive_;
  DataSourceSession session_;
  std::shared_ptr<DataSourceAccountCURL> web_;
  std::shared_ptr<DataSourceAccountCURL> files_;
  std::shared_ptr<DataSourceAccountCURL> blobs_;
};

TEST_F(SequenceTest, FailuresBetweenReadsOnOneDataSource) {
  auto web = web_->createDataSource(u"seq-web-ds", DataSourceSession(u"s"));
  auto files = files_->createDataSource(u"seq-files-ds", DataSourceSession(u"s"));
  auto blob = blobs_->createDataSource(u"seq-blob-ds", session_);
  ASSERT_NE(web, nullptr);
  ASSERT_NE(files, nullptr);
  ASSERT_NE(blob, nullptr);
  for (const std::string& text : Run(Sequence(), *web, *files, *blob)) ADD_FAILURE() << text;
}

TEST_F(SequenceTest, FailuresBetweenReadsOnThreadDataSources) {
  const std::vector<Step> steps = Sequence();
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto web = web_->getOrCreateThreadDataSource(DataSourceSession(u"s"));
      auto files = files_->getOrCreateThreadDataSource(DataSourceSession(u"s"));
      auto blob = blobs_->getOrCreateThreadDataSource(session_);
      if (web == nullptr || files == nullptr || blob == nullptr) {
        wrong[t].push_back("no thread data source");
        return;
      }
      wrong[t] = Run(steps, *web, *files, *blob);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& text : wrong[t]) ADD_FAILURE() << "thread " << t << ": " << text;
  }
}

// One object read by 16 threads, 5 rounds each, through the cache, after one failed read on
// the same account: every read gives the object's bytes, from the server or from the copy.
TEST_F(SequenceTest, OneObjectByManyThreadsThroughTheCache) {
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"seq-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  struct Case {
    const char* what;
    std::shared_ptr<DataSourceAccountCURL> account;
    DataSourceSession session;
    std::u16string prefix;
    std::u16string good, missing;  // object URLs
    const std::string* bytes;
  };
  // A web object named by its whole URL is kept under a folder of that URL.
  const Case cases[] = {
      {"\"file:\"", Account(u"DataSourceServiceCURL", u"cached-file", u""), DataSourceSession(u"s"),
       u"file:///D:/objects", u"good.bin", u"missing.bin", &kFileBytes},
      {"nginx", Account(u"DataSourceServiceCURL", u"cached-web", u""), DataSourceSession(u"s"), u"",
       WebURL(u"good.bin"), WebURL(u"missing.bin"), &kWebBytes},
      {"emulator", Account(u"DataSourceServiceAzureCURL", u"cached-blobs", u"devstoreaccount1"),
       session_, u"", u"d/good.bin", u"d/missing.bin", &kBlobBytes},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.account, nullptr) << c.what;
    c.account->setCertificateAuthoritiesUrl(HostPath(azurite_.ca().caFile()));
    c.account->setPrefixPath(DataSourceURL(c.prefix));
    c.account->setCacheAccount(cache);
    c.account->setCachingEnabled(true);

    auto first = c.account->createDataSource(u"seq-first", c.session);
    ASSERT_EQ(first->open(DataSourceURL(c.missing), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    EXPECT_EQ(first->read(BufferOf("")), DataSourceStatus::Status_Error_Download) << c.what;
    first->close();

    constexpr int kThreads = 16;
    constexpr int kRounds = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto mine = c.account->getOrCreateThreadDataSource(c.session);
        for (int round = 0; mine != nullptr && round < kRounds; ++round) {
          if (!mine->open(DataSourceURL(c.good), DataSourceMode::Read).isOK()) continue;
          auto buffer = BufferOf("");
          if (mine->read(buffer).isOK() && TextOf(buffer) == *c.bytes) ++good;
          mine->close();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kThreads * kRounds) << c.what;
  }
}

}  // namespace
