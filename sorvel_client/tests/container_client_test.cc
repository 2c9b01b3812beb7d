#include "SorvelClient/container_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sorvel_fixture.h"

namespace {

using namespace SorvelClient;

constexpr int64_t kSecond = 1000000000;

// A steady clock that moves only when the test says so.
class ManualClock : public KvClock {
 public:
  KvTimePoint ReadSteadyClock() const override { return KvTimePoint(now.load()); }
  void Advance(int64_t seconds) { now += seconds * kSecond; }
  std::atomic<int64_t> now{1000 * kSecond};
};

std::string UrlAnswer(const std::string& url) {
  return R"({"instances":[{"properties":{"Url":")" + url + R"("}}]})";
}

struct Blob {
  std::string name;
  std::string length;
};

std::string Listing(const std::vector<Blob>& blobs, const std::string& nextMarker) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<EnumerationResults ServiceEndpoint=\"https://blobs.localhost/\" ContainerName=\"c1\">\n"
                    "  <Prefix>scans/</Prefix>\n  <Marker />\n  <MaxResults>2</MaxResults>\n  <Blobs>\n";
  for (const Blob& blob : blobs)
    xml += "    <Blob>\n      <Name>" + blob.name +
           "</Name>\n      <Properties>\n        <Creation-Time>Mon, 04 Mar 2024 05:06:07 GMT</Creation-Time>\n"
           "        <Content-Length>" + blob.length +
           "</Content-Length>\n        <Content-Type>application/octet-stream</Content-Type>\n"
           "      </Properties>\n    </Blob>\n";
  xml += "  </Blobs>\n  " + (nextMarker.empty() ? std::string("<NextMarker />") : "<NextMarker>" + nextMarker + "</NextMarker>") +
         "\n</EnumerationResults>\n";
  return xml;
}

class ContainerClientTest : public sorvel_test::SorvelServerTest {
 protected:
  void SetUp() override {
    SorvelServerTest::SetUp();
    ContainerClient::SetClockForTesting(&clock);
  }
  void TearDown() override { ContainerClient::SetClockForTesting(nullptr); }

  std::string ContainerUrl(const std::string& query = "?sv=x&sig=a%2Bb") const {
    return "https://" + server.HostPort("blobs.localhost") + "/c1" + query;
  }
  static std::string UrlTarget(const char* id, const char* access, const char* repository = "Server") {
    return Target(std::string(repository) + "/K7RB/Sorvel/" + id + "/FileAccess.FileAccessKey?$filter=Permissions+eq+'" +
                  access + "'&api.singleurlperinstance=true");
  }

  ManualClock clock;
};

TEST_F(ContainerClientTest, AsksForReadOrWriteAccess) {
  const std::pair<BlobAccessType, const char*> accesses[] = {
      {BlobAccessType::Read, "Read"}, {BlobAccessType::Write, "Write"}, {static_cast<BlobAccessType>(7), "Write"}};
  for (const auto& [access, name] : accesses) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s 1", "r1", access);
    const Response<Utf8String> url = container->GetContainerUrl();
    ASSERT_TRUE(url.IsSuccess()) << url.GetError();
    EXPECT_EQ(url.GetValue(), ContainerUrl());
  }
  RefCountedPtr<ContainerClient> unsent = client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  EXPECT_EQ(unsent->GetRepository(), "");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, UrlTarget("s%201", accesses[i].second, "r1"));
    ExpectServiceHeaders(requests[i], static_cast<int>(i) + 1);
  }
}

TEST_F(ContainerClientTest, AnswersAreCachedForTheirLifetime) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  server.Add(200, UrlAnswer(ContainerUrl("?sv=second")));
  RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  clock.Advance(2999);
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  EXPECT_EQ(server.Requests().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl("?sv=second"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, UrlTarget("s1", "Read"));
}

