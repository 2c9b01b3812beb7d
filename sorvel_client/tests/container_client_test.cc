/*
 * Tests how a container's URL is fetched and kept, and how its blobs are then listed, against a
 * scripted server. A test queues answers with server.Add, calls the client, and compares the
 * results and the recorded requests with what it expects. Answers are used up in the order they
 * were added, so the Add calls must follow the order of the requests. A listing has two stages:
 * the service is asked for the container URL, then the iterator sends listing requests to that URL
 * and follows the next markers until an empty marker or a failure ends it. Time comes from a clock
 * moved by hand, so cache lifetimes are checked to the second without waiting.
 */
#include <kovrane/SorvelClient/container_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sorvel_fixture.h"

namespace {

using namespace SorvelClient;

// One second in the ticks that KvTimePoint is built from here, which makes a tick a nanosecond.
constexpr int64_t kSecond = 1000000000;

// A steady clock that moves only when the test says so.
class ManualClock : public KvClock {
 public:
  KvTimePoint ReadSteadyClock() const override { return KvTimePoint(now.load()); }
  void Advance(int64_t seconds) { now += seconds * kSecond; }
  // Atomic because the clock may be read on several threads at once, as when the concurrent
  // callers ask for a URL. It starts at 1000 s, and the tests rely on differences, not on this
  // value.
  std::atomic<int64_t> now{1000 * kSecond};
};

// The URL is pasted into the JSON unescaped, so it must not hold a quote or a backslash.
std::string UrlAnswer(const std::string& url) {
  return R"({"instances":[{"properties":{"Url":")" + url + R"("}}]})";
}

// The length is text, not a number, so that a test can send lengths such as "12abc", "-1" or an
// empty one.
struct Blob {
  std::string name;
  std::string length;
};

// Names, lengths and the marker are pasted in as raw XML, so callers must pass text that needs no
// escaping. The prefix and MaxResults in the head are fixed and need not agree with the blobs
// passed in.
std::string Listing(const std::vector<Blob>& blobs, const std::string& nextMarker) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<EnumerationResults ServiceEndpoint=\"https://blobs.localhost/\" ContainerName=\"c1\">\n"
      "  <Prefix>scans/</Prefix>\n  <Marker />\n  <MaxResults>2</MaxResults>\n  <Blobs>\n";
  for (const Blob& blob : blobs)
    xml += "    <Blob>\n      <Name>" + blob.name +
           "</Name>\n      <Properties>\n        <Creation-Time>Mon, 04 Mar 2024 05:06:07 "
           "GMT</Creation-Time>\n"
           "        <Content-Length>" +
           blob.length +
           "</Content-Length>\n        <Content-Type>application/octet-stream</Content-Type>\n"
           "      </Properties>\n    </Blob>\n";
  // An empty marker becomes an empty element, which marks the last page; it is not left out.
  xml += "  </Blobs>\n  " +
         (nextMarker.empty() ? std::string("<NextMarker />")
                             : "<NextMarker>" + nextMarker + "</NextMarker>") +
         "\n</EnumerationResults>\n";
  return xml;
}

// A listing whose names refer 70 times to one 64 KiB entity: in the name of one blob, or one
// reference in each of 70 blobs. Small as a document, 4.4 MiB of text.
std::string ManyReferences(bool inOneName) {
  std::string xml = "<!DOCTYPE EnumerationResults [<!ENTITY big \"" + std::string(64 * 1024, 'x') +
                    "\">]><EnumerationResults><Blobs>";
  // Stays empty unless all the references go into one name; in the other case the loop writes
  // whole blobs straight to the document.
  std::string name;
  // 70 references of 64 KiB give 4480 KiB. With one reference per blob, no single name is longer
  // than 64 KiB and a few digits, so a bound on each name alone would not catch that form.
  for (int i = 0; i < 70; ++i) {
    if (inOneName)
      name += "&big;";
    else
      xml += "<Blob><Name>" + std::to_string(i) +
             "&big;</Name><Content-Length>1</Content-Length></Blob>";
  }
  if (inOneName) xml += "<Blob><Name>" + name + "</Name><Content-Length>1</Content-Length></Blob>";
  return xml + "</Blobs></EnumerationResults>";
}

