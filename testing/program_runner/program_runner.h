// Runs a real program from a test: a fresh temporary folder with its paths in host and Windows
// form, the registry file the program reads, and the program's standard output and error.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace program_runner {

struct RunResult {
  std::optional<int32_t> exitCode;  // nullopt: not started, or ended by a signal
  std::string out;
  std::string err;
};

// Everything a stream gives until its end.
inline std::string ReadAll(platform::Stream* stream) {
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while (stream->Read(buffer, sizeof buffer, &got).ok() && got > 0) out.append(buffer, got);
  return out;
}

// Runs `program` (a host path) with `arguments` and waits for its end. Standard error is read on
// a thread of its own, so a child that fills one pipe while the other is read does not stall.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ProcessOptions options;
  options.arguments.push_back(platform::FromHostPath(program));
  for (const std::string& argument : arguments)
    options.arguments.push_back(platform::Utf8ToUtf16(argument));
  options.pipeStdout = options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  RunResult result;
  const platform::Status status = platform::Env::Default()->StartProcess(options, &process);
  EXPECT_TRUE(status.ok()) << status.ToString();
  if (!status.ok()) return result;
  std::thread errors([&] { result.err = ReadAll(process->StderrPipe()); });
  result.out = ReadAll(process->StdoutPipe());
  errors.join();
  EXPECT_EQ(platform::WaitResult::kExited, process->Wait(-1));
  result.exitCode = process->ExitCode();
  return result;
}

// `text` with each backslash and double quote escaped by a backslash (registry file values, JSON).
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A test that runs `program` in a temporary folder of its own, removed at the end.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest(const std::string& folderPrefix, std::string program)
      : folder_(folderPrefix), root_(folder_.path()), program_(std::move(program)) {}

  // Windows form of a path below the test folder ("C:\tmp\...\stage").
  std::string Win(const std::string& relative) const {
    return platform::Utf16ToUtf8(
        platform::FromHostPath((root_ / relative).lexically_normal().string()));
  }
  std::filesystem::path Host(const std::string& relative) const { return root_ / relative; }

  void WriteFile(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative), std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The registry file's key of the connector `name`, and one string value of a key.
  static std::string BridgeKey(const std::string& name) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\" + name + "]\r\n";
  }
  static std::string RegistryValue(const std::string& name, const std::string& value) {
    return "\"" + name + "\"=\"" + Escaped(value) + "\"\r\n";
  }
  // Writes registry.reg with `keys` (readable by all, writable by the owner only, as the
  // registry store asks) and points KOVRANE_REGISTRY_FILE at it.
  ::testing::AssertionResult WriteRegistry(const std::string& keys) const {
    WriteFile("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + keys);
    std::filesystem::permissions(Host("registry.reg"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
    if (!platform::SetEnv("KOVRANE_REGISTRY_FILE", Host("registry.reg").string()))
      return ::testing::AssertionFailure() << "KOVRANE_REGISTRY_FILE not set";
    return ::testing::AssertionSuccess();
  }

  RunResult Run(const std::vector<std::string>& arguments) const {
    return RunProgram(program_, arguments);
  }

  // The rows of a query on a database below the test folder, columns joined by "|".
  std::vector<std::string> Query(const std::string& db, const std::string& sql) const {
    std::vector<std::string> rows;
    sqlite3* handle = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(Host(db).c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr))
        << db;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr)) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
  }

  test_support::TempFolder folder_;
  const std::filesystem::path root_;

 private:
  const std::string program_;
};

}  // namespace program_runner
