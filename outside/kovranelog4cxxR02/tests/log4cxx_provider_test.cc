#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../../../logging/tests/unique_name.h"

#include "logging/logger.h"
#include "logging/logging_config.h"
#include "platform/environment.h"
#include "platform/unicode.h"

using namespace NativeLogging;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct ConfigCase {
  const char* extension;
  const char* text;  // "@LOG@" stands for the log file
};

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
    text.replace(text.find("@LOG@"), 5, log_);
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

  ILogger* registry = LoggingManager::GetLogger("TesmoBridgeRegistry");
  registry->InfoPrintf("found %d connectors", 3);
  registry->Debug("dropped by the root level");
  LoggingManager::GetLogger(u"TesmoBridge")->Trace(u"per-logger level \u00e9");
  EXPECT_FALSE(registry->IsSeverityEnabled(DEBUG));
  ASSERT_EQ(LoggingConfig::SetSeverity("TesmoBridgeRegistry", DEBUG), 0);
  EXPECT_TRUE(registry->IsSeverityEnabled(DEBUG));
  registry->Debug("now passes");
  registry->Fatal("fatal");
  LoggingManager::GetLogger("TesmoBridgeRegistry")->Warning("warned");
  EXPECT_EQ(ReadFile(log_),
            "INFO TesmoBridgeRegistry found 3 connectors\n"
            "TRACE TesmoBridge per-logger level \xC3\xA9\n"
            "DEBUG TesmoBridgeRegistry now passes\n"
            "FATAL TesmoBridgeRegistry fatal\n"
            "WARN TesmoBridgeRegistry warned\n");
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Log4cxxProviderTest, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.extension + 1); });

TEST(Log4cxxProviderFailureTest, MissingConfigurationFileFailsTheActivation) {
  LoggingConfig::SetOption(u"CONFIG_FILE", u"/no/such/folder/logging.config.xml");
  EXPECT_EQ(LoggingConfig::ActivateProvider(LOG4CXX_PROVIDER), 0x8000);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
}

}  // namespace
