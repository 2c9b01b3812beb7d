// Azure blob data sources against the storage emulator over HTTPS on loopback.
#include <gtest/gtest.h>

#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_file.h>
#include "data_source_fixture.h"
#include "recording_provider.h"
#include "servers.h"

namespace {

using data_source_servers::AzuriteServer;

// Only the built URL text is compared here. The domain is set through the class and not on one
// account, so it stays until the next call; the fixture below sets the emulator's own in SetUp.
TEST(AzureBlobURLTest, AddressingAndQuery) {
  DataSourceAccountAzureCURL::setBlobEndpointDomain(u"blob.example.test:10443");
  DataSourceAccountAzureCURL account(u"a", u"acct", u"k");
  DataSourceSession session(u"c1");
  int calls = 0;
  // The function's result becomes the query of the blob URL, joined by "?". The counter checks
  // that building one URL asks for it exactly once.
  session.setKeyRemapFunction([&calls] {
    ++calls;
    return std::string("q=1");
  });
  // The path is percent-encoded as one piece, slashes and dots included: "c1/d/x.bin" gives
  // "c1%2Fd%2Fx%2Ebin". The query is appended as it came, with its "=" unescaped.
  EXPECT_EQ(account.makeBlobURL(DataSourceURL(u"c1/d/x.bin"), session).getPath(),
            u"https://acct.blob.example.test:10443/c1%2Fd%2Fx%2Ebin?q=1");
  EXPECT_EQ(calls, 1);
  session.setKeyRemapFunction([] { return std::string(); });
  EXPECT_EQ(account.makeBlobURL(DataSourceURL(u"c1/a b\u00e9"), session).getPath(),
            u"https://acct.blob.example.test:10443/c1%2Fa%20b%C3%A9");
  EXPECT_EQ(account.makeBlobURL(DataSourceURL(u"c/x"), DataSourceSession(u"c")).getPath(),
            u"https://acct.blob.example.test:10443/c%2Fx");
}

// The general checks answer first: the file source and the source opened for reading both get
// Status_Error. Only the source opened for writing gets as far as Status_Error_Not_Supported.
TEST(AzureBlobURLTest, UploadsAreRefusedAfterTheDataSourceChecks) {
  auto account = std::make_shared<DataSourceAccountAzureCURL>(u"a", u"acct", u"k");
  DataSourceFile file(account, DataSourceSession(u"c1"));
  EXPECT_EQ(account->uploadDataSource(file), DataSourceStatus::Status_Error);
  DataSourceCURL source(account, DataSourceSession(u"c1"));
  source.open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read);
  EXPECT_EQ(account->uploadDataSource(source), DataSourceStatus::Status_Error);
  source.open(DataSourceURL(u"d/x.bin"), DataSourceMode::Write);
  EXPECT_EQ(account->uploadDataSource(source), DataSourceStatus::Status_Error_Not_Supported);
}

class AzureTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running, so the tests can rely on
  // the emulator, the query and the account being there.
  void SetUp() override {
    ActiveRecordingProvider();
    ASSERT_TRUE(azurite_.ok()) << azurite_.problem();
    std::map<std::string, std::map<std::string, std::string>> blobs = {
        {"cont1", {{"d/x.bin", "blob bytes 0123456789"}, {"with blank \xc3\xa9.txt", "named"}}},
    };
    ASSERT_TRUE(azurite_.SetUp(blobs, queries_));
    // An empty query would turn the reads below into anonymous ones, which the emulator refuses.
    ASSERT_FALSE(queries_["cont1"].empty());
    DataSourceAccountAzureCURL::setBlobEndpointDomain(Wide(azurite_.domain()));
    // The account key is empty: access comes from the session's query alone. The cast is needed
    // for the calls that belong to the Azure account, such as uploadBlob. The name "blobs" comes
    // back as a folder in the cache path.
    account_ = std::dynamic_pointer_cast<DataSourceAccountAzureCURL>(
        DataSourceManager::Get()
            .getService(u"DataSourceServiceAzureCURL")
            ->getOrCreateAccount(u"blobs", u"devstoreaccount1", u""));
    ASSERT_NE(account_, nullptr);
    account_->setCertificateAuthoritiesUrl(HostPath(azurite_.ca().caFile()));
    account_->setPrefixPath(DataSourceURL(u"ignored/prefix"));
    session_ = DataSourceSession(u"cont1");
    // A copy for the lambda to hold, so the function does not depend on the fixture's map.
    const std::string query = queries_["cont1"];
    session_.setKeyRemapFunction([query] { return query; });
  }

  std::shared_ptr<DataSource> Source(const std::u16string& name) {
    return account_->createDataSource(name, session_);
  }

  AzuriteServer azurite_;
  std::map<std::string, std::string> queries_;
  std::shared_ptr<DataSourceAccountAzureCURL> account_;
  DataSourceSession session_;
};

