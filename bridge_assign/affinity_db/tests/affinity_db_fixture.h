// Shared fixture of the affinity-database tests: a temporary folder, the log lines of
// "TesmoBridge", raw SQL on the files, and faults injected through an SQLite authorizer.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/paths.h>
#include "bridge_assign/affinity_db/affinity_db.h"
#include "recording_provider.h"
#include "test_support/temp_folder.h"

// Faults for every connection opened from now on: a table whose creation is denied, and a denied
// COMMIT. Set by the tests, read by the authorizer.
struct InjectedFaults {
  static std::string& DeniedTable() {
    static std::string table;
    return table;
  }
  static bool& DenyCommit() {
    static bool deny = false;
    return deny;
  }
  static int Authorize(void*, int action, const char* a, const char*, const char*, const char*) {
    if (action == SQLITE_CREATE_TABLE && a != nullptr && DeniedTable() == a) return SQLITE_DENY;
    if (action == SQLITE_TRANSACTION && a != nullptr && DenyCommit() &&
        sqlite3_stricmp(a, "COMMIT") == 0)
      return SQLITE_DENY;
    return SQLITE_OK;
  }
  static int Install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &Authorize, nullptr);
    return SQLITE_OK;
  }
  static void Enable() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
};

class AffinityDbTest : public ::testing::Test {
 protected:
  static RecordingProvider* Provider() { return ActiveRecordingProvider(); }

  void SetUp() override {
    Provider()->messages.clear();
    m_temp.emplace("affinitydb_");
    m_folder = m_temp->path();
  }
  void TearDown() override {
    InjectedFaults::DeniedTable().clear();
    InjectedFaults::DenyCommit() = false;
    m_temp.reset();
  }

  std::filesystem::path Host(const std::string& name) const { return m_folder / name; }
  // The Windows form of a file in the test folder.
  KvFileName Path(const std::string& name) const {
    KvFileName path;
    path.SetName(platform::FromHostPath(Host(name).string()).c_str());
    return path;
  }

  // The lines logged under "TesmoBridge" at a severity, as UTF-8.
  std::vector<std::string> Logged(NativeLogging::SEVERITY severity) const {
    std::vector<std::string> lines;
    for (const RecordedMessage& m : Provider()->messages) {
      if (m.nameSpace != u"TesmoBridge" || m.severity != severity) continue;
      Utf8String text;
      KvStringUtilities::WCharToUtf8(text, m.text.c_str());
      lines.push_back(text);
    }
    return lines;
  }
  size_t LoggedCount() const { return Provider()->messages.size(); }
  void ClearLog() { Provider()->messages.clear(); }

  // Runs SQL on a separate connection; the rows as "a|b|c" lines (NULL as "<null>").
  std::vector<std::string> Sql(const std::string& name, const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(Host(name).string().c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << name;
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = sql.c_str();
    while (tail != nullptr && *tail != '\0') {
      if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        break;
      }
      if (stmt == nullptr) break;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i != 0) row += "|";
          const auto* text = sqlite3_column_text(stmt, i);
          row += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
        }
        rows.push_back(row);
      }
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
    sqlite3_close(db);
    return rows;
  }

  std::optional<test_support::TempFolder> m_temp;
  std::filesystem::path m_folder;
};