class ContainerClientTest : public sorvel_test::SorvelServerTest {
 protected:
  // The base class sets up the server and client that the tests use; after that the manual clock
  // takes the place of the real one.
  void SetUp() override {
    SorvelServerTest::SetUp();
    KvClock::SetForTesting(&clock);
  }
  // KvClock was handed a pointer to a member of this fixture. It must be withdrawn before the
  // fixture is destroyed, or later clock reads in the process would use a dead object.
  void TearDown() override { KvClock::SetForTesting(nullptr); }

  // Built at run time because the host carries the server's port. The escaped %2B in the query
  // shows whether the client hands the query on as it stands: decoding it or escaping it again
  // would change the listing target.
  std::string ContainerUrl(const std::string& query = "?sv=x&sig=a%2Bb") const {
    return "https://" + server.HostPort("blobs.localhost") + "/c1" + query;
  }
  // Gives the target expected for a container URL request. The id must already be percent-encoded,
  // as in "s%201". The default repository is what the tests expect on the wire when the client was
  // created with a null one.
  static std::string UrlTarget(const char* id, const char* access,
                               const char* repository = "Server") {
    return Target(std::string(repository) + "/K7RB/Sorvel/" + id +
                  "/FileAccess.FileAccessKey?$filter=Permissions+eq+'" + access +
                  "'&api.singleurlperinstance=true");
  }

  // GoogleTest builds a new fixture for each test, so time moved in one test does not carry over
  // to the next.
  ManualClock clock;
};

