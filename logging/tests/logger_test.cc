#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/logging_config.h"
#include "platform/environment.h"
#include "recording_provider.h"

using namespace NativeLogging;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UnsetEnv("EMERGENCY_LOGGING");
    platform::UnsetEnv("EMERGENCY_LOGGING_SEVERITY");
  }
  // Activates a recording provider that the test keeps (the subsystem never frees it).
  RecordingProvider* Activate() {
    static RecordingProvider* provider = new RecordingProvider();
    EXPECT_EQ(LoggingConfig::ActivateProvider(provider), 0);
    return provider;
  }
};

TEST_F(LoggerTest, CacheMatchesNamesExactly) {
  ILogger* upper = LoggingManager::GetLogger(u"Space");
  EXPECT_NE(upper, LoggingManager::GetLogger(u"space"));
  EXPECT_EQ(upper, LoggingManager::GetLogger("Space"));
  EXPECT_EQ(upper, LoggingManager::GetLogger(u"Space"));
  // A null UTF-8 name is the empty name.
  EXPECT_EQ(LoggingManager::GetLogger(static_cast<const char*>(nullptr)),
            LoggingManager::GetLogger(u""));
}

TEST_F(LoggerTest, NullArgumentsThrowWithTheirNames) {
  auto expectThrow = [](auto call, const char* name) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), name);
    }
  };
  expectThrow([] { LoggingManager::GetLogger(static_cast<const WChar*>(nullptr)); }, "nameSpace");
  expectThrow([] { LoggingManager::CreateUncachedLogger(nullptr); }, "nameSpace");
  expectThrow([] { LoggingManager::DestroyUncachedLogger(nullptr); }, "pLogger");
  expectThrow([] { LoggingConfig::ActivateProvider(static_cast<ILogProvider*>(nullptr)); },
              "pProvider");
  expectThrow([] { LoggingConfig::LoadAndActivateProvider(nullptr); }, "moduleName");
}

TEST_F(LoggerTest, SilentWithoutProviderThenLogsThroughTheActivatedOne) {
  ILogger* logger = LoggingManager::GetLogger("Early");
  EXPECT_FALSE(logger->IsSeverityEnabled(FATAL));
  logger->Fatal("lost");
  RecordingProvider* provider = Activate();
  ASSERT_TRUE(logger->IsSeverityEnabled(TRACE));
  logger->Info("kept");
  ASSERT_EQ(provider->messages.size(), 1u);
  EXPECT_EQ(provider->messages[0].nameSpace, u"Early");
  EXPECT_EQ(provider->messages[0].severity, INFO);
  EXPECT_EQ(provider->messages[0].text, u"kept");
}

TEST_F(LoggerTest, EveryOperationReachesTheProviderWithItsSeverityAndWidth) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger(u"Ops");
  logger->Fatal("f");
  logger->Error(u"e");
  logger->WarningPrintf("%d", 2);
  logger->InfoPrintf(u"%ls", u"i");
  logger->Debug("d");
  logger->TracePrintf(u"t%d", 5);
  logger->Message(ERROR, "m");
  logger->MessagePrintf("Other", WARNING, "%s-%d", "x", 1);
  logger->MessagePrintf(u"Other", INFO, u"%ls", u"w");
  logger->Message(u"Third", DEBUG, u"plain");
  struct Expected {
    const char16_t* nameSpace;
    SEVERITY severity;
    const char16_t* text;
    bool narrow;
  } expected[] = {
      {u"Ops", FATAL, u"f", true},         {u"Ops", ERROR, u"e", false},
      {u"Ops", WARNING, u"2", true},       {u"Ops", INFO, u"i", false},
      {u"Ops", DEBUG, u"d", true},         {u"Ops", TRACE, u"t5", false},
      {u"Ops", ERROR, u"m", true},         {u"Other", WARNING, u"x-1", true},
      {u"Other", INFO, u"w", false},       {u"Third", DEBUG, u"plain", false},
  };
  ASSERT_EQ(provider->messages.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(provider->messages[i].nameSpace, expected[i].nameSpace);
    EXPECT_EQ(provider->messages[i].severity, expected[i].severity);
    EXPECT_EQ(provider->messages[i].text, expected[i].text);
    EXPECT_EQ(provider->messages[i].narrow, expected[i].narrow);
  }
}

TEST_F(LoggerTest, DisabledSeverityIsNeitherFormattedNorSent) {
  RecordingProvider* provider = Activate();
  provider->threshold = ERROR;
  ILogger* logger = LoggingManager::GetLogger("Quiet");
  // Formatting this argument would read from an invalid address.
  logger->WarningPrintf("%s", reinterpret_cast<const char*>(16));
  logger->InfoPrintf(u"%ls", reinterpret_cast<const WChar*>(16));
  logger->Warning("no");
  EXPECT_TRUE(provider->messages.empty());
}

