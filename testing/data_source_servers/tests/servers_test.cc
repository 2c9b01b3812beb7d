// The server fixtures' own rules: an emulator that was never installed is reported at once with
// what to run, and a server that found its port taken is tried again on fresh ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "servers.h"

namespace {

using data_source_servers::AzuriteServer;
using data_source_servers::StartOnFreePorts;
using data_source_servers::TempFolder;
using ::testing::HasSubstr;

TEST(AzuriteServerTest, AMissingEmulatorIsReportedAtOnceNamingTheSetUp) {
  TempFolder empty("kv_no_node_");
  AzuriteServer server(empty.path());
  EXPECT_FALSE(server.ok());
  EXPECT_THAT(server.problem(), HasSubstr("not installed"));
  EXPECT_THAT(server.problem(), HasSubstr("scripts/setup"));
  EXPECT_THAT(server.problem(), HasSubstr(empty.path().string()));
}

TEST(FreePortsTest, DistinctLoopbackPorts) {
  TempFolder scratch("kv_ports_");
  const std::vector<int> ports = data_source_servers::FreePorts(scratch.path(), 3);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);
  for (int port : ports) EXPECT_GT(port, 0);
}

TEST(StartOnFreePortsTest, RetriesOnFreshPortsOnlyWhileAPortWasTaken) {
  struct Case {
    int failuresBeforeSuccess;  // starts that fail before one succeeds
    bool taken;                 // what the failed starts report
    bool started;
    int starts;
  };
  const Case cases[] = {
      {0, true, true, 1},
      {2, true, true, 3},
      {2, false, false, 1},  // another failure: no retry
      {10, true, false, 5},  // bounded
  };
  for (const Case& c : cases) {
    int picks = 0;
    int starts = 0;
    const bool started = StartOnFreePorts(
        [&] { return std::vector<int>{1000 + picks++}; },
        [&](const std::vector<int>& ports) {
          EXPECT_EQ(ports, std::vector<int>{1000 + starts});  // fresh ports for every start
          return starts++ == c.failuresBeforeSuccess;
        },
        [&] { return c.taken; });
    EXPECT_EQ(started, c.started) << c.failuresBeforeSuccess;
    EXPECT_EQ(starts, c.starts) << c.failuresBeforeSuccess;
  }
}

}  // namespace