TEST_F(ContainerClientTest, AsksForReadOrWriteAccess) {
  // The value 7 stands for an access type that is neither Read nor Write; it is expected to be
  // asked for as Write.
  const std::pair<BlobAccessType, const char*> accesses[] = {
      {BlobAccessType::Read, "Read"},
      {BlobAccessType::Write, "Write"},
      {static_cast<BlobAccessType>(7), "Write"}};
  for (const auto& [access, name] : accesses) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    // A new container client in each round, so that a URL kept by an earlier one cannot answer.
    // The space in the id must arrive as %20.
    RefCountedPtr<ContainerClient> container = client->CreateContainerClient("s 1", "r1", access);
    const Response<Utf8String> url = container->GetContainerUrl();
    ASSERT_TRUE(url.IsSuccess()) << url.GetError();
    EXPECT_EQ(url.GetValue(), ContainerUrl());
  }
  // Creating a container client sends nothing: this one is never asked for its URL, and the count
  // of three requests below leaves no room for it.
  RefCountedPtr<ContainerClient> unsent =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  // A null repository reads back as an empty string, although the request target would name
  // "Server".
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
  // The two URLs differ in their query, so the value returned tells which answer it came from.
  server.Add(200, UrlAnswer(ContainerUrl()));
  server.Add(200, UrlAnswer(ContainerUrl("?sv=second")));
  RefCountedPtr<ContainerClient> container =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  // One second short of the lifetime of 3000 s, so the first answer must still be given out with
  // no new request.
  clock.Advance(2999);
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  EXPECT_EQ(server.Requests().size(), 1u);
  // Now exactly 3000 s have passed since the first answer. The end of the lifetime is exclusive:
  // at that moment the URL is asked for again.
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
  RefCountedPtr<ContainerClient> container =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Write);
  const Response<Utf8String> failed = container->GetContainerUrl();
  EXPECT_FALSE(failed.IsSuccess());
  // The error text joins the status line and the errorMessage taken from the JSON body.
  EXPECT_EQ(failed.GetError(), "HttpStatus: 404 Not Found, no container");
  // After 29 s the failure is repeated from the cache, and the second queued answer stays unused.
  clock.Advance(29);
  EXPECT_EQ(container->GetContainerUrl().GetError(), "HttpStatus: 404 Not Found, no container");
  EXPECT_EQ(server.Requests().size(), 1u);
  // At 30 s exactly the failure has lapsed. The next answer has status 200 but is no JSON, which
  // is a failure as well.
  clock.Advance(1);
  EXPECT_EQ(container->GetContainerUrl().GetError(),
            "HttpStatus: 200 OK, Error parsing JSON response body.");
  // Long enough for a kept failure to lapse, so the third answer is fetched whether or not the
  // second one was kept.
  clock.Advance(30);
  const Response<Utf8String> empty = container->GetContainerUrl();  // no URL: a failure
  EXPECT_FALSE(empty.IsSuccess());
  EXPECT_EQ(empty.GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.");
  EXPECT_EQ(empty.GetValue(), "");
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ContainerClientTest, AnswersWithoutAUrlAreNotCached) {
  // Four well-formed bodies with no usable URL: no instance, no Url property, a null one, and one
  // that is a number. All must give the same error as a body that cannot be parsed.
  const std::string withoutUrl[] = {
      R"({"instances":[]})",
      R"({"instances":[{"properties":{"Name":"c1"}}]})",
      R"({"instances":[{"properties":{"Url":null}}]})",
      R"({"instances":[{"properties":{"Url":7}}]})",
  };
  for (const std::string& body : withoutUrl) server.Add(200, body);
  // An empty URL text is a success, but not kept either.
  server.Add(200, R"({"instances":[{"properties":{"Url":""}}]})");
  server.Add(200, UrlAnswer(ContainerUrl()));
  RefCountedPtr<ContainerClient> container =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  // The clock stands still here. If one of these failures were kept, the calls after it would
  // repeat it, and the queued answers and the request count would no longer fit.
  for (const std::string& body : withoutUrl) {
    const Response<Utf8String> url = container->GetContainerUrl();
    EXPECT_FALSE(url.IsSuccess()) << body;
    EXPECT_EQ(url.GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.") << body;
    // The failure still carries the HTTP response, so a caller can tell a bad body from a bad
    // status.
    EXPECT_EQ(url.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::OK) << body;
  }
  const Response<Utf8String> empty = container->GetContainerUrl();
  EXPECT_TRUE(empty.IsSuccess());
  EXPECT_EQ(empty.GetValue(), "");
  // No time has passed: each call asked again, and the one with a URL is kept.
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  // Comes from the cache: by now the six queued answers are used up.
  EXPECT_EQ(container->GetContainerUrl().GetValue(), ContainerUrl());
  // Four answers without a URL, one with an empty URL and one with a real URL make six requests
  // for seven calls.
  EXPECT_EQ(server.Requests().size(), std::size(withoutUrl) + 2);

  // The service request alone says the same.
  server.Add(200, withoutUrl[0]);
  // Calls the client directly, past the container client and its cache, and so uses up the answer
  // just queued.
  EXPECT_EQ(client->RequestContainerUrl("s1", "", BlobAccessType::Read).GetError(),
            "HttpStatus: 200 OK, Error parsing JSON response body.");
}

TEST_F(ContainerClientTest, ConcurrentCallersShareOneRequest) {
  // A single answer for four callers, so a second request would have nothing prepared for it.
  server.Add(200, UrlAnswer(ContainerUrl()));
  RefCountedPtr<ContainerClient> container =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  std::vector<std::thread> callers;
  std::atomic<int> matched{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      // The threads only count matches; the assertions run on the main thread after the join.
      if (container->GetContainerUrl().GetValue() == ContainerUrl()) ++matched;
    });
  // The lambdas hold references to locals of this test, so the threads must end before those go
  // away. A thread still joinable at its destruction would also terminate the process. The request
  // count holds both for callers that overlap and for one that comes late and finds the URL kept.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(matched.load(), 4);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ContainerClientTest, ListsEveryPage) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  // The size 5000000000 does not fit in 32 bits, whose largest value is 4294967295, so a narrower
  // size type would show up here. The marker has a space and a slash to test its escaping.
  server.Add(200, Listing({{"scans/a.plx", "0"}, {"scans/b c.kmx", "5000000000"}}, "marker 2/3"));
  server.Add(200, Listing({{"scans/d.zfa", "12"}}, ""));
  RefCountedPtr<ContainerClient> container =
      client->CreateContainerClient("s1", nullptr, BlobAccessType::Read);
  BlobIterator iterator(container, "scans/");
  std::vector<std::pair<std::string, uint64_t>> blobs;
  int pages = 0;
  // HasMore must be true before anything has been read, or the loop would never ask for the first
  // page.
  while (iterator.HasMore()) {
    const Response<std::vector<BlobItem>> page = iterator.ReadNext();
    // An assertion, not an expectation, so that a failed page leaves the test instead of being
    // counted.
    ASSERT_TRUE(page.IsSuccess()) << page.GetError();
    ++pages;
    for (const BlobItem& item : page.GetValue()) blobs.emplace_back(item.GetName(), item.GetSize());
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(blobs, (std::vector<std::pair<std::string, uint64_t>>{
                       {"scans/a.plx", 0}, {"scans/b c.kmx", 5000000000ull}, {"scans/d.zfa", 12}}));
  // Reading past the end is a failure, not an empty page, and sends nothing, as the count of three
  // requests below confirms.
  const Response<std::vector<BlobItem>> over = iterator.ReadNext();
  EXPECT_FALSE(over.IsSuccess());
  EXPECT_EQ(over.GetError(), "No more items");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);  // the container URL once, then the two pages
  EXPECT_EQ(requests[0].target, UrlTarget("s1", "Read"));
  EXPECT_EQ(requests[1].target, "/c1?restype=container&comp=list&prefix=scans%2F&sv=x&sig=a%2Bb");
  // The marker and the prefix are percent-encoded, space as %20 and slash as %2F, while the
  // container URL's own query follows them unchanged.
  EXPECT_EQ(requests[2].target,
            "/c1?restype=container&comp=list&marker=marker%202%2F3&prefix=scans%2F&sv=x&sig=a%2Bb");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Header("Host"), server.HostPort("blobs.localhost"));
    // Listing requests must not carry the service's own headers, above all not its Authorization
    // header. Access comes from the query of the container URL.
    EXPECT_FALSE(requests[i].HasHeader("Authorization"));
    EXPECT_FALSE(requests[i].HasHeader("User-Agent"));
    EXPECT_FALSE(requests[i].HasHeader("Content-Type"));
  }
  // The token is asked for once in the whole listing, for the container URL request; the two page
  // requests need none.
  EXPECT_EQ(tokens->calls.load(), 1);
}

