// Runs the affinity host program as a child over pipes, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include "test_support/temp_folder.h"

namespace host_test {

// The Windows form of a test connector built beside the program ("C:\...\TestEchoConnector.dll").
inline std::u16string Connector(const char* fileName) {
  std::string path = KOVRANE_TEST_CONNECTOR_DIR "/";
  path += fileName;
  return platform::FromHostPath(path);
}

inline std::u16string WindowsPath(const std::filesystem::path& hostPath) {
  return platform::FromHostPath(hostPath.string());
}

class HostRun {
 public:
  // Starts the program with `arguments`, its three standard streams piped.
  explicit HostRun(const std::vector<std::u16string>& arguments) {
    platform::ProcessOptions options;
    options.arguments.push_back(platform::FromHostPath(KOVRANE_AFFINITY_HOST));
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
    platform::Status status = platform::Env::Default()->StartProcess(options, &process_);
    EXPECT_TRUE(status.ok()) << status.ToString();
    // Standard error is drained all along, so a child that writes much there never stalls.
    if (process_)
      stderrReader_ = std::thread([this] { stderr_ = ReadAll(process_->StderrPipe()); });
  }
  ~HostRun() {
    if (stderrReader_.joinable()) {  // not finished: end the child so its pipe closes
      CloseInput();
      if (process_->Wait(5000) != platform::WaitResult::kExited) process_->Kill();
      stderrReader_.join();
    }
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  bool started() const { return process_ != nullptr; }

  void Send(const std::string& bytes) {
    ASSERT_TRUE(process_->StdinPipe()->Write(bytes.data(), bytes.size()).ok());
  }
  // One reply: two lines, each with its line feed; shorter when the output ends first.
  std::string ReadReply() {
    std::string reply = ReadLine();
    return reply + ReadLine();
  }
  // Sends one request line and returns its reply.
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadReply();
  }
  void CloseInput() { process_->StdinPipe()->Close(); }

  // Closes standard input, collects what is left on standard output and standard error and
  // waits for the end. The exit code as the system reads it; nullopt for death by a signal.
  std::optional<int32_t> Finish() {
    CloseInput();
    restOfStdout_ = ReadAll(process_->StdoutPipe());
    if (stderrReader_.joinable()) stderrReader_.join();
    EXPECT_EQ(process_->Wait(-1), platform::WaitResult::kExited);
    return process_->ExitCode();
  }
  // After Finish: the output not read as replies, and standard error.
  const std::string& restOfStdout() const { return restOfStdout_; }
  const std::string& standardError() const { return stderr_; }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    size_t got = 0;
    while (process_->StdoutPipe()->Read(&c, 1, &got).ok() && got == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  static std::string ReadAll(platform::Stream* stream) {
    std::string out;
    char buffer[4096];
    size_t got = 0;
    while (stream->Read(buffer, sizeof buffer, &got).ok() && got > 0) out.append(buffer, got);
    return out;
  }

  std::unique_ptr<platform::Process> process_;
  std::string restOfStdout_;
  std::string stderr_;
  std::thread stderrReader_;
};

// A fresh temporary folder, removed at the end of the test.
class TempFolder {
 public:
  TempFolder() : folder_("affinity_host_") {}
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  test_support::TempFolder folder_;
};

}  // namespace host_test
