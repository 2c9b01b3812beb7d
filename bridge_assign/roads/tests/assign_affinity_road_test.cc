// TesmoBridgeAssign.exe on the affinity-database road: connectors installed through the registry
// file, each a copy of the connector that fills the affinity database from inside its host.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "affinity_db/affinity_json.h"
#include "affinity_db/source_subset.h"
#include "platform/env.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/unicode.h"

#ifdef KOVRANE_ASSIGN_PROGRAM
namespace fs = std::filesystem;

namespace {

class AssignAffinityRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("assign_roads_" + std::to_string(std::random_device{}()));
    fs::create_directories(m_root / "stage");
    fs::create_directories(m_root / "registry");
    fs::create_directories(m_root / "connectors");
    // The connector stays beside the libraries it needs (and the host): Alpha names it as its
    // library, Beta as its affinity library.
    const std::string library =
        platform::Utf16ToUtf8(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR));
    Write("connectors/Beta.dll", "");
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
    reg += "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\Alpha]\r\n";
    reg += "\"BridgeLibraryPath\"=\"" + Escaped(library) + "\"\r\n\r\n";
    reg += "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\Beta]\r\n";
    reg += "\"BridgeLibraryPath\"=\"" + Escaped(Win("connectors/Beta.dll")) + "\"\r\n";
    reg += "\"AffinityLibraryPath\"=\"" + Escaped(library) + "\"\r\n\r\n";
    Write("registry.reg", reg);
    fs::permissions(m_root / "registry.reg", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", (m_root / "registry.reg").string()));

    // master -> refs/child (a reference back to the master); the child refers to a sheet.
    Write("stage/master.dgn",
          "model root 0 0 0 Master root\naffinity Alpha 4\naffinity Beta 2\n"
          "attach root refs/child.dgn m1 the child\n");
    Write("stage/refs/child.dgn",
          "model m1 10 0 0\naffinity Beta 5\nattach m1 ../master.dgn root back\nrefers ../sheet.dgn\n");
    // Asked for its affinity, the sheet answers Beta 3.
    Write("stage/sheet.dgn", "sheet\naffinity Alpha 1\nanswer Beta 3\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  std::string Win(const std::string& relative) const {
    return platform::Utf16ToUtf8(platform::FromHostPath((m_root / relative).lexically_normal().string()));
  }
  void Write(const std::string& relative, const std::string& bytes) {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative, std::ios::binary) << bytes;
  }
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  // Runs the program; its exit code, standard output in *out.
  int Run(const std::vector<std::string>& arguments, std::string* out) {
    platform::ProcessOptions options;
    options.arguments.push_back(platform::FromHostPath(KOVRANE_ASSIGN_PROGRAM));
    for (const std::string& argument : arguments) options.arguments.push_back(platform::Utf8ToUtf16(argument));
    options.pipeStdout = options.pipeStderr = true;
    std::unique_ptr<platform::Process> process;
    const platform::Status status = platform::Env::Default()->StartProcess(options, &process);
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) return -1000;
    char buffer[4096];
    size_t got = 0;
    while (process->StdoutPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) out->append(buffer, got);
    while (process->StderrPipe()->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
    }
    EXPECT_EQ(platform::WaitResult::kExited, process->Wait(-1));
    return process->ExitCode().value_or(-1000);
  }

  std::vector<std::string> Query(const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2((m_root / "registry" / "Plant.fwk-registry.db").c_str(), &db,
                                         SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  fs::path m_root;
};

}  // namespace

TEST_F(AssignAffinityRoadTest, AssignmentsThenSubtrees) {
  const std::string master = Win("stage/master.dgn");
  const std::string child = Win("stage/refs/child.dgn");
  const std::string sheet = Win("stage/sheet.dgn");
  const std::vector<std::string> common{"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-f", master};

  // A database name the host would not take for an affinity database is refused.
  std::string out;
  std::vector<std::string> arguments = common;
  arguments.insert(arguments.end(), {"-a", "project.sqlite"});
  EXPECT_EQ(0, Run(arguments, &out));
  EXPECT_NE(std::string::npos, out.find("The --affinity-db-name project.sqlite must have the extension db.")) << out;
  EXPECT_FALSE(fs::exists(m_root / "registry" / "project.sqlite"));
  EXPECT_TRUE(Query("SELECT * FROM fwk_BridgeAssignments").empty());

  // A bare name lies in the registry folder.
  arguments = common;
  arguments.insert(arguments.end(), {"-a", "project.db"});
  out.clear();
  ASSERT_EQ(0, Run(arguments, &out)) << out;
  EXPECT_TRUE(fs::exists(m_root / "registry" / "project.db"));
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4", child + "|Beta|5", sheet + "|Alpha|1"}),
            Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                  "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.ROWID"));
  EXPECT_EQ((std::vector<std::string>{master + "|" + child + "|0", child + "|" + master + "|1"}),
            Query("SELECT * FROM FileReferenceAttachments ORDER BY isCycleToMasterfile"));
  EXPECT_TRUE(Query("SELECT * FROM DiscloseNotSupported").empty()) << out;

  // Subtrees over the same database: every document is searched again with updates on, so the
  // sheet's better answer replaces its assignment and it joins Beta's subtree.
  arguments.push_back("--subtree-assignments");
  out.clear();
  ASSERT_EQ(0, Run(arguments, &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("has crashed")) << out;
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4", child + "|Beta|5", sheet + "|Beta|3"}),
            Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                  "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.ROWID"));
  std::vector<std::string> subtrees;
  for (const std::string& row : Query("SELECT Bridge, Affinity, TesmoBridgeSourceSubset FROM SubTreeAssignment")) {
    const size_t json = row.find('{');
    TesmoBridgeSourceSubset subset(TesmoBridgeJson::ParseJson(row.substr(json)));
    std::string text = row.substr(0, json) + subset.GetParentFile().GetNameUtf8() + "|";
    for (const KvFileName& file : subset.GetAllFiles()) text += file.GetNameUtf8() + ";";
    subtrees.push_back(text);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha|4||" + master + ";", "Beta|5|" + master + "|" + child + ";" + sheet + ";"}),
            subtrees);
}
#endif
