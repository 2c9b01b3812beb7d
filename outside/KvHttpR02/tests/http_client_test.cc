/*
 * Runs the HTTP client end to end against a scripted HTTPS server on this machine. A test queues
 * answers, sends requests through the client, then compares the response with what was queued and
 * the server's record with what was sent. The fixture gives each test its own server and client,
 * but the certificate authority file, the body size limit and the proxy variables belong to the
 * whole process. A test that changes the limit or the proxy therefore puts it back, and the setup
 * sets the authority file anew each time. The last two tests need no running server.
 */
#include <kovrane/KvHttpR02/http_client.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <kovrane/platform/environment.h>
#include "script_server.h"

namespace {

using script_server::ScriptServer;

// Performs the request and blocks until it is done, so calls on one thread run strictly one after
// another and use up queued answers in a known order. The result is read only after the wait.
Http::Response Send(Http::Request request) {
  Http::HttpResponseTaskPtr task = request.Perform();
  task->Wait();
  return task->GetResult();
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_GT(server.Port(), 0);
    // Set for each test because every server has its own CaFile() and the setting is static, so a
    // value from an earlier test would otherwise remain.
    Http::HttpSettings::SetCertificateAuthorityFile(WString(server.CaFile()));
  }
  std::string Url(const std::string& path, const std::string& host = "sorvel.localhost") const {
    return "https://" + server.HostPort(host) + path;
  }
  ScriptServer server;
  Http::HttpClient client;
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBodyAsGiven) {
  server.Add(201, "created", {{"X-Answer", "yes"}});
  server.Add(200);
  // The escaped slash %2F must reach the server undecoded; the target check below compares the
  // text exactly.
  Http::Request post = client.CreateRequest(Url("/a/b?x=1&y=%2F"), "POST");
  post.GetHeaders().SetValue("Content-Type", "application/json");
  post.GetHeaders().SetValue("authorization", "first");
  post.GetHeaders().SetValue("Authorization", "Bearer t");  // replaces, ignoring case
  post.SetRequestBody(Http::HttpStringBody::Create("{\"k\":\"v\"}"));
  const Http::Response created = Send(post);
  EXPECT_EQ(created.GetConnectionStatus(), Http::ConnectionStatus::OK);
  EXPECT_EQ(created.GetHttpStatus(), Http::HttpStatus::Created);
  EXPECT_EQ(created.GetBody(), "created");
  ASSERT_TRUE(created.GetContent());
  EXPECT_EQ(created.GetContent()->GetHeaders().GetValue("x-answer"), "yes");
  EXPECT_TRUE(created.IsSuccess());

  EXPECT_EQ(Send(client.CreateRequest(Url("/c"), "DELETE")).GetHttpStatus(), Http::HttpStatus::OK);

  const auto requests = server.Requests();
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a/b?x=1&y=%2F");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].body, "{\"k\":\"v\"}");
  EXPECT_EQ(requests[0].Header("Host"), server.HostPort());
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t");
  // The body {"k":"v"} is 9 bytes long, and the test sets no length itself, so this one comes from
  // the client.
  EXPECT_EQ(requests[0].Header("Content-Length"), "9");
  // libcurl can add "Expect: 100-continue" to uploads by itself; neither that nor a User-Agent may
  // appear when the caller did not set it.
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpClientTest, HeaderProviderFieldsComeFirst) {
  struct Provider : Http::IHttpHeaderProvider {
    void FillHttpRequestHeaders(Http::HttpHeaders& headers) const override {
      headers.SetValue("X-Common", "1");
    }
  };
  // A client of its own, since the fixture's client is built without a provider. The request adds
  // X-Own on top of the provider's X-Common, and both must arrive.
  Http::HttpClient withProvider(std::make_shared<Provider>());
  server.Add(204);
  Http::Request request = withProvider.CreateRequest(Url("/p"), "GET");
  request.GetHeaders().SetValue("X-Own", "2");
  const Http::Response answer = Send(request);
  EXPECT_EQ(answer.GetHttpStatus(), Http::HttpStatus::NoContent);
  EXPECT_EQ(answer.GetBody(), "");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Common"), "1");
  EXPECT_EQ(requests[0].Header("X-Own"), "2");
}