TEST_F(ContainerClientTest, FailuresAreCachedForThirtySeconds) {
  server.Add(404, R"({"errorMessage":"no container"})");
  server.Add(200, "not json");
  server.Add(200, R"({"instances":[]})");
  RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s1", nullptr, BlobAccessType::Write);
  const Response<Utf8String> failed = container->GetContainerUrl();
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetError(), "HttpStatus: 404 Not Found, no container");
  clock.Advance(29);
  EXPECT_EQ(container->GetContainerUrl().GetError(), "HttpStatus: 404 Not Found, no container");
  EXPECT_EQ(server.Requests().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(container->GetContainerUrl().GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.");
  clock.Advance(30);
  const Response<Utf8String> empty = container->GetContainerUrl();  // a success, even without a URL
  EXPECT_TRUE(empty.IsSuccess());
  EXPECT_EQ(empty.GetValue(), "");
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ContainerClientTest, ConcurrentCallersShareOneRequest) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  std::vector<std::thread> callers;
  std::atomic<int> matched{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (container->GetContainerUrl().GetValue() == ContainerUrl()) ++matched;
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(matched.load(), 4);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ContainerClientTest, ListsEveryPage) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  server.Add(200, Listing({{"scans/a.plx", "0"}, {"scans/b c.kmx", "5000000000"}}, "marker 2/3"));
  server.Add(200, Listing({{"scans/d.zfa", "12"}}, ""));
  RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  BlobIterator iterator(container, "scans/");
  std::vector<std::pair<std::string, uint64_t>> blobs;
  int pages = 0;
  while (iterator.HasMore()) {
    const Response<std::vector<BlobItem>> page = iterator.ReadNext();
    ASSERT_TRUE(page.IsSuccess()) << page.GetError();
    ++pages;
    for (const BlobItem& item : page.GetValue()) blobs.emplace_back(item.GetName(), item.GetSize());
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(blobs, (std::vector<std::pair<std::string, uint64_t>>{
                       {"scans/a.plx", 0}, {"scans/b c.kmx", 5000000000ull}, {"scans/d.zfa", 12}}));
  const Response<std::vector<BlobItem>> over = iterator.ReadNext();
  EXPECT_FALSE(over.IsSuccess());
  EXPECT_EQ(over.GetError(), "No more items");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);  // the container URL once, then the two pages
  EXPECT_EQ(requests[0].target, UrlTarget("s1", "Read"));
  EXPECT_EQ(requests[1].target, "/c1?restype=container&comp=list&prefix=scans%2F&sv=x&sig=a%2Bb");
  EXPECT_EQ(requests[2].target, "/c1?restype=container&comp=list&marker=marker%202%2F3&prefix=scans%2F&sv=x&sig=a%2Bb");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("Host"), server.HostPort("blobs.localhost"));
    EXPECT_FALSE(requests[i].HasHeader("Authorization"));
    EXPECT_FALSE(requests[i].HasHeader("User-Agent"));
    EXPECT_FALSE(requests[i].HasHeader("Content-Type"));
  }
  EXPECT_EQ(tokens->calls.load(), 1);
}

TEST_F(ContainerClientTest, ListUrls) {
  const struct {
    std::string containerUrl;
    const char* prefix;
    std::string listUrl;
  } cases[] = {
      {ContainerUrl(), "", "https://" + server.HostPort("blobs.localhost") + "/c1?restype=container&comp=list&sv=x&sig=a%2Bb"},
      {ContainerUrl(""), "p", "https://" + server.HostPort("blobs.localhost") + "/c1?restype=container&comp=list&prefix=p&"},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(c.containerUrl));
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read), c.prefix);
    const Response<Utf8String> url = iterator.GetListUrl();
    ASSERT_TRUE(url.IsSuccess()) << url.GetError();
    EXPECT_EQ(url.GetValue(), c.listUrl);
  }
}

TEST_F(ContainerClientTest, ContainerUrlsThatAreNotHttpsAreNotListed) {
  server.Add(200, UrlAnswer("http://" + server.HostPort("blobs.localhost") + "/c1?sv=x&sig=secret"));
  BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = iterator.ReadNext();
  EXPECT_FALSE(page.IsSuccess());
  EXPECT_EQ(page.GetError(), "The container URL is not an https URL.");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(iterator.ReadNext().GetError(), "No more items");
}

TEST_F(ContainerClientTest, ListingFailures) {
  const struct {
    int status;
    std::string body;
    const char* error;
  } cases[] = {
      {404, "<Error><Code>ContainerNotFound</Code></Error>", "Unable to list Container Content."},
      {304, "", "Unable to list Container Content."},
      {200, "{\"not\": \"xml\"}", "Invalid xml content."},
      {200, "", "Invalid xml content."},
      {200, Listing({{"a", "12abc"}}, ""), "Invalid xml content."},
      {200, Listing({{"a", "-1"}}, ""), "Invalid xml content."},
      {200, Listing({{"a", ""}}, ""), "Invalid xml content."},
      {200, "<EnumerationResults><Blobs><Blob><Name>a</Name></Blob></Blobs>", "Invalid xml content."},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    server.Add(c.status, c.body);
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
    const Response<std::vector<BlobItem>> page = iterator.ReadNext();
    EXPECT_FALSE(page.IsSuccess()) << c.body;
    EXPECT_EQ(page.GetError(), c.error) << c.body;
    EXPECT_EQ(static_cast<int>(page.GetHttpResponse().GetHttpStatus()), c.status);
    EXPECT_TRUE(page.GetValue().empty());
    EXPECT_FALSE(iterator.HasMore());
  }

  // A failed container URL is handed on.
  server.Add(401);
  BlobIterator unauthorised(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = unauthorised.ReadNext();
  EXPECT_EQ(page.GetError(), "HttpStatus: 401 Unauthorized, Unauthorized");
  EXPECT_EQ(page.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::Unauthorized);
}

TEST_F(ContainerClientTest, AnEmptyMarkerEndsTheListing) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  server.Add(200, "<EnumerationResults><NextMarker></NextMarker><Blobs><Blob><Name>x</Name>"
                  "<Properties><Content-Length>3</Content-Length></Properties></Blob></Blobs></EnumerationResults>");
  BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = iterator.ReadNext();
  ASSERT_TRUE(page.IsSuccess()) << page.GetError();
  ASSERT_EQ(page.GetValue().size(), 1u);
  EXPECT_EQ(page.GetValue()[0].GetName(), "x");
  EXPECT_EQ(iterator.GetNextMarker(), "");
  EXPECT_FALSE(iterator.HasMore());
}

}  // namespace
