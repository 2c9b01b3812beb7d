/*
 * Drives Client against a scripted server: a test queues answers with server.Add, calls the
 * client, then compares the Response it got and the requests the server recorded. Answers are used
 * in the order they were added, so calls must follow that order. The fixture supplies `server`,
 * `client` and `tokens`, whose call counter shows whether a token was asked for. Settings such as
 * the host and the request time limit are static and outlast a single call.
 */
#include <kovrane/SorvelClient/client.h>

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <utility>

#include "sorvel_fixture.h"

namespace {

using namespace SorvelClient;
using SorvelClientTest = sorvel_test::SorvelServerTest;

// The size is a JSON number here, which JsonToUInt64 takes directly; the members left out read as
// empty or default.
const char kRecordAnswer[] = R"({"instances":[{"properties":{"Id":"s1","Name":"Scan","Size":7}}]})";
// Answers to Create and Patch hold the record under "instanceAfterChange", not in an "instances"
// list as for Get.
const char kChangedAnswer[] =
    R"({"changedInstance":{"change":"Created","instanceAfterChange":{"properties":{"Id":"s2","Name":"New"}}}})";

// Passes the client's checks as it stands, so a test can spoil a single field and know which check
// refused the record.
SorvelCreate ValidCreate() {
  SorvelCreate record;
  record.name = "New";
  record.classification = "Model";
  record.type = "Cloud";
  return record;
}

TEST(SorvelServerUrlTest, EnvironmentPrefixes) {
  ASSERT_TRUE(ServiceSettings::SetHost("sorvel.localhost:8443"));
  // 102 puts "qa-" and 103 "dev-" before the host; the other numbers tried, 0 and 104, leave it
  // bare.
  EXPECT_EQ(GetServerUrl(102), "https://qa-sorvel.localhost:8443/v2.4/Repositories/K7RBXqPlugin--");
  EXPECT_EQ(GetServerUrl(103),
            "https://dev-sorvel.localhost:8443/v2.4/Repositories/K7RBXqPlugin--");
  EXPECT_EQ(GetServerUrl(0), "https://sorvel.localhost:8443/v2.4/Repositories/K7RBXqPlugin--");
  EXPECT_EQ(GetServerUrl(104), "https://sorvel.localhost:8443/v2.4/Repositories/K7RBXqPlugin--");
  // Covers an empty host, characters that belong to other parts of a URL, and ports that are
  // missing, too long or not a number.
  for (const char* bad :
       {"", "a/b", "host:", "host:123456", "h?x", "user@host", "host:80x", ":80"}) {
    EXPECT_FALSE(ServiceSettings::SetHost(bad)) << bad;
  }
  EXPECT_FALSE(ServiceSettings::SetHost(nullptr));
  // The refused hosts must leave the last accepted one in place.
  EXPECT_EQ(ServiceSettings::GetHost(), "sorvel.localhost:8443");
}

TEST(SorvelClientMakeTest, NeedsATokenProvider) {
  // A missing provider shows as a null client at creation, not as a failure of the first request.
  EXPECT_FALSE(Client::CreateClient(nullptr, "agent", 0));
}

TEST_F(SorvelClientTest, EachEnvironmentReachesItsOwnHost) {
  for (int environment : {102, 103}) {
    RefCountedPtr<Client> other = Client::CreateClient(tokens, "KovraneTest/1.0", environment);
    server.Add(200, kRecordAnswer);
    EXPECT_TRUE(other->Get("s1", nullptr).IsSuccess()) << environment;
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // One server receives both requests, so the Host header is what tells the environments apart.
  EXPECT_EQ(requests[0].Header("Host"), server.HostPort("qa-sorvel.localhost"));
  EXPECT_EQ(requests[1].Header("Host"), server.HostPort("dev-sorvel.localhost"));
}

TEST_F(SorvelClientTest, GetSendsOneRequestWithTheServiceHeaders) {
  server.Add(200, kRecordAnswer);
  server.Add(200, kRecordAnswer);
  server.Add(200, kRecordAnswer);
  // The three calls pass a null, an empty and a named repository; the first two must both end up
  // at "Server".
  const Response<SorvelPtr> got = client->Get("s1", nullptr);
  ASSERT_TRUE(got.IsSuccess()) << got.GetError();
  EXPECT_EQ(got.GetError(), "");
  ASSERT_TRUE(got.GetValue());
  EXPECT_EQ(got.GetValue()->GetId(), "s1");
  EXPECT_EQ(got.GetValue()->GetName(), "Scan");
  EXPECT_EQ(got.GetValue()->GetSize(), 7u);
  EXPECT_EQ(got.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::OK);
  EXPECT_TRUE(client->Get("s1", "").IsSuccess());
  EXPECT_TRUE(client->Get("s1", "r1").IsSuccess());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // A token is asked for once per request, not kept from the first.
  EXPECT_EQ(tokens->calls.load(), 3);
  const char* targets[] = {"Server/K7RB/Sorvel/s1", "Server/K7RB/Sorvel/s1", "r1/K7RB/Sorvel/s1"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, Target(targets[i]));
    EXPECT_EQ(requests[i].body, "");
    // The number passed is the request's place, counted from 1.
    ExpectServiceHeaders(requests[i], i + 1);
  }
  // The whole list is compared in order, so a header that is added, dropped or moved fails the
  // test.
  EXPECT_EQ(requests[0].HeaderNames(), (std::vector<std::string>{"host", "accept", "content-type",
                                                                 "user-agent", "authorization"}));
}

// Valid JSON without a usable record is a success with a null value, so callers must test GetValue
// as well as IsSuccess. The body with a "Name" but no "Id" gets there through Sorvel::FromJson,
// which answers null.
TEST_F(SorvelClientTest, SuccessAnswersWithoutARecord) {
  const char* bodies[] = {R"({"instances":[]})", R"({})",
                          R"({"instances":[{"properties":{"Name":"x"}}]})",
                          R"({"instances":"none"})", R"([1])"};
  for (const char* body : bodies) {
    server.Add(200, body);
    const Response<SorvelPtr> got = client->Get("s1", nullptr);
    EXPECT_TRUE(got.IsSuccess()) << body;
    EXPECT_FALSE(got.GetValue()) << body;
  }
  // Not JSON, and nesting deeper than the JSON reader takes.
  for (const std::string& body : {std::string("<html>"), std::string(5000, '[')}) {
    server.Add(200, body);
    const Response<SorvelPtr> broken = client->Get("s1", nullptr);
    EXPECT_FALSE(broken.IsSuccess());
    // The status stays 200 OK, because the request itself succeeded and reading the body is what
    // failed.
    EXPECT_EQ(broken.GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.");
    EXPECT_FALSE(broken.GetValue());
  }
}

TEST_F(SorvelClientTest, AnswersWithStringsThatAreNoTextOrWithTextAfterTheDocumentFail) {
  const auto record = [](const std::string& id) {
    // The first literal stops after the opening quotation mark of the Id and the second begins
    // with the closing one, so `id` is sent exactly as given, with its escapes and stray bytes.
    return R"({"instances":[{"properties":{"Id":")" + id + R"("}}]})";
  };
  const struct {
    const char* what;
    std::string body;
    const char* id;  // the record read; null when the answer fails
  } cases[] = {
      {"two-byte and four-byte characters", record("d\xC3\xA9\\u00e9\\ud83d\\ude00"),
       "d\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"escaped lone surrogate", record("a\\ud800"), nullptr},
      {"escaped lone low surrogate", record("a\\udc00"), nullptr},
      {"bytes that are no UTF-8", record("a\xC3("), nullptr},
      {"encoded surrogate", record("a\xED\xA0\x80"), nullptr},
      {"overlong form", record("a\xC0\xAF"), nullptr},
      {"escaped zero", record("a\\u0000b"), nullptr},
      {"raw zero in a string", record(std::string("a\0b", 3)), nullptr},
      {"member name that is no UTF-8",
       "{\"instances\":[{\"properties\":{\"Id\":\"a\",\"\xFF\":1}}]}", nullptr},
      {"escaped zero in a member name", R"({"instances":[{"properties":{"Id":"a","\u0000":1}}]})",
       nullptr},
      {"zero byte after the document", record("a") + std::string(1, '\0') + "garbage", nullptr},
      {"zero byte at the end", record("a") + std::string(1, '\0'), nullptr},
      {"text after the document", record("a") + " {}", nullptr},
  };
  for (const auto& c : cases) {
    server.Add(200, c.body);
    const Response<SorvelPtr> got = client->Get("s1", nullptr);
    if (c.id == nullptr) {
      // A fault anywhere spoils the whole document: with a bad member name beside it, or text
      // after the end, the readable Id "a" must still not be returned.
      EXPECT_FALSE(got.IsSuccess()) << c.what;
      EXPECT_EQ(got.GetError(), "HttpStatus: 200 OK, Error parsing JSON response body.") << c.what;
      EXPECT_FALSE(got.GetValue()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.IsSuccess()) << c.what << ": " << got.GetError();
    ASSERT_TRUE(got.GetValue()) << c.what;
    EXPECT_EQ(got.GetValue()->GetId(), c.id) << c.what;
  }

  // The same rule holds for the message of an error answer, and for a page.
  server.Add(404, "{\"errorMessage\":\"gone\xC3(\"}");
  // The 404 is kept, but the damaged message gives way to the parse error rather than being passed
  // on in part.
  EXPECT_EQ(client->Get("s1", nullptr).GetError(),
            "HttpStatus: 404 Not Found, Error parsing JSON response body.");
  server.Add(200, R"({"instances":[{"properties":{"Id":"a\u0000"}}]})");
  EXPECT_EQ(client->GetPage(nullptr, 10, 0, nullptr).GetError(),
            "HttpStatus: 200 OK, Error parsing JSON response body.");
}

// A server that sends its answer a byte every 0.9 s is never too slow for a stall to be seen;
// the time limit of each request ends the call with a clear failure all the same.
TEST_F(SorvelClientTest, ASlowServerIsGivenUpAtTheTimeLimit) {
  EXPECT_EQ(Http::HttpSettings::GetRequestTimeLimit(), 60u);
  Http::HttpSettings::SetRequestTimeLimit(2);
  script_server::Answer slow(200, kRecordAnswer);
  // The 65 bytes of the body at 900 ms each would take nearly a minute, far beyond the limit set
  // above.
  slow.paceMs = 900;
  server.Add(slow);
  const Response<SorvelPtr> got = client->Get("s1", nullptr);
  EXPECT_FALSE(got.IsSuccess());
  // The connection status takes the place of the HTTP status in the text when the transfer did not
  // complete.
  EXPECT_EQ(got.GetError(), "HttpStatus: Timed out, Error parsing JSON response body.");
  EXPECT_EQ(got.GetHttpResponse().GetConnectionStatus(), Http::ConnectionStatus::Timeout);
  EXPECT_FALSE(got.GetValue());
  // The next request, answered at once, is read.
  server.Add(200, kRecordAnswer);
  const Response<SorvelPtr> next = client->Get("s1", nullptr);
  EXPECT_TRUE(next.IsSuccess()) << next.GetError();
  // The limit is static, so a value of 2 left behind would also apply to requests made by later
  // tests.
  Http::HttpSettings::SetRequestTimeLimit(Http::HttpSettings::kDefaultRequestTimeLimit);
}

// The address space this process holds now, in bytes.
[[maybe_unused]] size_t AddressSpaceInUse() {
  // The first field of statm is the total program size in pages, hence the multiplication by the
  // page size. The test that calls this is left out of sanitizer builds, which is why the function
  // may be unused.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Under an address-space limit of 28 MiB more than the process holds, a record answer whose body
// cannot be held, and a page of 8 MiB whose body is held but whose records cannot be, each give a
// failure, not an exception, and the next call, which fits, is read.
TEST_F(SorvelClientTest, MemoryRunningOutIsAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit would leave";
#else
  // Filler between head and tail brings the body to exactly 40 MiB, which alone exceeds the 28 MiB
  // allowed.
  const std::string head = R"({"instances":[{"properties":{"Id":"s1","Name":")";
  const std::string tail = R"("}}]})";
  // Entries of 26 bytes are added until 8 MiB is reached, which makes more than 320,000 records.
  // Each ends in a comma, so a last one without it closes the list.
  std::string page = R"({"instances":[)";
  while (page.size() < (8u << 20)) page += R"({"properties":{"Id":"a"}},)";
  page += R"({"properties":{"Id":"a"}}]})";
  using Outcome = std::pair<bool, Utf8String>;  // success, error
  const struct {
    const char* what;
    std::string body;
    std::function<Outcome(const Client&)> call;
    const char* error;
  } cases[] = {
      {"a record of 40 MiB",
       head + std::string((40u << 20) - head.size() - tail.size(), 'n') + tail,
       [](const Client& client) {
         const Response<SorvelPtr> got = client.Get("s1", nullptr);
         // A record returned along with a failure counts as success here, so the test also catches
         // a failure that still carries a value.
         return Outcome(got.IsSuccess() || got.GetValue(), got.GetError());
       },
       "HttpStatus: Unknown transport error, Error parsing JSON response body."},
      {"a page of 8 MiB", page,
       [](const Client& client) {
         const auto got = client.GetPage(nullptr, 25, 0, nullptr);
         return Outcome(got.IsSuccess() || !got.GetValue().empty(), got.GetError());
       },
       "Out of memory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are queued before the fork, since adding them in the child would change only
    // the child's copy of `server`.
    server.Add(200, c.body);
    server.Add(200, kRecordAnswer);
    // The limit is set in a child process, so the test process and the tests after it keep their
    // full address space.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Fixed thresholds: every large block is a mapping of its own, given back when freed.
      ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
      ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
      // Measured in the child just before the limit is set, so that what it already holds does not
      // count against the 28 MiB. The hard limit is left unbounded.
      const rlimit limit{AddressSpaceInUse() + (28u << 20), RLIM_INFINITY};
      // The exit status carries the outcome to the parent: 100 when no limit could be set, 1 for
      // an unexpected success, 2 for another error text, 3 when the next call fails, 0 when
      // everything held. _exit skips the exit handlers that the child inherited from the test
      // program.
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
      const Outcome big = c.call(*client);
      // Runs with the limit still in force, so it shows that the failed call gave its memory back.
      const bool next = client->Get("s1", nullptr).IsSuccess();
      if (big.first) ::_exit(1);
      if (big.second != c.error) {
        std::fprintf(stderr, "error: %s\n", big.second.c_str());
        ::_exit(2);
      }
      ::_exit(next ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exception that escaped the client would abort the child, which shows here as death by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
#endif
}

TEST_F(SorvelClientTest, AnswersWithConflictingLengthsFail) {
  const std::string body = kRecordAnswer;
  // Ten more than the body, matching the ten '}' of the first case, so the bytes that arrive could
  // satisfy either length.
  const std::string longer = std::to_string(body.size() + 10);
  const std::string exact = std::to_string(body.size());
  // Lengths that agree are accepted, whether repeated in two fields or listed in one, and whatever
  // the case of the header name. Lengths that differ, or a value such as "12a" that merely begins
  // with digits, fail the answer.
  const struct {
    const char* what;
    script_server::Answer answer;
    bool success;
  } cases[] = {
      {"longer, then exact, with bytes after",
       {200, body, {{"Content-Length", longer}}, false, std::string(10, '}')},
       false},
      {"exact, then longer",
       {200, body, {{"Content-Length", exact}, {"content-length", longer}}, true},
       false},
      {"one field with two values",
       {200, body, {{"Content-Length", exact + ", " + longer}}, true},
       false},
      {"no number", {200, body, {{"Content-Length", "12a"}}, true}, false},
      {"the same length twice", {200, body, {{"CONTENT-LENGTH", exact}}}, true},
      {"the same length listed twice",
       {200, body, {{"Content-Length", exact + ", " + exact}}, true},
       true},
  };
  for (const auto& c : cases) {
    server.Add(c.answer);
    const Response<SorvelPtr> got = client->Get("s1", nullptr);
    EXPECT_EQ(got.IsSuccess(), c.success) << c.what << ": " << got.GetError();
    if (c.success) continue;
    // The answer is treated as a lost connection and its content is withheld, although the body is
    // well-formed JSON: with two lengths there is no telling where it ends.
    EXPECT_EQ(got.GetError(), "HttpStatus: Connection lost, Error parsing JSON response body.")
        << c.what;
    EXPECT_EQ(got.GetHttpResponse().GetConnectionStatus(), Http::ConnectionStatus::ConnectionLost)
        << c.what;
    EXPECT_FALSE(got.GetHttpResponse().GetContent()) << c.what;
  }
}

TEST_F(SorvelClientTest, ErrorAnswers) {
  // The expected texts follow ReadHttpErrorMessage: true is turned into "true", while 5 reads as
  // empty text and becomes "Unknown Error". For a 401 the body plays no part, so "expired" does
  // not appear.
  const struct {
    int status;
    std::string body;
    const char* error;
  } cases[] = {
      {404, R"({"errorMessage":"Not found"})", "HttpStatus: 404 Not Found, Not found"},
      {404, R"({})", "HttpStatus: 404 Not Found, Unknown Error"},
      {404, R"(["errorMessage"])", "HttpStatus: 404 Not Found, Unknown Error"},
      {404, R"({"errorMessage":""})", "HttpStatus: 404 Not Found, Unknown Error"},
      {404, R"({"errorMessage":true})", "HttpStatus: 404 Not Found, true"},
      {404, R"({"errorMessage":5})", "HttpStatus: 404 Not Found, Unknown Error"},
      {404, "Not Found", "HttpStatus: 404 Not Found, Error parsing JSON response body."},
      {500, "", "HttpStatus: 500 Internal Server Error, Error parsing JSON response body."},
      {500, std::string(5000, '['),
       "HttpStatus: 500 Internal Server Error, Error parsing JSON response body."},
      {401, R"({"errorMessage":"expired"})", "HttpStatus: 401 Unauthorized, Unauthorized"},
      {401, "not json", "HttpStatus: 401 Unauthorized, Unauthorized"},
  };
  for (const auto& c : cases) {
    server.Add(c.status, c.body);
    const Response<SorvelPtr> got = client->Get("s1", nullptr);
    EXPECT_FALSE(got.IsSuccess()) << c.body;
    EXPECT_EQ(got.GetError(), c.error) << c.body;
    EXPECT_FALSE(got.GetValue());
    // Status and body stay available from a failed Response, even when the body could not be
    // parsed.
    EXPECT_EQ(static_cast<int>(got.GetHttpResponse().GetHttpStatus()), c.status);
    EXPECT_EQ(got.GetHttpResponse().GetBody(), c.body);
  }
}

TEST_F(SorvelClientTest, TransportFailuresCarryTheTransportStatus) {
  // Without the authority file the client has no ground to accept the server's certificate.
  Http::HttpSettings::SetCertificateAuthorityFile(WString());
  const Response<void> deleted = client->Delete("s1");
  EXPECT_FALSE(deleted.IsSuccess());
  EXPECT_EQ(deleted.GetError(),
            "HttpStatus: Server certificate not accepted, Error parsing JSON response body.");
  EXPECT_EQ(deleted.GetHttpResponse().GetConnectionStatus(),
            Http::ConnectionStatus::CertificateError);
  // The connection ends in the TLS handshake, before any HTTP request is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SorvelClientTest, CreatePostsTheRecordAndReadsTheChangedInstance) {
  server.Add(201, kChangedAnswer);
  server.Add(201, kChangedAnswer);
  SorvelCreate record = ValidCreate();
  const Response<SorvelPtr> created = client->Create(record);
  ASSERT_TRUE(created.IsSuccess()) << created.GetError();
  ASSERT_TRUE(created.GetValue());
  EXPECT_EQ(created.GetValue()->GetId(), "s2");
  EXPECT_EQ(created.GetValue()->GetName(), "New");
  // The space checks that the repository is percent-encoded in the path; it must arrive as
  // "r%201".
  record.repository = "r 1";
  EXPECT_TRUE(client->Create(record).IsSuccess());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, Target("Server/K7RB/Sorvel/"));
  // ToJson does not write the repository, so the record's text after the change above still equals
  // the body of the first request.
  EXPECT_EQ(requests[0].body, record.ToJson());
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(record.ToJson().size()));
  ExpectServiceHeaders(requests[0], 1);
  EXPECT_EQ(requests[1].target, Target("r%201/K7RB/Sorvel/"));
}