TEST_F(ContainerClientTest, ListUrls) {
  // An empty prefix leaves out the prefix parameter. A container URL without a query still gets
  // the joining "&", so "/c1" with prefix "p" ends in "&prefix=p&".
  const struct {
    std::string containerUrl;
    const char* prefix;
    std::string listUrl;
  } cases[] = {
      {ContainerUrl(), "",
       "https://" + server.HostPort("blobs.localhost") +
           "/c1?restype=container&comp=list&sv=x&sig=a%2Bb"},
      {ContainerUrl(""), "p",
       "https://" + server.HostPort("blobs.localhost") +
           "/c1?restype=container&comp=list&prefix=p&"},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(c.containerUrl));
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read),
                          c.prefix);
    // GetListUrl fetches the container URL when needed but sends no listing request, so one queued
    // answer per case is enough.
    const Response<Utf8String> url = iterator.GetListUrl();
    ASSERT_TRUE(url.IsSuccess()) << url.GetError();
    EXPECT_EQ(url.GetValue(), c.listUrl);
  }
}

TEST_F(ContainerClientTest, ContainerUrlsThatAreNotHttpsAreNotListed) {
  server.Add(200,
             UrlAnswer("http://" + server.HostPort("blobs.localhost") + "/c1?sv=x&sig=secret"));
  BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = iterator.ReadNext();
  EXPECT_FALSE(page.IsSuccess());
  EXPECT_EQ(page.GetError(), "The container URL is not an https URL.");
  // The one request is the one for the container URL. The http address is refused before it is
  // contacted.
  EXPECT_EQ(server.Requests().size(), 1u);
  // A refused URL ends the iterator for good; a second read does not try again.
  EXPECT_EQ(iterator.ReadNext().GetError(), "No more items");
}

