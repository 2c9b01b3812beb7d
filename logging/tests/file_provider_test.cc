// The file provider tried as its users meet it: log files in folders that others may write, a
// full disk, several processes appending to one file, a file deleted while it is open, child
// processes, and text that is not well formed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kovrane/base/clock.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/logging/providers.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "status_codes.h"
#include "test_support/files.h"
#include "test_support/log_file_runs.h"
#include "test_support/other_user.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_folder.h"

using namespace NativeLogging;
using namespace NativeLogging::Provider;
namespace fs = std::filesystem;

namespace {

std::u16string Wide(const fs::path& path) { return platform::FromHostPath(path.string()); }

using test_support::Lines;

// A file provider on `path` with one context for the namespace "Job", every severity passing.
class FileLog {
 public:
  explicit FileLog(const fs::path& path, platform::Env* env = nullptr,
                   const KvClock* clock = nullptr)
      : provider_(env, clock) {
    provider_.SetOption(u"OUTPUT_FILE", Wide(path).c_str());
    provider_.SetOption(u"DEFAULT_SEVERITY", u"TRACE");
    provider_.CreateLogger(u"Job", &context_);
  }
  ~FileLog() { provider_.DestroyLogger(context_); }
  int Initialize() { return provider_.Initialize(); }
  void Log(const std::string& text) { provider_.LogMessage(context_, INFO, text.c_str()); }
  void Log(const std::u16string& text) { provider_.LogMessage(context_, INFO, text.c_str()); }

 private:
  SimpleFileProvider provider_;
  LoggerContext context_ = nullptr;
};

// The line the provider writes for `text` of "Job" at INFO.
std::string LineOf(const std::string& text) { return "INFO     Job                  " + text; }

// Another user plants something at "run.log" in a folder that everyone may write (mode 1777):
// the file provider refuses to open it, says so in one line on standard error that names the
// file and the reason, and neither writes through it nor waits on it; the user's own files stay
// as they were.
TEST(FileProviderSharedFolderTest, RefusesWhatAnotherUserPlantedAtTheName) {
  test_support::TempFolder folder("kv_log_shared_");
  const fs::path shared = folder / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path privateFile = folder / "private.txt";
  ASSERT_TRUE(test_support::WriteFile(privateFile, "secret\n"));
  fs::permissions(privateFile, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::function<int(const fs::path&)> plant;  // run as the other user; 0 when planted
    const char* reason;
  };
  const Case cases[] = {
      {"link to a private file",
       [&](const fs::path& at) { return ::symlink(privateFile.c_str(), at.c_str()); },
       "it is a symbolic link"},
      {"dangling link",
       [&](const fs::path& at) { return ::symlink((folder / "made.txt").c_str(), at.c_str()); },
       "it is a symbolic link"},
      {"FIFO without a reader", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666); },
       "it is a FIFO"},
      {"file of another user, mode 666",
       [](const fs::path& at) {
         return test_support::WriteFile(at, "theirs\n") && ::chmod(at.c_str(), 0666) == 0 ? 0 : 1;
       },
       "it is a file of another user"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = shared / ("run" + std::to_string(i++) + ".log");
    ASSERT_EQ(test_support::RunAsOtherUser([&] { return c.plant(log); }), 0);
    const fs::file_status before = fs::symlink_status(log);
    FileLog file(log);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.Initialize(), kError);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SimpleFileProvider: the log file '" + platform::Utf16ToUtf8(Wide(log)) +
                       "' cannot be used: " + c.reason + "\n");
    file.Log("not written");
    EXPECT_EQ(fs::symlink_status(log).type(), before.type());
  }
  EXPECT_EQ(test_support::ReadFile(privateFile), "secret\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "made.txt")));
  EXPECT_EQ(test_support::ReadFile(shared / "run3.log"), "theirs\n");

  // The user's own file in the same folder takes the lines.
  FileLog own(shared / "own.log");
  ASSERT_EQ(own.Initialize(), 0);
  own.Log("mine");
  EXPECT_EQ(test_support::ReadFile(shared / "own.log"), LineOf("mine") + "\n");
}

// The emergency provider opens its file the same way: a FIFO at its name neither blocks the first
// message nor receives it.
TEST(FileProviderSharedFolderTest, EmergencyFileOnAFifoDoesNotWait) {
  test_support::TempFolder folder("kv_log_emergency_");
  const fs::path fifo = folder / "emergency.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING", "FILE:" + fifo.string()));
  testing::internal::CaptureStderr();
  LoggingManager::GetLogger("Emergency")->Error("no reader");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SimpleFileProvider: the log file '" + fifo.string() +
                     "' cannot be used: it is a FIFO"),
            std::string::npos)
      << err;
}