// Create takes 201 as its success, so a 200 fails even with a readable record in it. The text is
// "Unknown Error" because the body is valid JSON without an "errorMessage".
TEST_F(SorvelClientTest, CreateAnsweredWithTheWrongStatusFails) {
  server.Add(200, kChangedAnswer);
  const Response<SorvelPtr> created = client->Create(ValidCreate());
  EXPECT_FALSE(created.IsSuccess());
  EXPECT_EQ(created.GetError(), "HttpStatus: 200 OK, Unknown Error");
  EXPECT_FALSE(created.GetValue());
}

TEST_F(SorvelClientTest, InvalidRecordsAreRefusedBeforeAnyRequest) {
  const char* kClassificationError =
      "Invalid Classification. Valid values are [Undefined, Imagery, Model, Pinned, Terrain].";
  SorvelCreate lowerCase = ValidCreate();
  lowerCase.classification = "imagery";
  SorvelCreate unsent = ValidCreate();
  // The first argument is the start and is left invalid, so an end is given without a start.
  unsent.acquisition = std::make_unique<AcquisitionInfo>(
      DateTime(), DateTime::FromString("2020-01-01T00:00:00Z"), "");
  SorvelCreate inverted = ValidCreate();
  // The lower left corner (3, 4) lies beyond the upper right (1, 2), which GeoExtent::IsValid
  // rejects.
  inverted.footprint = std::make_unique<GeoExtent>(3, 4, 1, 2);
  const std::pair<const SorvelCreate*, const char*> creates[] = {
      {&lowerCase, kClassificationError},
      {&unsent, "Acquisition: must provide StartDateTime if EndDateTime is given."},
      {&inverted, "Invalid Extent. Please check input."},
  };
  for (const auto& [record, error] : creates) {
    const Response<SorvelPtr> created = client->Create(*record);
    EXPECT_FALSE(created.IsSuccess());
    EXPECT_EQ(created.GetError(), error);
    // Both statuses are None, which tells a refusal by the client from any answer of the server or
    // the transport.
    EXPECT_EQ(created.GetHttpResponse().GetConnectionStatus(), Http::ConnectionStatus::None);
    EXPECT_EQ(created.GetHttpResponse().GetHttpStatus(), Http::HttpStatus::None);
  }
  SorvelPatch patch;
  patch.classification.SetValue("Other");
  EXPECT_EQ(client->Patch("s1", nullptr, patch).GetError(), kClassificationError);
  // Set back to null so that the classification is no longer checked and the extent decides the
  // result.
  patch.classification.SetNull();
  patch.footprint = std::make_unique<GeoExtent>(3, 4, 1, 2);
  EXPECT_EQ(client->Patch("s1", nullptr, patch).GetError(), "Invalid Extent. Please check input.");
  EXPECT_TRUE(server.Requests().empty());
  // The checks come before the token as well: a refused record does not even ask the provider for
  // one.
  EXPECT_EQ(tokens->calls.load(), 0);
}