TEST_F(LoggerTest, NarrowPlainTextIsCutByBytesAtTheMaximumSize) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Cut");
  for (unsigned size : {1024u, 16u, 600u}) {
    SCOPED_TRACE(size);
    LoggingConfig::SetMaxMessageSize(size);
    provider->messages.clear();
    std::string fits(size - 1, 'a');
    std::string over(size, 'b');
    logger->Error(fits.c_str());
    logger->Error(over.c_str());
    // Wide text is never cut.
    std::u16string wide(size + 5, u'c');
    logger->Error(wide.c_str());
    ASSERT_EQ(provider->messages.size(), 3u);
    EXPECT_EQ(provider->messages[0].text.size(), size - 1);
    EXPECT_EQ(provider->messages[1].text, std::u16string(size - 1, u'b'));
    EXPECT_EQ(provider->messages[2].text, wide);
  }
}

TEST_F(LoggerTest, FormattedTextIsCutToTheBuffer) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Fmt");
  for (unsigned size : {8u, 300u, 1024u, 0u}) {
    SCOPED_TRACE(size);
    LoggingConfig::SetMaxMessageSize(size);
    provider->messages.clear();
    std::string long_text(2000, 'z');
    logger->ErrorPrintf("%s", long_text.c_str());
    logger->ErrorPrintf(u"%S", long_text.c_str());
    ASSERT_EQ(provider->messages.size(), 2u);
    size_t kept = size > 0 ? size - 1 : 0;
    EXPECT_EQ(provider->messages[0].text, std::u16string(kept, u'z'));
    EXPECT_EQ(provider->messages[1].text, std::u16string(kept, u'z'));
  }
  EXPECT_EQ(LoggingConfig::SetMaxMessageSize(2048), 2048u);
}

TEST_F(LoggerTest, DestroyingACachedLoggerTakesItOutOfTheCacheButKeepsItValid) {
  RecordingProvider* provider = Activate();
  ILogger* cached = LoggingManager::GetLogger(u"Shared");
  EXPECT_EQ(LoggingManager::DestroyUncachedLogger(cached), 0);
  ILogger* fresh = LoggingManager::GetLogger(u"Shared");
  EXPECT_NE(fresh, cached);
  // Holders of the old pointer do not crash; it is silent now.
  cached->Error("old");
  fresh->Error("new");
  ASSERT_EQ(provider->messages.size(), 1u);
  EXPECT_EQ(provider->messages[0].text, u"new");
}

TEST_F(LoggerTest, DestroyingAnUncachedLoggerLeavesTheCachedOneOfTheSameName) {
  RecordingProvider* provider = Activate();
  ILogger* cached = LoggingManager::GetLogger(u"Same");
  ILogger* uncached = LoggingManager::CreateUncachedLogger(u"Same");
  EXPECT_NE(cached, uncached);
  uncached->Error("u");
  size_t before = provider->destroyed;
  EXPECT_EQ(LoggingManager::DestroyUncachedLogger(uncached), 0);
  EXPECT_EQ(provider->destroyed, before + 1);
  EXPECT_EQ(LoggingManager::GetLogger(u"Same"), cached);
  cached->Error("c");
  ASSERT_EQ(provider->messages.size(), 2u);
  EXPECT_EQ(provider->messages[1].text, u"c");
}

TEST_F(LoggerTest, ForeignLoggerIsRejected) {
  struct NotOurs : ILogger {
    bool IsSeverityEnabled(SEVERITY) override { return false; }
    void Message(const char*, SEVERITY, const char*) override {}
    void Message(const WChar*, SEVERITY, const WChar*) override {}
    void Message(SEVERITY, const char*) override {}
    void Message(SEVERITY, const WChar*) override {}
    void MessagePrintf(const char*, SEVERITY, const char*, ...) override {}
    void MessagePrintf(const WChar*, SEVERITY, const WChar*, ...) override {}
    void MessagePrintf(SEVERITY, const char*, ...) override {}
    void MessagePrintf(SEVERITY, const WChar*, ...) override {}
    void MessageVPrintf(const char*, SEVERITY, const char*, va_list) override {}
    void MessageVPrintf(const WChar*, SEVERITY, const WChar*, va_list) override {}
    void MessageVPrintf(SEVERITY, const char*, va_list) override {}
    void MessageVPrintf(SEVERITY, const WChar*, va_list) override {}
    void Fatal(const char*) override {}
    void Fatal(const WChar*) override {}
    void FatalPrintf(const char*, ...) override {}
    void FatalPrintf(const WChar*, ...) override {}
    void Error(const char*) override {}
    void Error(const WChar*) override {}
    void ErrorPrintf(const char*, ...) override {}
    void ErrorPrintf(const WChar*, ...) override {}
    void Warning(const char*) override {}
    void Warning(const WChar*) override {}
    void WarningPrintf(const char*, ...) override {}
    void WarningPrintf(const WChar*, ...) override {}
    void Info(const char*) override {}
    void Info(const WChar*) override {}
    void InfoPrintf(const char*, ...) override {}
    void InfoPrintf(const WChar*, ...) override {}
    void Debug(const char*) override {}
    void Debug(const WChar*) override {}
    void DebugPrintf(const char*, ...) override {}
    void DebugPrintf(const WChar*, ...) override {}
    void Trace(const char*) override {}
    void Trace(const WChar*) override {}
    void TracePrintf(const char*, ...) override {}
    void TracePrintf(const WChar*, ...) override {}
  } foreign;
  EXPECT_THROW(LoggingManager::DestroyUncachedLogger(&foreign), std::invalid_argument);
}

}  // namespace
