// Runs shared by the tests of the log providers that write files: lines logged onto a disk that
// fills up, and several processes appending to one file. Each provider's test says how it logs a
// line and what its lines look like.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/small_tmpfs.h"

namespace test_support {

// The lines of `text`, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How a provider's test logs onto a full disk.
struct FullDiskLog {
  std::string who;             // what the provider's lines on standard error begin with
  std::string shownPath;       // the log file "run.log" of the disk as those lines show it
  std::string text;            // a text whose line takes 40 bytes with its line feed
  std::function<bool()> open;  // opens the log file
  std::function<void(const std::string&)> log;            // logs a line of the text
  std::function<std::string(const std::string&)> lineOf;  // the line of a text, no line feed
};

// A full disk: 15 of the 16 pages of `disk` (a SmallTmpfs of 64 KiB) are taken, so the log file
// "run.log" gets 4096 bytes, of which the 200 lines of 40 bytes logged fill 102 and a part. Then
// the disk is freed and "after" logged. Expects the two lines the provider says on standard
// error meanwhile (the first loss and why, then the count of the 98 lines lost), and the file to
// hold the 102 lines whole and the one logged after.
inline void ExpectFullDiskLosesWholeLines(const SmallTmpfs& disk, const FullDiskLog& run) {
  ASSERT_TRUE(WriteFile(disk / "filler", std::string(15 * 4096, 'f')));
  ASSERT_TRUE(run.open());
  ASSERT_EQ(run.lineOf(run.text).size() + 1, 40u);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) run.log(run.text);
  std::filesystem::remove(disk / "filler");
  run.log("after");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, run.who + ": lines cannot be written to the log file '" + run.shownPath +
                     "' (disk full (No space left on device)); they are counted until one can "
                     "be written again\n" +
                     run.who + ": 98 line(s) could not be written to the log file '" +
                     run.shownPath + "'\n");
  const std::vector<std::string> lines = Lines(ReadFile(disk / "run.log"));
  ASSERT_EQ(lines.size(), 103u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], run.lineOf(run.text)) << i;
  EXPECT_EQ(lines.back(), run.lineOf("after"));
}

// Four processes append 500 lines of 5 KB each to the file `log`: `child(p, lines)` runs in
// process p, logs each of `lines` in order and returns false when it cannot log. Expects every
// line in the file whole, after `prefix` (what the provider writes in front of the text), and
// each process's lines in their order.
inline void ExpectFourProcessesNeverCutEachOthersLines(
    const std::filesystem::path& log, const std::string& prefix,
    const std::function<bool(int p, const std::vector<std::string>& lines)>& child) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 500;
  auto lineOf = [](int p, int i) {
    return std::to_string(p) + ":" + std::to_string(i) + ":" +
           std::string(5000, static_cast<char>('a' + p));
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t made = ::fork();
    ASSERT_GE(made, 0);
    if (made == 0) {
      std::vector<std::string> lines;
      for (int i = 0; i < kLines; ++i) lines.push_back(lineOf(p, i));
      ::_exit(child(p, lines) ? 0 : 1);
    }
    children.push_back(made);
  }
  for (pid_t made : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(made, &status, 0), made);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<int> next(kProcesses, 0);
  int count = 0;
  for (const std::string& line : Lines(ReadFile(log))) {
    ++count;
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "line " << count;
    const int p = line[prefix.size()] - '0';
    ASSERT_TRUE(p >= 0 && p < kProcesses) << "line " << count;
    ASSERT_EQ(line.substr(prefix.size()), lineOf(p, next[p]++)) << "line " << count;
  }
  EXPECT_EQ(count, kProcesses * kLines);
}

}  // namespace test_support