TEST_F(ContainerClientTest, ContainerUrlsWithAFragmentOrASecondQueryAreNotListed) {
  const std::string base = "https://" + server.HostPort("blobs.localhost") + "/c1";
  // In the first case the "?" stands behind the "#" and so belongs to the fragment. The listing
  // parameters have to be joined to the URL's query, which these forms leave no clear place for.
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {base + "#frag?sv=1", "The container URL has a fragment."},
      {base + "?sv=1#frag", "The container URL has a fragment."},
      {base + "?sv=1?sig=2", "The container URL has more than one \"?\"."},
      {base + "??sv=1", "The container URL has more than one \"?\"."},
  };
  // All answers can be queued at once because each case below takes exactly one.
  for (const auto& c : cases) server.Add(200, UrlAnswer(c.url));
  for (const auto& c : cases) {
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
    const Response<std::vector<BlobItem>> page = iterator.ReadNext();
    EXPECT_FALSE(page.IsSuccess()) << c.url;
    EXPECT_EQ(page.GetError(), c.error) << c.url;
    // The response handed back is that of the container URL request, which did succeed; the error
    // concerns the URL inside it.
    EXPECT_EQ(page.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::OK) << c.url;
    EXPECT_FALSE(iterator.HasMore()) << c.url;
  }
  // Only the container URL requests went out.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(ContainerClientTest, AMarkerSentBeforeEndsTheListing) {
  // A marker seen before would make the listing run in a circle. With "m1", "m2", "m1" the third
  // page names a marker already sent, so two pages are good and the third read fails. Markers are
  // compared exactly: "m1", "m1 " and "M1" are three different ones, and all four pages of that
  // case succeed.
  const struct {
    const char* what;
    std::vector<std::string> markers;  // the next marker of each page, as many as are asked for
    int goodPages;
  } cases[] = {
      {"the marker just sent", {"same", "same"}, 1},
      {"an earlier marker", {"m1", "m2", "m1"}, 2},
      {"a marker that only looks alike", {"m1", "m1 ", "M1", ""}, 4},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    for (const std::string& marker : c.markers) server.Add(200, Listing({{"a.plx", "1"}}, marker));
    // The server keeps its record across the cases, so each case counts from here.
    const size_t before = server.Requests().size();
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
    int good = 0, calls = 0;
    // Declared outside the loop so that the last page read can be examined after it; the first
    // value is a placeholder.
    Response<std::vector<BlobItem>> page = Response<std::vector<BlobItem>>::Failure("none");
    // The limit of ten calls keeps the test finite should the iterator fail to notice a repeated
    // marker.
    for (; iterator.HasMore() && calls < 10; ++calls) {
      page = iterator.ReadNext();
      if (page.IsSuccess()) ++good;
    }
    EXPECT_EQ(good, c.goodPages) << c.what;
    EXPECT_FALSE(iterator.HasMore()) << c.what;
    EXPECT_EQ(iterator.ReadNext().GetError(), "No more items") << c.what;
    // One container URL request, then one request per page read.
    EXPECT_EQ(server.Requests().size() - before, static_cast<size_t>(calls) + 1) << c.what;
    // True when no page was refused, as in the last case with four good pages of four. The checks
    // below concern the refused page and do not apply there.
    if (good == static_cast<int>(c.markers.size())) continue;
    EXPECT_EQ(calls, c.goodPages + 1) << c.what;
    EXPECT_EQ(page.GetError(), "Unable to list Container Content.") << c.what;
    EXPECT_EQ(page.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::OK) << c.what;
    // The page with the repeated marker was readable and held a blob, but it is refused whole.
    EXPECT_TRUE(page.GetValue().empty()) << c.what;
  }
}

