// Shared by the tests of connector discovery: a registry store file of the test (through
// KOVRANE_REGISTRY_FILE), its connector keys, and the rows discovery wrote into the run's
// database "Plant", which the test opens in its way.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <kovrane/platform/environment.h>
#include "registry_fixture.h"

class DiscoveryFixture : public RegistryTest {
 protected:
  static constexpr char kKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges";
  static constexpr char kAllColumns[] =
      "SELECT Name, BridgeLibraryPath, AffinityLibraryPath, IsObrenicBased, BridgeAssetsDir "
      "FROM fwk_InstalledBridges ORDER BY ROWID";

  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", Host("registry.reg").string()));
  }
  // The database's path in the test folder.
  KvFileName DbPath() const { return RunDb::MakeDbName(Folder(), "Plant"); }
  // The connection of the database the test opened.
  virtual KvSQLite::Db& StateDb() = 0;

  // Writes the store: the header, then the text; writable by its owner only unless asked.
  void WriteStore(const std::string& text,
                  std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read) {
    std::ofstream(Host("registry.reg"), std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << kKey << "]\r\n"
        << text;
    std::filesystem::permissions(Host("registry.reg"), perms);
  }
  // One connector sub-key with its values ("Name"="value" lines).
  static std::string Connector(const std::string& name, const std::vector<std::string>& values) {
    std::string text = std::string(kKey) + "\\" + name + "]\r\n";
    for (const auto& value : values) text += value + "\r\n";
    return text + "\r\n";
  }
  // A "Name"="path" line for a path below the test folder.
  std::string PathValue(const std::string& name, const std::string& relative) const {
    std::string path = Utf8(Folder(relative));
    std::string escaped;
    for (char c : path) {
      escaped += c;
      if (c == '\\') escaped += '\\';
    }
    return "\"" + name + "\"=\"" + escaped + "\"";
  }
  void Touch(const std::string& relative) {
    std::filesystem::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative)) << "x";
  }

  std::vector<std::string> Rows(const std::string& sql = kAllColumns, bool save = true) {
    if (save) {
      EXPECT_EQ(KvSQLite::KV_SQLITE_OK, StateDb().SaveChanges());
    }
    return Query(Host("Plant.fwk-registry.db"), sql);
  }
  std::vector<std::string> Lines(RegistryLogSeverity severity) const {
    std::vector<std::string> lines;
    for (const LogLine& line : m_log)
      if (line.severity == severity) lines.push_back(line.text);
    return lines;
  }
};
