// A Sorvel client talking to the HTTPS script server, with a token provider that counts its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <kovrane/SorvelClient/client.h>
#include "script_server.h"

namespace sorvel_test {

class CountingTokenProvider : public SorvelClient::ITokenProvider {
 public:
  Utf8String GetToken() override { return Utf8PrintfString("Bearer token-%d", ++calls); }
  std::atomic<int> calls{0};
};

class SorvelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server.Port(), 0);
    Http::HttpSettings::SetCertificateAuthorityFile(WString(server.CaFile()));
    ASSERT_TRUE(SorvelClient::ServiceSettings::SetHost(server.HostPort().c_str()));
    tokens = RefCountedPtr<CountingTokenProvider>(new CountingTokenProvider());
    client = SorvelClient::Client::CreateClient(tokens, "KovraneTest/1.0", 0);
    ASSERT_TRUE(client);
  }

  // The request target of a path below the service's repositories.
  static std::string Target(const std::string& rest) {
    return "/v2.4/Repositories/K7RBXqPlugin--" + rest;
  }

  // The headers every request to the service carries, the n-th token among them.
  static void ExpectServiceHeaders(const script_server::RecordedRequest& request, int token) {
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("User-Agent"), "KovraneTest/1.0");
    EXPECT_EQ(request.Header("Authorization"), "Bearer token-" + std::to_string(token));
  }

  script_server::ScriptServer server;
  RefCountedPtr<CountingTokenProvider> tokens;
  RefCountedPtr<SorvelClient::Client> client;
};

}  // namespace sorvel_test