// A 404 is a completed exchange: the transport outcome is OK and the body can be read. Only
// IsSuccess turns false, so callers must not take an OK connection status for success.
TEST_F(HttpClientTest, ErrorStatusesArriveAsAnswers) {
  server.Add(404, "{\"errorMessage\":\"gone\"}");
  const Http::Response answer = Send(client.CreateRequest(Url("/missing"), "GET"));
  EXPECT_EQ(answer.GetConnectionStatus(), Http::ConnectionStatus::OK);
  EXPECT_EQ(answer.GetHttpStatus(), Http::HttpStatus::NotFound);
  EXPECT_EQ(answer.GetBody(), "{\"errorMessage\":\"gone\"}");
  EXPECT_FALSE(answer.IsSuccess());
}

TEST_F(HttpClientTest, AnswerBodiesPastTheLimitAreNotTakenIn) {
  const uint64_t defaultLimit = Http::HttpSettings::GetMaxResponseBodySize();
  // 256 << 20 is 268,435,456 bytes, or 256 MiB.
  EXPECT_EQ(defaultLimit, uint64_t{256} << 20);
  // The limit is inclusive: the 8-byte body passes and the 9-byte one fails.
  Http::HttpSettings::SetMaxResponseBodySize(8);
  server.Add(200, "12345678");
  server.Add(200, "123456789");
  const Http::Response fits = Send(client.CreateRequest(Url("/fits"), "GET"));
  EXPECT_EQ(fits.GetConnectionStatus(), Http::ConnectionStatus::OK);
  EXPECT_EQ(fits.GetBody(), "12345678");
  const Http::Response tooLarge = Send(client.CreateRequest(Url("/large"), "GET"));
  // An oversized answer is reported as a transport failure without status or content, although the
  // server said 200, so a caller never sees a cut-off body.
  EXPECT_EQ(tooLarge.GetConnectionStatus(), Http::ConnectionStatus::UnknownError);
  EXPECT_EQ(tooLarge.GetHttpStatus(), Http::HttpStatus::None);
  EXPECT_FALSE(tooLarge.GetContent());
  // The limit is static, so leaving it at 8 would fail later tests that have longer bodies.
  Http::HttpSettings::SetMaxResponseBodySize(defaultLimit);
}

TEST_F(HttpClientTest, ConflictingContentLengthsFailTheRequest) {
  // This body is 7 bytes, so exact is "7" and longer is "17". Rows with ten extra bytes really
  // deliver 7 + 10 = 17, so a client that believed the longer length would see a complete answer
  // and not fail by itself.
  const std::string body = "{\"a\":1}";
  const std::string exact = std::to_string(body.size());
  const std::string longer = std::to_string(body.size() + 10);
  using script_server::Answer;
  const struct {
    const char* what;
    Answer answer;
    bool ok;
  } cases[] = {
      {"longer, then exact, with bytes after",
       {200, body, {{"Content-Length", longer}}, false, std::string(10, 'x')},
       false},
      {"exact, then longer in another case",
       {200, body, {{"Content-Length", exact}, {"CONTENT-LENGTH", longer}}, true},
       false},
      {"two values in one field",
       {200, body, {{"Content-Length", exact + "," + longer}}, true},
       false},
      {"a length that is no number", {200, body, {{"Content-Length", "+" + exact}}, true}, false},
      {"an error answer",
       {404, body, {{"Content-Length", longer}}, false, std::string(10, 'x')},
       false},
      {"one length twice", {200, body, {{"content-length", exact}}}, true},
      {"one length listed twice",
       {200, body, {{"Content-Length", " " + exact + " , " + exact}}, true},
       true},
  };
  // Every method meets the same rule, and a failed request leaves the next one unharmed.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const auto& c : cases) {
      // Queued just before its request, so each answer meets the case it belongs to.
      server.Add(c.answer);
      const Http::Response answer = Send(client.CreateRequest(Url("/len"), method));
      if (c.ok) {
        EXPECT_EQ(answer.GetConnectionStatus(), Http::ConnectionStatus::OK)
            << method << " " << c.what;
        EXPECT_EQ(answer.GetBody(), body) << method << " " << c.what;
      } else {
        // Contradicting lengths count as ConnectionLost, unlike an oversized body, which is
        // UnknownError. The status is withheld too, even in the row that answers 404.
        EXPECT_EQ(answer.GetConnectionStatus(), Http::ConnectionStatus::ConnectionLost)
            << method << " " << c.what;
        EXPECT_EQ(answer.GetHttpStatus(), Http::HttpStatus::None) << method << " " << c.what;
        EXPECT_FALSE(answer.GetContent()) << method << " " << c.what;
      }
    }
  }
  // Three methods times seven cases make 21 requests. An exact count also shows that a refused
  // answer does not cause the request to be sent again.
  EXPECT_EQ(server.Requests().size(), 3 * std::size(cases));

  // The length of an interim answer is not the final answer's.
  server.Add(script_server::Answer{
      200, body, {}, false, "", "HTTP/1.1 100 Continue\r\nContent-Length: 999\r\n\r\n"});
  // The interim 100 carries length 999 and the final answer 7. They would clash if the client did
  // not start counting afresh for the final answer.
  const Http::Response afterInterim = Send(client.CreateRequest(Url("/len"), "GET"));
  EXPECT_EQ(afterInterim.GetConnectionStatus(), Http::ConnectionStatus::OK);
  EXPECT_EQ(afterInterim.GetBody(), body);
}