// A name that is no text of the system code page is not turned into another file's name.
TEST(FileProviderSharedFolderTest, EmergencyFileNameThatIsNoTextIsRefused) {
  test_support::TempFolder folder("kv_log_emergency_name_");
  const std::string named = (folder / "x\xFF.log").string();
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING", "FILE:" + named));
  testing::internal::CaptureStderr();
  LoggingManager::GetLogger("Emergency")->Error("nowhere");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EMERGENCY_LOGGING: the log file name '"), std::string::npos) << err;
  EXPECT_NE(err.find("x\\xFF.log' is not text of the system code page"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Open fails with its reason for a folder, a file that may not be written and a missing folder.
TEST(FileProviderOpenTest, FailedOpenSaysWhy) {
  test_support::TempFolder folder("kv_log_open_");
  fs::create_directory(folder / "folder.log");
  ASSERT_TRUE(test_support::WriteFile(folder / "readonly.log", "kept\n"));
  fs::permissions(folder / "readonly.log", fs::perms::owner_read);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"folder.log", "it is a folder"},
               {"readonly.log", "access denied (Permission denied)"},
               {"none/x.log", "its folder does not exist"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileLog file(folder / c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.Initialize(), kError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SimpleFileProvider: the log file '" + platform::Utf16ToUtf8(Wide(folder / c.name)) +
                  "' cannot be used: " + c.reason + "\n");
  }
  EXPECT_EQ(test_support::ReadFile(folder / "readonly.log"), "kept\n");
}

// A full disk: lines that do not fit are lost whole (no part of one stays in front of the next),
// the first loss says why, and the first line written once there is room again says how many were
// lost.
TEST(FileProviderFullDiskTest, LinesThatDoNotFitAreLostWholeAndCounted) {
  test_support::SmallTmpfs disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  FileLog file(disk / "run.log");
  test_support::ExpectFullDiskLosesWholeLines(
      disk, {.who = "SimpleFileProvider",
             .shownPath = platform::Utf16ToUtf8(Wide(disk / "run.log")),
             .text = std::string(9, 'x'),
             .open = [&] { return file.Initialize() == 0; },
             .log = [&](const std::string& text) { file.Log(text); },
             .lineOf = LineOf});
}

// A part of a line that could not be taken back (another writer wrote after it) is ended by a line
// feed before the next line, so that line is never glued to it.
TEST(FileProviderFullDiskTest, PartOfALineLeftBehindIsEndedBeforeTheNextLine) {
  class PartialFile : public platform::FileWrapper {
   public:
    using FileWrapper::FileWrapper;
    platform::Status WriteWhole(const void* data, size_t count, bool* partLeft) override {
      if (fail_-- > 0) {
        target()->Write(data, count / 2);
        *partLeft = true;
        return platform::Status(platform::ErrorCause::kDiskFull, 28);
      }
      return FileWrapper::WriteWhole(data, count, partLeft);
    }
    int fail_ = 2;
  };
  class PartialEnv : public platform::EnvWrapper {
   public:
    PartialEnv() : EnvWrapper(platform::Env::Default()) {}
    platform::Status OpenFileNoFollow(std::u16string_view path, platform::FileAccess access,
                                      platform::FileDisposition disposition,
                                      std::unique_ptr<platform::File>* result) override {
      platform::Status status = EnvWrapper::OpenFileNoFollow(path, access, disposition, result);
      if (status) *result = std::make_unique<PartialFile>(std::move(*result));
      return status;
    }
  };
  test_support::TempFolder folder("kv_log_partial_");
  PartialEnv env;
  FileLog file(folder / "run.log", &env);
  ASSERT_EQ(file.Initialize(), 0);
  testing::internal::CaptureStderr();
  file.Log("0123456789012345678901");  // half of it stays
  file.Log("lost too");                // a line feed and half of this line stay
  file.Log("whole");
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = Lines(test_support::ReadFile(folder / "run.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], LineOf("whole"));
}

// Four processes append lines of 5 KB to one file: every line arrives whole.
TEST(FileProviderProcessesTest, FourProcessesNeverCutEachOthersLines) {
  test_support::TempFolder folder("kv_log_processes_");
  const fs::path log = folder / "shared.log";
  test_support::ExpectFourProcessesNeverCutEachOthersLines(
      log, LineOf(""), [&](int, const std::vector<std::string>& lines) {
        FileLog file(log);
        if (file.Initialize() != 0) return false;
        for (const std::string& line : lines) file.Log(line);
        return true;
      });
}

// Threads of one process log through one provider while the file is deleted under them: every
// line is whole, in the old file or the new one.
TEST(FileProviderProcessesTest, ThreadsShareTheProviderWhileTheFileIsReplaced) {
  class SteppingClock : public KvClock {
   public:
    // Each reading is a second after the one before: the name is checked at every line.
    KvTimePoint ReadSteadyClock() const override {
      return KvTimePoint(now.fetch_add(1000000000) + 1);
    }
    mutable std::atomic<int64_t> now{0};
  };
  test_support::TempFolder folder("kv_log_threads_");
  SteppingClock clock;
  FileLog file(folder / "run.log", nullptr, &clock);
  ASSERT_EQ(file.Initialize(), 0);
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) file.Log(std::to_string(t) + ":" + std::string(300, 'x'));
    });
  }
  // The file is taken away twice while the threads log: the lines after that go to new files.
  for (int round = 0; round < 2; ++round) {
    for (int wait = 0; wait < 400 && !fs::exists(folder / "run.log"); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::error_code ignored;
    fs::rename(folder / "run.log", folder / ("old" + std::to_string(round) + ".log"), ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(fs::exists(folder / "old0.log"));
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    for (const std::string& line : Lines(test_support::ReadFile(entry.path()))) {
      ++count;
      ASSERT_EQ(line.size(), LineOf("").size() + 2 + 300) << entry.path();
      ASSERT_EQ(line.substr(line.size() - 300), std::string(300, 'x'));
    }
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A child process does not inherit the open log file.
TEST(FileProviderProcessesTest, ChildProcessesDoNotInheritTheLogFile) {
  test_support::TempFolder folder("kv_log_child_");
  FileLog file(folder / "run.log");
  ASSERT_EQ(file.Initialize(), 0);
  file.Log("open");
  platform::ProcessOptions options;
  options.arguments = {u"/bin/ls", u"-l", u"/proc/self/fd/"};
  options.pipeStdout = true;
  std::unique_ptr<platform::Process> process;
  ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process));
  std::string listing;
  char buffer[4096];
  size_t got = 0;
  while (process->StdoutPipe()->Read(buffer, sizeof buffer, &got) && got > 0) {
    listing.append(buffer, got);
  }
  ASSERT_EQ(process->Wait(10000), platform::WaitResult::kExited);
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("run.log"), std::string::npos) << listing;
}

// A clock that tests move on by hand.
class ManualClock : public KvClock {
 public:
  KvTimePoint ReadSteadyClock() const override { return KvTimePoint(now); }
  int64_t now = 1;
};

// After the log file is deleted, the lines go to a new file of that name once the check has come
// round (at most a second later), not to the deleted file.
TEST(FileProviderDeletedFileTest, LinesGoToANewFileAfterTheFileIsDeleted) {
  test_support::TempFolder folder("kv_log_deleted_");
  ManualClock clock;
  FileLog file(folder / "run.log", nullptr, &clock);
  ASSERT_EQ(file.Initialize(), 0);
  file.Log("first");
  fs::remove(folder / "run.log");
  file.Log("to the deleted file");
  clock.now += 2000000000;
  file.Log("second");
  EXPECT_EQ(test_support::ReadFile(folder / "run.log"), LineOf("second") + "\n");
  // When the name cannot be made again (a link now stands there), the lines go on to the
  // deleted file, said once, and nothing is made where the link points.
  fs::remove(folder / "run.log");
  fs::create_symlink(folder / "elsewhere.log", folder / "run.log");
  testing::internal::CaptureStderr();
  clock.now += 2000000000;
  file.Log("third");
  clock.now += 2000000000;
  file.Log("fourth");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "SimpleFileProvider: the log file '" + platform::Utf16ToUtf8(Wide(folder / "run.log")) +
                "' was deleted and cannot be made again (it is a symbolic link): its lines go on "
                "to the deleted file\n");
  EXPECT_FALSE(fs::exists(folder / "elsewhere.log"));
}

