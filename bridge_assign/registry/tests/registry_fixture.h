// Shared fixture of the registry tests: a temporary folder, captured log lines and no real sleeps.
// The tests open the run's database (RunDb) in that folder themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/paths.h>
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/run_db.h"
#include "test_support/clock.h"
#include "test_support/temp_folder.h"

struct LogLine {
  RegistryLogSeverity severity;
  std::string text;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder.emplace("registry_");
    m_host = m_folder->path();
    SetRegistryLogSink([this](RegistryLogSeverity severity, const Utf8String& text) {
      m_log.push_back({severity, text});
    });
    OnRegistrySleep(
        [this](const KvDuration& duration) { m_sleeps.push_back(duration.GetNanoseconds()); });
    m_previousClock = KvClock::SetForTesting(&m_clock);
  }
  void TearDown() override {
    SetRegistryLogSink(nullptr);
    KvClock::SetForTesting(m_previousClock);
    m_folder.reset();
  }
  // What the registry's sleeps do instead of waiting (the clock's sleeps go to it).
  void OnRegistrySleep(std::function<void(const KvDuration&)> sleep) {
    m_clock.onSleep = std::move(sleep);
  }

  // The Windows form of a path below the test folder ("" for the folder itself).
  KvFileName Folder(const std::string& relative = "") const {
    std::filesystem::path host = relative.empty() ? m_host : m_host / relative;
    KvFileName name;
    name.SetName(platform::FromHostPath(host.string()).c_str());
    return name;
  }
  std::filesystem::path Host(const std::string& relative) const { return m_host / relative; }

  static std::string Utf8(const WString& text) {
    Utf8String out;
    KvStringUtilities::WCharToUtf8(out, text.c_str());
    return out;
  }

  bool Logged(RegistryLogSeverity severity, const std::string& text) const {
    for (const LogLine& line : m_log)
      if (line.severity == severity && line.text == text) return true;
    return false;
  }

  // Runs SQL on the file through a plain sqlite3 connection; returns the rows as "a|b" lines.
  static std::vector<std::string> Query(const std::filesystem::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    char* error = nullptr;
    auto collect = [](void* out, int n, char** values, char**) {
      std::string row;
      for (int i = 0; i < n; ++i) {
        if (i) row += "|";
        row += values[i] ? values[i] : "NULL";
      }
      static_cast<std::vector<std::string>*>(out)->push_back(row);
      return 0;
    };
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), collect, &rows, &error))
        << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
    return rows;
  }

  std::optional<test_support::TempFolder> m_folder;
  std::filesystem::path m_host;
  std::vector<LogLine> m_log;
  std::vector<int64_t> m_sleeps;
  test_support::SleeplessClock m_clock;
  KvClock* m_previousClock = nullptr;
};