TEST_F(AzureTest, ReadsAndRefusals) {
  auto source = Source(u"blob-ds");
  ASSERT_EQ(source->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  DataSourceURL full;
  source->getURL(full);
  EXPECT_EQ(full.getPath(), u"cont1/d/x.bin");  // the prefix path is not used
  auto buffer = BufferOf("");
  EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "blob bytes 0123456789");
  EXPECT_EQ(source->getSize(), 21u);
  uint8_t memory[4];
  // Offset 11 is just past "blob bytes ", so four bytes from there are "0123".
  DataSourceRange range(11, 4, DataSourceBufferRaw(memory, 4));
  EXPECT_EQ(source->readRange(range), DataSourceStatus::Status_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), range.target.GetSize()), "0123");

  auto named = Source(u"named-ds");
  named->open(DataSourceURL(u"with blank \u00e9.txt"), DataSourceMode::Read);
  auto namedBuffer = BufferOf("");
  EXPECT_EQ(named->read(namedBuffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(namedBuffer), "named");

  // Refusals, in the same test: one emulator start per test.

  auto missing = Source(u"blob-missing");
  missing->open(DataSourceURL(u"no/such.bin"), DataSourceMode::Read);
  auto missingBuffer = BufferOf("");
  EXPECT_EQ(missing->read(missingBuffer), DataSourceStatus::Status_Error_Download);
  EXPECT_TRUE(missingBuffer->getBuffer()->empty());  // the error answer is no data
  EXPECT_EQ(missing->getSize(), UINT64_MAX);
  // Checked after the failed download, so that whatever it logged is searched too: the signature
  // in the access query must not reach the log.
  for (const RecordedMessage& message : ActiveRecordingProvider()->messages) {
    const std::string text(message.text.begin(), message.text.end());
    EXPECT_EQ(text.find("sig="), std::string::npos) << text;
  }

  // Without the access query the emulator refuses the read.
  auto anonymous = account_->createDataSource(u"blob-anonymous", DataSourceSession(u"cont1"));
  anonymous->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read);
  EXPECT_EQ(anonymous->read(BufferOf("")), DataSourceStatus::Status_Error_Download);

  // Opening and writing are not checked, as the refusal is expected from close(). The direct
  // uploadBlob call must give the same answer.
  auto writer = Source(u"blob-writer");
  writer->open(DataSourceURL(u"d/new.bin"), DataSourceMode::Write);
  writer->write(BufferOf("never sent"));
  EXPECT_EQ(writer->close(), DataSourceStatus::Status_Error_Not_Supported);
  EXPECT_EQ(account_->uploadBlob(*writer, BufferOf("x"), getCURLHandle()),
            DataSourceStatus::Status_Error_Not_Supported);
}

// The first read downloads the blob and leaves a copy; the second must be served by that copy,
// with no server to fall back on.
TEST_F(AzureTest, BlobsThroughTheCache) {
  DriveFolder drive;
  auto cache = DataSourceManager::Get()
                   .getService(u"DataSourceServiceFile")
                   ->getOrCreateAccount(u"blob-cache", u"", u"");
  cache->setPrefixPath(DataSourceURL(u"D:/cache"));
  account_->setCacheAccount(cache);
  account_->setCachingEnabled(true);
  // Clears the prefix that SetUp gave the account. The copy is then expected at the cache prefix,
  // account name, container and blob name: cache/blobs/cont1/d/x.bin.
  account_->setPrefixPath(DataSourceURL());
  auto source = Source(u"blob-cached");
  ASSERT_EQ(source->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read),
            DataSourceStatus::Status_OK);
  auto first = BufferOf("");
  EXPECT_EQ(source->read(first), DataSourceStatus::Status_OK);
  EXPECT_FALSE(source->isFromCache());
  // The copy may be finished after read() returns. Stopping the emulator before it is whole could
  // turn the second read into a miss with nothing to download from.
  ASSERT_TRUE(
      WaitForCopy(drive, "cache/blobs/cont1/d/x.bin", u"cont1/d/x.bin", "blob bytes 0123456789"));
  // The emulator is gone: the copy serves the read.
  azurite_.Stop();
  source->open(DataSourceURL(u"d/x.bin"), DataSourceMode::Read);
  auto second = BufferOf("");
  EXPECT_EQ(source->read(second), DataSourceStatus::Status_OK);
  EXPECT_TRUE(source->isFromCache());
  EXPECT_EQ(TextOf(second), "blob bytes 0123456789");
}

}  // namespace