// Narrow text that is no well-formed UTF-8 and wide text with lone surrogates reach the file as
// they did through the conversion to wide text and back: every ill-formed part is one U+FFFD.
TEST(FileProviderTextTest, IllFormedTextBecomesReplacementCharacters) {
  test_support::TempFolder folder("kv_log_text_");
  FileLog file(folder / "run.log");
  ASSERT_EQ(file.Initialize(), 0);
  const std::string narrow[] = {
      "plain",
      "caf\xC3\xA9",
      "\xFF",
      "a\x80z",
      "\xC3",
      "\xE2\x82",
      "\xE2\x82z",
      "\xF0\x9F\x98",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "x\xE0\x80\x80y",
      "\xEF\xBF\xBF",
      "\xF1\x80\x80\xE1\x80\xC2",
  };
  std::string expected;
  for (const std::string& text : narrow) {
    file.Log(text);
    WString wide;
    KvStringUtilities::Utf8ToWChar(wide, text.c_str());
    Utf8String back;
    KvStringUtilities::WCharToUtf8(back, wide.c_str(), wide.size());
    expected += LineOf(back) + "\n";
  }
  const std::u16string wide[] = {u"w\u00e9", std::u16string(1, u'\xD800'),
                                 std::u16string(u"a") + u'\xDC00' + u"b", u"\U0001F600"};
  for (const std::u16string& text : wide) {
    file.Log(text);
    expected += LineOf(platform::Utf16ToUtf8(text)) + "\n";
  }
  EXPECT_EQ(test_support::ReadFile(folder / "run.log"), expected);
}

}  // namespace