TEST_F(ContainerClientTest, ListingFailures) {
  // A status other than 200, here 404 or 304, gives one error; a 200 with an unusable body gives
  // the other. One bad blob spoils its whole page: nothing is skipped, and a name or length
  // missing in one blob must not be taken from the next. Two names or two lengths in one blob are
  // refused too, as is a root element that is not a plain EnumerationResults, even if only a
  // namespace prefix differs. An entity that points to a file is not read as a name.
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
      {200, "<EnumerationResults><Blobs><Blob><Name>a</Name></Blob></Blobs>",
       "Invalid xml content."},
      // Not a listing.
      {200,
       "<?xml "
       "version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>no</Message></Error>",
       "Invalid xml content."},
      {200,
       "<Blobs><Blob><Name>a</Name><Properties><Content-Length>1</Content-Length></Properties></"
       "Blob></Blobs>",
       "Invalid xml content."},
      {200, "<x:EnumerationResults xmlns:x=\"urn:x\"></x:EnumerationResults>",
       "Invalid xml content."},
      // Blobs without a name, or with one that cannot be read whole.
      {200,
       "<EnumerationResults><Blobs><Blob><Properties><Content-Length>7</Content-Length></"
       "Properties></Blob>"
       "<Blob><Name>b</Name><Properties><Content-Length>9</Content-Length></Properties></Blob></"
       "Blobs>"
       "</EnumerationResults>",
       "Invalid xml content."},
      {200, Listing({{"", "1"}}, ""), "Invalid xml content."},
      {200, "<EnumerationResults><Blobs><Blob/></Blobs></EnumerationResults>",
       "Invalid xml content."},
      {200,
       "<EnumerationResults><Blobs><Blob><Name>a</Name><Name>b</Name><Content-Length>1</"
       "Content-Length>"
       "</Blob></Blobs></EnumerationResults>",
       "Invalid xml content."},
      {200,
       "<EnumerationResults><Blobs><Blob><Name>a</Name><Content-Length>1</Content-Length>"
       "<Content-Length>2</Content-Length></Blob></Blobs></EnumerationResults>",
       "Invalid xml content."},
      {200,
       "<EnumerationResults><Blobs><Blob><Name>a</Name></Blob><Blob><Name>b</Name>"
       "<Content-Length>2</Content-Length></Blob></Blobs></EnumerationResults>",
       "Invalid xml content."},
      {200,
       "<!DOCTYPE EnumerationResults [<!ENTITY x SYSTEM "
       "\"file:///etc/hostname\">]><EnumerationResults><Blobs>"
       "<Blob><Name>&x;</Name><Content-Length>1</Content-Length></Blob></Blobs></"
       "EnumerationResults>",
       "Invalid xml content."},
      // Entity references whose texts together pass the reader's bound, in one name or in many.
      {200, ManyReferences(true), "Invalid xml content."},
      {200, ManyReferences(false), "Invalid xml content."},
      // A zero byte ends nothing: what follows it is still read.
      {200, Listing({{"a", "1"}}, "") + std::string(1, '\0') + "<junk", "Invalid xml content."},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    server.Add(c.status, c.body);
    // A new container client per case, so the URL is asked for again and each case uses its two
    // answers.
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
    const Response<std::vector<BlobItem>> page = iterator.ReadNext();
    EXPECT_FALSE(page.IsSuccess()) << c.body;
    EXPECT_EQ(page.GetError(), c.error) << c.body;
    // The failure keeps the status of the listing answer, which is 200 where only the body was at
    // fault.
    EXPECT_EQ(static_cast<int>(page.GetHttpResponse().GetHttpStatus()), c.status);
    EXPECT_TRUE(page.GetValue().empty());
    EXPECT_FALSE(iterator.HasMore());
  }

  // A failed container URL is handed on.
  server.Add(401);
  BlobIterator unauthorised(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = unauthorised.ReadNext();
  // No body is given for this answer, and the status text stands where the 404 test has its
  // errorMessage.
  EXPECT_EQ(page.GetError(), "HttpStatus: 401 Unauthorized, Unauthorized");
  EXPECT_EQ(page.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::Unauthorized);
}