// Several threads share the fixture's one client. Each answer claims 20 bytes and delivers the 10
// of the body plus 10 more, so the clash of lengths has to be noticed and not a short read.
TEST_F(HttpClientTest, ConflictingContentLengthsOnManyThreads) {
  const std::string body = "0123456789";
  constexpr int kThreads = 4;
  constexpr int kEach = 4;
  // All 16 answers are queued before any thread starts, and they are identical, so it does not
  // matter which thread receives which.
  for (int i = 0; i < kThreads * kEach; ++i)
    server.Add(
        script_server::Answer{200, body, {{"Content-Length", "20"}}, false, std::string(10, 'x')});
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (Send(client.CreateRequest(Url("/t"), "GET")).GetConnectionStatus() ==
            Http::ConnectionStatus::ConnectionLost)
          ++lost;
    });
  // Joining makes the count final before it is read; destroying a std::thread that is still
  // joinable would end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), kThreads * kEach);
  // After 16 failed requests the same client must still complete an ordinary one.
  server.Add(200, body);
  EXPECT_EQ(Send(client.CreateRequest(Url("/t"), "GET")).GetBody(), body);
}

TEST_F(HttpClientTest, ServerCertificateIsVerified) {
  // Without the test authority the certificate is not trusted.
  Http::HttpSettings::SetCertificateAuthorityFile(WString());
  Http::Response untrusted = Send(client.CreateRequest(Url("/x"), "GET"));
  EXPECT_EQ(untrusted.GetConnectionStatus(), Http::ConnectionStatus::CertificateError);
  EXPECT_EQ(untrusted.GetHttpStatus(), Http::HttpStatus::None);
  EXPECT_FALSE(untrusted.GetContent());

  // A name the certificate does not carry (it still resolves to loopback).
  Http::HttpSettings::SetCertificateAuthorityFile(WString(server.CaFile()));
  Http::Response wrongName = Send(client.CreateRequest(Url("/x", "other.localhost"), "GET"));
  EXPECT_EQ(wrongName.GetConnectionStatus(), Http::ConnectionStatus::CertificateError);
  // Neither attempt reached the server as a request: the certificate is refused during the
  // handshake, before the request line or any header is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentSafelyAreNotSent) {
  struct Case {
    const char* what;
    std::string url;
    const char* method;
    const char* header;
  };
  // Unchecked, the line break would start a second header line and the space in the method would
  // change the request target. The long URL has over 9 << 20 = 9,437,184 characters, past
  // libcurl's limit of 8,000,000.
  const Case cases[] = {
      {"line break in a value", Url("/x"), "GET", "a\r\nX-Injected: 1"},
      {"method with a space", Url("/x"), "GET /y", ""},
      {"scheme other than http", "file:///etc/hostname", "GET", ""},
      {"URL longer than libcurl takes", Url("/" + std::string(9 << 20, 'u')), "GET", ""},
  };
  for (const Case& c : cases) {
    Http::Request request = client.CreateRequest(c.url, c.method);
    // An empty header text in the table means that the row sets no X-Value field.
    if (*c.header != 0) request.GetHeaders().SetValue("X-Value", c.header);
    const Http::Response answer = Send(request);
    // Only a failure is required, not a particular kind, because the rows may be refused at
    // different stages.
    EXPECT_NE(answer.GetConnectionStatus(), Http::ConnectionStatus::OK) << c.what;
    EXPECT_EQ(answer.GetHttpStatus(), Http::HttpStatus::None) << c.what;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClientTest, TheProxyComesFromTheEnvironment) {
  int deadPort = 0;
  {
    // Lives only for this block: it obtains a port that was free and gives it up again, which
    // leaves a port where nothing should be listening.
    ScriptServer gone;
    deadPort = gone.Port();
  }
  // The fixture's client already exists at this point, so the test also requires that the variable
  // is noticed after the client was built.
  platform::SetEnv("https_proxy", "http://127.0.0.1:" + std::to_string(deadPort));
  const Http::Response proxied = Send(client.CreateRequest(Url("/p"), "GET"));
  EXPECT_EQ(proxied.GetConnectionStatus(), Http::ConnectionStatus::CouldNotConnect);
  // With the proxy unreachable, the client must not fall back to a direct connection.
  EXPECT_TRUE(server.Requests().empty());

  // https_proxy still names the dead port, so the direct answer below can only arrive if no_proxy
  // exempts this host.
  platform::SetEnv("no_proxy", "sorvel.localhost");
  server.Add(200, "direct");
  const Http::Response direct = Send(client.CreateRequest(Url("/p"), "GET"));
  EXPECT_EQ(direct.GetBody(), "direct");
  // The environment is shared by the whole process; left set, these variables would affect later
  // tests.
  platform::UnsetEnv("https_proxy");
  platform::UnsetEnv("no_proxy");
}

// Uses no fixture and so no certificate setup: the connection is refused before TLS begins. The
// task is handled directly instead of through Send, to check that it reports completion after the
// wait.
TEST(HttpClientNoServerTest, RefusedConnectionIsCouldNotConnect) {
  int port = 0;
  {
    ScriptServer gone;
    port = gone.Port();
  }
  Http::HttpClient client;
  Http::Request request =
      client.CreateRequest("https://sorvel.localhost:" + std::to_string(port) + "/x", "GET");
  Http::HttpResponseTaskPtr task = request.Perform();
  task->Wait();
  EXPECT_TRUE(task->IsCompleted());
  EXPECT_EQ(task->GetResult().GetConnectionStatus(), Http::ConnectionStatus::CouldNotConnect);
}

TEST(HttpStatusTest, ClassesAndDescriptions) {
  using Http::HttpStatus;
  using Http::HttpStatusType;
  // Covers both sides of the accepted range: 99 / 100 would be 0 and 600 / 100 would be 6, and
  // neither is a class. 299 shows that the class comes from the hundreds digit alone.
  const std::pair<uint32_t, HttpStatusType> classes[] = {
      {0, HttpStatusType::Unknown},         {99, HttpStatusType::Unknown},
      {100, HttpStatusType::Informational}, {200, HttpStatusType::Success},
      {299, HttpStatusType::Success},       {304, HttpStatusType::Redirection},
      {404, HttpStatusType::ClientError},   {503, HttpStatusType::ServerError},
      {600, HttpStatusType::Unknown},
  };
  for (const auto& [code, type] : classes)
    EXPECT_EQ(Http::HttpStatusHelper::GetType(static_cast<HttpStatus>(code)), type) << code;

  EXPECT_EQ(Http::Response::ToStatusString(Http::ConnectionStatus::OK, HttpStatus::NotFound),
            "404 Not Found");
  EXPECT_EQ(
      Http::Response::ToStatusString(Http::ConnectionStatus::OK, static_cast<HttpStatus>(299)),
      "299");
  EXPECT_EQ(
      Http::Response::ToStatusString(Http::ConnectionStatus::CouldNotConnect, HttpStatus::None),
      "Could not connect");
  // A default-constructed response has no content, so GetBody takes its null branch and gives
  // empty text.
  const Http::Response none;
  EXPECT_EQ(none.GetConnectionStatus(), Http::ConnectionStatus::None);
  EXPECT_EQ(none.GetBody(), "");
}

}  // namespace
