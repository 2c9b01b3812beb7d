// TesmoBridgeAssign.exe on the external-source road: the installed graph connector discloses the
// master files into the graph database in host processes, and the run leaves the subsets file and
// the assignments the subset builder asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace fs = std::filesystem;

namespace {

class ExternalSourceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() /
             ("external_program_" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
    fs::create_directories(m_root / "stage");
    fs::create_directories(m_root / "connectors");
    // The connector and its host find the libraries they need beside them.
    fs::copy_file(KOVRANE_HOST_PROGRAM, m_root / "connectors" / "TesmoBridgeGetAffinityHost.exe");
    fs::copy_file(KOVRANE_GRAPH_CONNECTOR, m_root / "connectors" / "ConnA.dll");
    for (const auto& entry : fs::directory_iterator(fs::path(KOVRANE_GRAPH_CONNECTOR).parent_path())) {
      const std::string file = entry.path().filename().string();
      if (file.size() > 7 && file.compare(file.size() - 7, 7, "R02.dll") == 0)
        fs::create_symlink(entry.path(), m_root / "connectors" / file);
    }
    Write("connectors/ConnA.dll.table", "*.dgn\t4\tConnA\n");
    std::string library;
    for (char c : Win("connectors/ConnA.dll")) library += c == '\\' ? std::string("\\\\") : std::string(1, c);
    Write("registry.reg",
          "Windows Registry Editor Version 5.00\r\n\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\ConnA]\r\n"
          "\"BridgeLibraryPath\"=\"" + library + "\"\r\n\r\n");
    fs::permissions(Host("registry.reg"), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", Host("registry.reg").string()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  std::string Win(const std::string& relative) const {
    return platform::Utf16ToUtf8(platform::FromHostPath((m_root / relative).lexically_normal().string()));
  }
  std::string J(const std::string& relative) const {
    std::string out = "\"";
    for (char c : Win(relative)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
  }
  fs::path Host(const std::string& relative) const { return m_root / relative; }
  void Write(const std::string& relative, const std::string& bytes) {
    fs::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The program's exit code, with its standard output and error in `output`.
  int Run(const std::vector<std::string>& arguments, std::string& output) {
    platform::ProcessOptions options;
    options.arguments.push_back(platform::FromHostPath(KOVRANE_ASSIGN_PROGRAM));
    for (const std::string& argument : arguments) options.arguments.push_back(platform::Utf8ToUtf16(argument));
    options.pipeStdout = options.pipeStderr = true;
    std::unique_ptr<platform::Process> process;
    platform::Status status = platform::Env::Default()->StartProcess(options, &process);
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) return -1000;
    for (platform::Stream* stream : {process->StdoutPipe(), process->StderrPipe()}) {
      char buffer[4096];
      size_t got = 0;
      while (stream->Read(buffer, sizeof buffer, &got).ok() && got > 0) output.append(buffer, got);
    }
    EXPECT_EQ(platform::WaitResult::kExited, process->Wait(-1));
    return process->ExitCode().value_or(-1000);
  }

  fs::path m_root;
};

TEST_F(ExternalSourceProgramTest, WritesTheSubsetsFileOfTheDisclosedMasterFiles) {
  Write("m/one.dgn", "attach " + Win("m/ref.dgn") + "\nsheet S1\n");
  Write("m/ref.dgn", "");
  Write("m/two.dgn", "fail ConnA 5\n");
  Write("masters.json", "[" + J("m/one.dgn") + "," + J("m/two.dgn") + "]");
  std::string output;
  ASSERT_EQ(0, Run({"-d", Win("stage"), "-s", "Plant", "--external-source-graph-db-name",
                    Win("graph.bim"), "--external-source-masterfiles", Win("masters.json"),
                    "--external-source-subsets-filename", Win("subsets.json")},
                   output))
      << output;
  // Elements: the configuration 1, one.dgn 2-3, ref.dgn 4-5, S1 6; one subset 7 for ConnA.
  EXPECT_EQ(Read("subsets.json"),
            "{\"failures\":[{\"affinityLibrary\":" + J("connectors/ConnA.dll") +
                ",\"connector\":\"ConnA\",\"exitCode\":5,\"masterFile\":" + J("m/two.dgn") +
                "}],\"subsets\":[{\"connector\":\"ConnA\",\"files\":[" + J("m/one.dgn") + "," +
                J("m/ref.dgn") + "],\"id\":\"0x7\",\"masterFile\":" + J("m/one.dgn") +
                "}],\"unassigned\":[" + J("m/two.dgn") + "]}\n")
      << output;
  // The subset builder's searches were saved with the run.
  EXPECT_NE(output.find(Win("m/ref.dgn") + " := (ConnA,4)"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(Host("stage/Plant.fwk-registry.db")));
}

}  // namespace