TEST_F(ContainerClientTest, TextIsReadWholeAndEachBlobWithinItsElement) {
  using Items = std::vector<std::pair<std::string, uint64_t>>;
  // The entity n refers to e and to the predefined amp, so "&n;" must come out as "E&" after two
  // steps.
  const std::string dtd =
      "<!DOCTYPE EnumerationResults [<!ENTITY e \"E\"><!ENTITY n \"&e;&amp;\">]>";
  // Without a marker argument the page ends with an empty NextMarker and is the last one.
  const auto page = [](const std::string& blobs, const std::string& marker = "<NextMarker/>") {
    return "<EnumerationResults><Blobs>" + blobs + "</Blobs>" + marker + "</EnumerationResults>";
  };
  const auto blob = [](const std::string& name, const std::string& length) {
    return "<Blob><Name>" + name + "</Name><Properties><Content-Length>" + length +
           "</Content-Length></Properties></Blob>";
  };
  // XML may split one text into several pieces, and all must be joined: "1<!--x-->2" is the length
  // 12, and "a", the CDATA section "<b>" and &#99; give "a<b>c". A name counts only directly
  // inside its Blob, so those in Metadata and Properties are passed over. A length counts directly
  // inside the Blob or in its Properties, but not in Metadata, hence 7 and not 5. The order of
  // name and length does not matter.
  const struct {
    const char* what;
    std::string body;
    Items items;
    std::string marker;
  } cases[] = {
      {"entity between text", dtd + page(blob("x&e;y", "1")), {{"xEy", 1}}, ""},
      {"entity alone", dtd + page(blob("&e;", "1")), {{"E", 1}}, ""},
      {"entities within an entity", dtd + page(blob("&n;", "1")), {{"E&", 1}}, ""},
      {"comment inside", page(blob("ab<!--c-->cd", "1<!--x-->2")), {{"abcd", 12}}, ""},
      {"CDATA and character references",
       page(blob("a<![CDATA[<b>]]>&#99;", "3")),
       {{"a<b>c", 3}},
       ""},
      {"white space kept", page(blob(" a b ", "3")), {{" a b ", 3}}, ""},
      {"marker in pieces",
       dtd + page(blob("a", "1"), "<NextMarker>m&e;<!--c-->2</NextMarker>"),
       {{"a", 1}},
       "mE2"},
      {"length before name",
       page("<Blob><Properties><Content-Length>7</Content-Length></Properties><Name>a</Name></"
            "Blob>" +
            blob("b", "9")),
       {{"a", 7}, {"b", 9}},
       ""},
      {"length beside the name",
       page("<Blob><Content-Length>7</Content-Length><Name>a</Name></Blob><Blob><Name>b</"
            "Name><Content-Length>9"
            "</Content-Length></Blob>"),
       {{"a", 7}, {"b", 9}},
       ""},
      {"metadata names are not the blob's",
       page("<Blob><Metadata><Name>m</Name><Content-Length>5</Content-Length></Metadata><Name>a</"
            "Name>"
            "<Properties><Name>p</Name><Content-Length>7</Content-Length></Properties></Blob>"),
       {{"a", 7}},
       ""},
      {"prefixes are passed over",
       page("<BlobPrefix><Name>dir/</Name></BlobPrefix>" + blob("dir2/x", "2")),
       {{"dir2/x", 2}},
       ""},
  };
  for (const auto& c : cases) {
    server.Add(200, UrlAnswer(ContainerUrl()));
    server.Add(200, c.body);
    BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
    const Response<std::vector<BlobItem>> listed = iterator.ReadNext();
    ASSERT_TRUE(listed.IsSuccess()) << c.what << ": " << listed.GetError();
    Items items;
    for (const BlobItem& item : listed.GetValue())
      items.emplace_back(item.GetName(), item.GetSize());
    EXPECT_EQ(items, c.items) << c.what;
    // The marker is held as decoded text; percent-encoding happens when it is put into a listing
    // URL.
    EXPECT_EQ(iterator.GetNextMarker(), c.marker) << c.what;
  }
}

TEST_F(ContainerClientTest, AListingPageWithTwoLengthsFails) {
  const std::string body = Listing({{"a.plx", "1"}}, "");
  server.Add(200, UrlAnswer(ContainerUrl()));
  // The header announces ten bytes more than the body has, and ten spaces are supplied to fill
  // them. White space after the root element is legal XML, so the page would parse at either
  // length. The failure must therefore come from the two lengths, not from the content.
  server.Add(script_server::Answer{200,
                                   body,
                                   {{"Content-Length", std::to_string(body.size() + 10)}},
                                   false,
                                   std::string(10, ' ')});
  BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = iterator.ReadNext();
  EXPECT_FALSE(page.IsSuccess());
  EXPECT_EQ(page.GetError(), "Unable to list Container Content.");
  // Contradictory lengths are reported as a lost connection, not as invalid XML.
  EXPECT_EQ(page.GetHttpResponse().GetConnectionStatus(), Http::ConnectionStatus::ConnectionLost);
  EXPECT_FALSE(iterator.HasMore());
}

TEST_F(ContainerClientTest, AnEmptyMarkerEndsTheListing) {
  server.Add(200, UrlAnswer(ContainerUrl()));
  // The marker here is a pair of tags with nothing between them, unlike the self-closed form in
  // Listing, and it stands before the blobs. The blobs after it must still be read.
  server.Add(200,
             "<EnumerationResults><NextMarker></NextMarker><Blobs><Blob><Name>x</Name>"
             "<Properties><Content-Length>3</Content-Length></Properties></Blob></Blobs></"
             "EnumerationResults>");
  BlobIterator iterator(client->CreateContainerClient("s1", nullptr, BlobAccessType::Read));
  const Response<std::vector<BlobItem>> page = iterator.ReadNext();
  ASSERT_TRUE(page.IsSuccess()) << page.GetError();
  // Asserted first because the next line indexes the page.
  ASSERT_EQ(page.GetValue().size(), 1u);
  EXPECT_EQ(page.GetValue()[0].GetName(), "x");
  EXPECT_EQ(iterator.GetNextMarker(), "");
  EXPECT_FALSE(iterator.HasMore());
}

}  // namespace
