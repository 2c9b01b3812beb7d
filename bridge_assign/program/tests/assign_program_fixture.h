// The fixture of the tests that run TesmoBridgeAssign.exe for real: a registry file naming copies
// of the test connectors, a staging folder, and the database and bridge lists the run leaves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"

namespace fs = std::filesystem;

namespace {

using program_runner::Escaped;
using program_runner::RunResult;

// One registry entry: the sub-key name and a connector library (a copy of a test connector).
struct Connector {
  Connector(std::string name_, std::string table_, std::string library_ = "TestTableConnector.dll",
            std::string obrenic_ = "")
      : name(std::move(name_)),
        table(std::move(table_)),
        library(std::move(library_)),
        obrenic(std::move(obrenic_)) {}
  std::string name;
  std::string table;    // the table connector's rows; unused for other libraries
  std::string library;  // empty: the library does not exist
  std::string obrenic;  // IsObrenicBased, when not empty
};

class AssignProgramTest : public program_runner::ProgramTest {
 protected:
  AssignProgramTest() : ProgramTest("assign_program_", KOVRANE_ASSIGN_PROGRAM) {}
  void SetUp() override {
    fs::create_directories(root_ / "stage");
    // No host beside the connectors: the program finds its own in the folder
    // "TesmoBridgeGetAffinityHost" beside it, as installed.
    fs::create_directories(root_ / "connectors");
  }

  // Copies each connector's library to connectors\<name>.dll (with its table) and writes the
  // registry file naming them, in the order given.
  void Install(const std::vector<Connector>& connectors) {
    std::string reg;
    for (const Connector& c : connectors) {
      const std::string dll = "connectors/" + c.name + ".dll";
      if (!c.library.empty()) {
        fs::copy_file(fs::path(KOVRANE_TEST_CONNECTOR_DIR) / c.library, Host(dll),
                      fs::copy_options::overwrite_existing);
        WriteFile(dll + ".table", c.table);
      }
      reg += BridgeKey(c.name) + RegistryValue("BridgeLibraryPath", Win(dll));
      if (!c.obrenic.empty()) reg += RegistryValue("IsObrenicBased", c.obrenic);
      reg += "\r\n";
    }
    ASSERT_TRUE(WriteRegistry(reg));
  }

  // "document|connector|affinity" of every assignment, sorted.
  std::vector<std::string> Assignments(
      const std::string& db = "stage/Plant.fwk-registry.db") const {
    return Query(db,
                 "SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                 "fwk_InstalledBridges b "
                 "WHERE b.ROWID = a.Bridge ORDER BY a.SourceFile");
  }
  static std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++count;
    return count;
  }
  static std::vector<std::string> JsonLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '{') lines.push_back(line);
    }
    return lines;
  }
};

}  // namespace
