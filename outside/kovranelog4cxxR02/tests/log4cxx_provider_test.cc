/*
 * Runs the log4cxx provider through the public logging interface and compares what lands in real
 * log files and on standard error with exact text. A test writes a configuration, passes its path
 * as CONFIG_FILE and activates the provider, in that order, because the provider reads the option
 * while it initializes. Messages then go through loggers from LoggingManager, and the log is read
 * back while the provider is still active. The active provider is state of the whole process, so
 * tests that activate one in the test process deactivate it at their end.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../logging/tests/unique_name.h"

#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/files.h"
#include "test_support/log_file_runs.h"
#include "test_support/other_user.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_folder.h"

using namespace NativeLogging;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison of contents, not as an error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The extension is part of the case because the provider picks the log4cxx configurator by it:
// ".xml" goes to DOMConfigurator, any other ending to PropertyConfigurator.
struct ConfigCase {
  const char* extension;
  const char* text;  // "@LOG@" stands for the log file
};

// Both texts say the same in two formats: root at INFO, TesmoBridge at TRACE, lines of level,
// logger and message. One expected log therefore serves both, and a change to one text needs the
// same change in the other.
const ConfigCase kConfigs[] = {
    {".properties",
     "log4j.rootLogger=INFO, file\n"
     "log4j.logger.TesmoBridge=TRACE\n"
     "log4j.appender.file=org.apache.log4j.FileAppender\n"
     "log4j.appender.file.File=@LOG@\n"
     "log4j.appender.file.Append=false\n"
     "log4j.appender.file.Encoding=UTF-8\n"
     "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
     "log4j.appender.file.layout.ConversionPattern=%p %c %m%n\n"},
    {".xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
     "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
     "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
     "    <param name=\"File\" value=\"@LOG@\"/>\n"
     "    <param name=\"Append\" value=\"false\"/>\n"
     "    <param name=\"Encoding\" value=\"UTF-8\"/>\n"
     "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
     "      <param name=\"ConversionPattern\" value=\"%p %c %m%n\"/>\n"
     "    </layout>\n"
     "  </appender>\n"
     "  <logger name=\"TesmoBridge\"><level value=\"trace\"/></logger>\n"
     "  <root><priority value=\"info\"/><appender-ref ref=\"file\"/></root>\n"
     "</log4j:configuration>\n"},
};

class Log4cxxProviderTest : public ::testing::TestWithParam<ConfigCase> {
 protected:
  void SetUp() override {
    platform::UnsetEnv("EMERGENCY_LOGGING");
    std::string base = UniqueTempPath("log4cxx_provider_test");
    log_ = base + ".log";
    config_ = base + GetParam().extension;
    std::string text = GetParam().text;
    // 5 is the length of "@LOG@". Only the first mark is replaced, and a text without one makes
    // replace throw std::out_of_range.
    text.replace(text.find("@LOG@"), 5, log_);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the provider reads it.
    std::ofstream(config_) << text;
  }
  void TearDown() override {
    std::remove(log_.c_str());
    std::remove(config_.c_str());
  }
  std::string log_;
  std::string config_;
};

TEST_P(Log4cxxProviderTest, LogsThroughTheConfiguration) {
  ASSERT_EQ(LoggingConfig::SetOption(u"CONFIG_FILE", platform::Utf8ToUtf16(config_).c_str()), 0);
  ASSERT_EQ(LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER), 0);
  WChar stored[512];
  ASSERT_EQ(LoggingConfig::GetOption(u"CONFIG_FILE", stored, 512), 0);
  EXPECT_EQ(std::u16string(stored), platform::Utf8ToUtf16(config_));

  // log4cxx builds its logger hierarchy on dots, so TesmoBridgeRegistry is no child of TesmoBridge
  // in spite of the shared prefix. It inherits INFO from the root, not TRACE, and the Debug call
  // below leaves no line.
  ILogger* registry = LoggingManager::GetLogger("TesmoBridgeRegistry");
  registry->InfoPrintf("found %d connectors", 3);
  registry->Debug("dropped by the root level");
  // The e with an acute accent, U+00E9, must reach the file as the two UTF-8 bytes C3 A9, which
  // covers the way from UTF-16 through wchar_t to the configured encoding.
  LoggingManager::GetLogger(u"TesmoBridge")->Trace(u"per-logger level \u00e9");
  EXPECT_FALSE(registry->IsSeverityEnabled(DEBUG));
  // The level is set on the log4cxx logger of that name, which the ILogger fetched earlier also
  // uses, so `registry` passes DEBUG from here on without being fetched again.
  ASSERT_EQ(LoggingConfig::SetSeverity("TesmoBridgeRegistry", DEBUG), 0);
  EXPECT_TRUE(registry->IsSeverityEnabled(DEBUG));
  registry->Debug("now passes");
  registry->Fatal("fatal");
  LoggingManager::GetLogger("TesmoBridgeRegistry")->Warning("warned");
  // Reading before deactivation works because the appender's writer hands over an event in one
  // write and buffers nothing between events. WARNING comes out under log4cxx's name, WARN.
  EXPECT_EQ(ReadFile(log_),
            "INFO TesmoBridgeRegistry found 3 connectors\n"
            "TRACE TesmoBridge per-logger level \xC3\xA9\n"
            "DEBUG TesmoBridgeRegistry now passes\n"
            "FATAL TesmoBridgeRegistry fatal\n"
            "WARN TesmoBridgeRegistry warned\n");
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 0);
}

// googletest allows no dot in a test name, so the first character is skipped: ".xml" gives "xml".
INSTANTIATE_TEST_SUITE_P(Formats, Log4cxxProviderTest, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.extension + 1); });

TEST(Log4cxxProviderFailureTest, MissingConfigurationFileFailsTheActivation) {
  LoggingConfig::SetOption(u"CONFIG_FILE", u"/no/such/folder/logging.config.xml");
  EXPECT_EQ(LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER), 0x8000);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
}

namespace fs = std::filesystem;

// An XML configuration whose root logs "%m%n" to one appender of `appenderClass` on `file`.
std::string XmlConfiguration(const std::string& file, bool append = true,
                             const std::string& appenderClass = "org.apache.log4j.FileAppender") {
  // The file and class names are pasted in without XML escaping, so they must hold no character
  // such as & or <. The root is at trace, so no message is lost to a level.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
         "  <appender name=\"file\" class=\"" +
         appenderClass +
         "\">\n"
         "    <param name=\"File\" value=\"" +
         file +
         "\"/>\n"
         "    <param name=\"Append\" value=\"" +
         (append ? "true" : "false") +
         "\"/>\n"
         "    <param name=\"Encoding\" value=\"UTF-8\"/>\n"
         "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
         "      <param name=\"ConversionPattern\" value=\"%m%n\"/>\n"
         "    </layout>\n"
         "  </appender>\n"
         "  <root><priority value=\"trace\"/><appender-ref ref=\"file\"/></root>\n"
         "</log4j:configuration>\n";
}

// Activates the provider with the configuration `text` written to `config`; the result.
int ActivateWith(const fs::path& config, const std::string& text) {
  // -1 differs from both 0 and the provider's 0x8000, so a configuration that could not be written
  // is not taken for one that was refused.
  if (!test_support::WriteFile(config, text)) return -1;
  LoggingConfig::SetOption(u"CONFIG_FILE", platform::FromHostPath(config.string()).c_str());
  return LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER);
}

class Log4cxxLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::UnsetEnv("EMERGENCY_LOGGING"); }
  test_support::TempFolder folder_{"kv_log4cxx_"};
};

// A file that a configuration names, in a folder that everyone may write, where another user
// planted a link, a FIFO or a file of their own: the configuration is refused with a line naming
// the file and why, nothing is written through the link (Append=false truncates nothing), and the
// activation does not wait on the FIFO.
TEST_F(Log4cxxLogFileTest, RefusesWhatAnotherUserPlantedAtAConfiguredName) {
  const fs::path shared = folder_ / "shared";
  fs::create_directory(shared);
  // Mode 1777, as /tmp usually has: everyone may create entries, but the sticky bit keeps users
  // from removing or renaming those of others.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path privateFile = folder_ / "private.txt";
  ASSERT_TRUE(test_support::WriteFile(privateFile, "secret\n"));
  // `plant` returns 0 on success, like the system calls it wraps. `reason` is the end of the
  // refusal line, and `appenderClass` varies so that several of the registered class names are
  // exercised.
  struct Case {
    const char* name;
    std::function<int(const fs::path&)> plant;  // as the other user
    const char* reason;
    const char* appenderClass;
  };
  const Case cases[] = {
      {"link to a private file",
       [&](const fs::path& at) { return ::symlink(privateFile.c_str(), at.c_str()); },
       "it is a symbolic link", "org.apache.log4j.FileAppender"},
      {"dangling link",
       [&](const fs::path& at) { return ::symlink((folder_ / "made.txt").c_str(), at.c_str()); },
       "it is a symbolic link", "FileAppender"},
      {"FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666); }, "it is a FIFO",
       "log4cxx.FileAppender"},
      {"file of another user",
       [](const fs::path& at) {
         // The chmod undoes what the umask took from the mode, so this user could write the file
         // and the refusal can come only from its ownership.
         return test_support::WriteFile(at, "theirs\n") && ::chmod(at.c_str(), 0666) == 0 ? 0 : 1;
       },
       "it is a file of another user", "org.apache.log4j.FileAppender"},
      {"link for a rolling appender",
       [&](const fs::path& at) { return ::symlink(privateFile.c_str(), at.c_str()); },
       "it is a symbolic link", "org.apache.log4j.rolling.RollingFileAppender"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = shared / ("run" + std::to_string(i) + ".log");
    // The increment comes after the log's name is made, so log and configuration of a case share a
    // number. The check of run3.log below relies on this order: it is the fourth case, the file of
    // another user.
    const fs::path config = folder_ / ("config" + std::to_string(i++) + ".xml");
    // A plant that failed would leave an ordinary free name, and the activation below would
    // succeed for the wrong reason, so the test stops here.
    ASSERT_EQ(test_support::RunAsOtherUser([&] { return c.plant(log); }), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ActivateWith(config, XmlConfiguration(log.string(), false, c.appenderClass)), 0x8000);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two lines are expected: this one from opening the log file, and the next from Initialize,
    // which sees that the count of refused files rose during the configuration.
    EXPECT_NE(err.find("kovranelog4cxxR02: the log file '" + log.string() +
                       "' cannot be used: " + c.reason + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kovranelog4cxxR02: the logging configuration '" +
                       platform::Utf16ToUtf8(platform::FromHostPath(config.string())) +
                       "' names a log file that cannot be used\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(LoggingConfig::IsProviderActive());
  }
  EXPECT_EQ(test_support::ReadFile(privateFile), "secret\n");
  // symlink_status looks at made.txt itself without following links; the file would exist if the
  // dangling link had been opened for creation.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "made.txt")));
  EXPECT_EQ(test_support::ReadFile(shared / "run3.log"), "theirs\n");

  // The user's own file there is used, and Append=false empties it.
  ASSERT_TRUE(test_support::WriteFile(shared / "own.log", "old\n"));
  // The refusals above stay in the process-wide count. This activation still succeeds because
  // Initialize compares the count before and after its own configuration, not with zero.
  ASSERT_EQ(
      ActivateWith(folder_ / "own.xml", XmlConfiguration((shared / "own.log").string(), false)), 0);
  LoggingManager::GetLogger("Own")->Error("mine");
  EXPECT_EQ(test_support::ReadFile(shared / "own.log"), "mine\n");
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 0);
}

// A configuration that cannot be used fails the activation with a line that says why.
TEST_F(Log4cxxLogFileTest, ConfigurationThatCannotBeUsedSaysWhy) {
  fs::create_directory(folder_ / "folder.log");
  struct Case {
    const char* name;
    const char* file;  // in the temporary folder
    std::string text;
    std::string line;  // expected on standard error
  };
  // The appender has a layout but no File option, so its activation gets an empty name and counts
  // as a refused log file.
  const std::string properties =
      "log4j.rootLogger=INFO, F\n"
      "log4j.appender.F=org.apache.log4j.FileAppender\n"
      "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n";
  // The cases reach the three problems Initialize tells apart, in its order of checking: status,
  // refused files, then appenders. The last three end in the same line because they differ only in
  // why the file was refused.
  const Case cases[] = {
      {"not XML", "broken.xml", "this is not XML\n", "cannot be read"},
      {"no appender", "none.properties", "log4j.rootLogger=INFO\n", "gives no logger an appender"},
      {"file is a folder", "folder.xml", XmlConfiguration((folder_ / "folder.log").string()),
       "names a log file that cannot be used"},
      {"missing folder", "missing.xml", XmlConfiguration((folder_ / "none" / "x.log").string()),
       "names a log file that cannot be used"},
      {"no file named", "unnamed.properties", properties, "names a log file that cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = folder_ / c.file;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ActivateWith(config, c.text), 0x8000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kovranelog4cxxR02: the logging configuration '" +
                       platform::Utf16ToUtf8(platform::FromHostPath(config.string())) + "' " +
                       c.line + "\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(LoggingConfig::IsProviderActive());
  }
  testing::internal::CaptureStderr();
  // ActivateWith would create the file, so the option is set by hand. Initialize returns here
  // before log4cxx is asked to read anything.
  LoggingConfig::SetOption(u"CONFIG_FILE",
                           platform::FromHostPath((folder_ / "gone.xml").string()).c_str());
  EXPECT_EQ(LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER), 0x8000);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("' does not exist"), std::string::npos);
}

// A full disk under a FileAppender: no exception reaches the caller, lines that do not fit are
// lost whole and counted, and the lines written once there is room are whole.
TEST_F(Log4cxxLogFileTest, FullDiskLosesWholeLinesWithoutAnException) {
  test_support::SmallTmpfs disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // Shared by the callbacks below: `open` sets it and `log` uses it, so `open` must have succeeded
  // before the first message.
  ILogger* logger = nullptr;
  // With the layout "%m%n" a message of 39 characters makes a line of 40 bytes, and the line
  // equals the text, hence the plain `lineOf`. `who` is the prefix that Report puts before its
  // lines.
  test_support::ExpectFullDiskLosesWholeLines(
      disk, {.who = "kovranelog4cxxR02",
             .shownPath = (disk / "run.log").string(),
             .text = std::string(39, 'x'),
             .open =
                 [&] {
                   // The configuration lies in the temporary folder, not on the small disk, so it
                   // takes none of the space being filled.
                   if (ActivateWith(folder_ / "disk.xml",
                                    XmlConfiguration((disk / "run.log").string())) != 0) {
                     return false;
                   }
                   logger = LoggingManager::GetLogger("Disk");
                   return true;
                 },
             .log = [&](const std::string& text) { logger->Info(text.c_str()); },
             .lineOf = [](const std::string& text) { return text; }});
  // Closes the log while `disk` still exists; the appender has the file open there until now.
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 0);
}

// Four processes with one configuration (as the disclose hosts of a run) append lines of 5 KB to
// one file: every line arrives whole.
TEST_F(Log4cxxLogFileTest, FourProcessesNeverCutEachOthersLines) {
  const fs::path log = folder_ / "shared.log";
  const fs::path config = folder_ / "shared.xml";
  // Written once, before the processes start. It relies on the default Append=true: with false,
  // each activation would empty the file and lose lines already written by the others.
  ASSERT_TRUE(test_support::WriteFile(config, XmlConfiguration(log.string())));
  test_support::ExpectFourProcessesNeverCutEachOthersLines(
      log, "", [&](int, const std::vector<std::string>& lines) {
        LoggingConfig::SetOption(u"CONFIG_FILE", platform::FromHostPath(config.string()).c_str());
        if (LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER) != 0) return false;
        // The limit has to exceed the 5 KB lines, about 5120 bytes, so that a message is not cut
        // before it reaches the appender.
        LoggingConfig::SetMaxMessageSize(8192);
        ILogger* logger = LoggingManager::GetLogger("Host");
        // No deactivation is needed for the lines to arrive, since the writer keeps nothing back
        // after an event.
        for (const std::string& line : lines) logger->Info(line.c_str());
        return true;
      });
}

}  // namespace
