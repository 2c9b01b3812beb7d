// The busy handler against a lock held by another process.
#include <memory>
#include <string>

#include <kovrane/platform/env.h>
#include "registry_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

// Reads from the stream until `expected` has arrived (or the stream ends).
std::string ReadUntil(platform::Stream* stream, const std::string& expected) {
  // The text is gathered over all reads, because a pipe may deliver the expected words in pieces.
  // It may come back without them when the stream ends or fails, so the caller has to check.
  std::string text;
  char buffer[256];
  size_t read = 0;
  while (text.find(expected) == std::string::npos &&
         stream->Read(buffer, sizeof(buffer), &read).ok() && read > 0)
    text.append(buffer, read);
  return text;
}

}  // namespace

// A second process holds the write lock while the registry assigns a file, and the assignment must
// succeed by waiting.
TEST_F(RegistryTest, WaitsForAWriteLockOfAnotherProcess) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  auto registry = std::make_unique<RunDb>(path);
  ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
  ASSERT_EQ(
      KV_SQLITE_OK,
      registry->Connection().ExecuteSql(
          "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) VALUES('ABC','C:\\abc.dll')"));
  // Saved before the holder starts, since an open write transaction here would keep it from
  // getting its lock.
  ASSERT_EQ(KV_SQLITE_OK, registry->Connection().SaveChanges());

  // The holder takes the host path of the database (test folders are ASCII).
  const std::string hostDb = Host("Plant.fwk-registry.db").string();
  platform::ProcessOptions options;
  options.arguments = {platform::FromHostPath(SQLITE_LOCK_HOLDER),
                       std::u16string(hostDb.begin(), hostDb.end()), u"immediate"};
  options.pipeStdin = true;
  options.pipeStdout = true;
  std::unique_ptr<platform::Process> holder;
  const platform::Status started = platform::Env::Default()->StartProcess(options, &holder);
  ASSERT_TRUE(started.ok()) << started.ToString();
  // The write below must not start until the holder reports its lock, or it could go through
  // without waiting at all.
  ASSERT_NE(std::string::npos, ReadUntil(holder->StdoutPipe(), "locked\n").find("locked"));

  // The third wait lets the holder commit; the registry's write then goes through.
  OnRegistrySleep([&](const KvDuration&) {
    m_sleeps.push_back(0);
    // "go" tells the holder to finish, and waiting for its exit makes sure the lock is gone before
    // the registry tries again. That is why exactly three waits are expected, traced as t=0, 1 and
    // 2.
    if (m_sleeps.size() == 3) {
      ASSERT_TRUE(holder->StdinPipe()->Write("go\n", 3).ok());
      EXPECT_EQ(platform::WaitResult::kExited, holder->Wait(20000));
    }
  });
  m_log.clear();
  EXPECT_EQ(KovraneStatus::SUCCESS,
            registry->AssignFileToBridge(Folder("doc.plx"), u"ABC", nullptr));
  EXPECT_EQ(3u, m_sleeps.size());
  for (int count = 0; count < 3; ++count)
    EXPECT_TRUE(Logged(Severity::TRACE,
                       "Waiting for SQLITE_BUSY to yield. (t=" + std::to_string(count) + " s)"));
  EXPECT_EQ(std::optional<int32_t>(0), holder->ExitCode());
  // Closes the registry's connection before the file is queried. The expected "1|1" is the
  // holder's own row and the one assignment, so neither write was lost.
  registry = nullptr;
  EXPECT_EQ((std::vector<std::string>{"1|1"}),
            Query(Host("Plant.fwk-registry.db"),
                  "SELECT (SELECT count(*) FROM Recommendations WHERE Bridge='held'), (SELECT "
                  "count(*) FROM fwk_BridgeAssignments)"));
}