TEST_F(SorvelClientTest, PatchPostsTheNonNullFields) {
  // Patch succeeds on 200 and fails on 201, the reverse of Create.
  server.Add(200, kChangedAnswer);
  server.Add(201, kChangedAnswer);
  SorvelPatch patch;  // Classification null: not checked, not sent
  patch.name.SetValue("Renamed");
  const Response<SorvelPtr> patched = client->Patch("s2", "r1", patch);
  ASSERT_TRUE(patched.IsSuccess()) << patched.GetError();
  EXPECT_EQ(patched.GetValue()->GetId(), "s2");
  EXPECT_FALSE(client->Patch("s2", nullptr, patch).IsSuccess());  // 201 is not the patch's status

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, Target("r1/K7RB/Sorvel/s2"));
  // A single property is sent because the other fields are null. The members stand in byte order,
  // with "instanceId" before "properties", as WriteCompactJson writes them.
  EXPECT_EQ(
      requests[0].body,
      R"({"instance":{"className":"Sorvel","instanceId":"s2","properties":{"Name":"Renamed"},"schemaName":"K7RB"}})");
  ExpectServiceHeaders(requests[0], 1);
  EXPECT_EQ(requests[1].target, Target("Server/K7RB/Sorvel/s2"));
}

TEST_F(SorvelClientTest, DeleteAssociateAndDissociate) {
  // One answer per call below, in order: Delete succeeds on 200 and fails on 204, Associate
  // succeeds on 201, and Dissociate succeeds on 200 and fails on 201.
  server.Add(200);
  server.Add(204);
  server.Add(201);
  server.Add(200);
  server.Add(201);
  EXPECT_TRUE(client->Delete("s1").IsSuccess());
  // The 204 brings no body, so the message is the parse error.
  EXPECT_EQ(client->Delete("s1").GetError(),
            "HttpStatus: 204 No Content, Error parsing JSON response body.");
  // The quotation mark and the backslash check that ids are escaped in the JSON body, where they
  // must arrive as s\"1 and p\\1.
  const Response<void> linked = client->Associate("s\"1", "p\\1");
  EXPECT_TRUE(linked.IsSuccess()) << linked.GetError();
  EXPECT_TRUE(client->Dissociate("a", "b").IsSuccess());
  EXPECT_FALSE(client->Dissociate("a", "b").IsSuccess());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, Target("Server/K7RB/Sorvel/s1"));
  EXPECT_EQ(requests[0].body, "");
  ExpectServiceHeaders(requests[0], 1);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, Target("Server/K7RB/SorvelRelationship/"));
  // The text is compared byte for byte, so member order counts: "schemaName" comes before
  // "properties" here, unlike in the sorted output of WriteCompactJson.
  EXPECT_EQ(
      requests[2].body,
      R"({"instance":{"className":"SorvelRelationship","schemaName":"K7RB","properties":{"RelatedId":"p\\1",)"
      R"("RelationType":"QUELTIX-Project","SorvelId":"s\"1"}}})");
  ExpectServiceHeaders(requests[2], 3);
  EXPECT_EQ(requests[3].method, "DELETE");
  // A relationship is addressed by both ids joined with "~2F", the one given first in front.
  EXPECT_EQ(requests[3].target, Target("Server/K7RB/SorvelRelationship/a~2Fb"));
  EXPECT_EQ(requests[3].body, "");
}

TEST_F(SorvelClientTest, IdsArePercentEncodedIntoThePath) {
  // "." and ".." are encoded although dots are otherwise kept, because URL handling would resolve
  // them as path segments and change the target; "..." has no such meaning and stays. The last id
  // is a single character of two UTF-8 bytes, each encoded by itself.
  const std::pair<const char*, const char*> ids[] = {
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"Az09-._~", "Az09-._~"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"sp ace+%", "sp%20ace%2B%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (size_t i = 0; i < std::size(ids); ++i) server.Add(200, kRecordAnswer);
  // The results are ignored, since the paths that the server recorded are what is tested.
  for (const auto& [id, encoded] : ids) client->Get(id, nullptr);
  server.Add(200);
  client->Dissociate("x/y", "p?q");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(ids) + 1);
  for (size_t i = 0; i < std::size(ids); ++i)
    EXPECT_EQ(requests[i].target, Target(std::string("Server/K7RB/Sorvel/") + ids[i].second))
        << ids[i].first;
  // A slash inside an id becomes "%2F" while the joint between the ids is "~2F", so the two cannot
  // be confused in this path.
  EXPECT_EQ(requests.back().target, Target("Server/K7RB/SorvelRelationship/x%2Fy~2Fp%3Fq"));
}

}  // namespace
