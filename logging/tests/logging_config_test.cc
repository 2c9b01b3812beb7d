/*
 * Checks how a logging provider is put in charge and taken out again, and what loggers do while
 * there is none. Options are stored first and replayed into the provider on activation, and
 * deactivation frees the loggers' contexts and forgets the options. With no provider active, the
 * EMERGENCY_LOGGING variables decide whether a console or file provider steps in. The state is
 * shared and several tests end with their provider still active, so each test counts on starting
 * with none activated, as in a process of its own.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "unique_name.h"

#include <kovrane/logging/log_provider_proxy.h>
#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/environment.h>
#include "recording_provider.h"
#include "status_codes.h"

using namespace NativeLogging;

namespace {

class LoggingConfigTest : public ::testing::Test {
 protected:
  // An inherited value would bring in the emergency provider and change what loggers do. Only the
  // environment is reset here, not the logging system.
  void SetUp() override {
    platform::UnsetEnv("EMERGENCY_LOGGING");
    platform::UnsetEnv("EMERGENCY_LOGGING_SEVERITY");
  }
};

// The second ALPHA value replaces the first, and replay goes by key, not by call: ZETA=1, ALPHA=2,
// ALPHA=3 arrive as ALPHA=3, ZETA=1 and then Initialize.
TEST_F(LoggingConfigTest, StoredOptionsReachTheProviderBeforeItStartsInKeyOrder) {
  auto* provider = new RecordingProvider();
  EXPECT_EQ(LoggingConfig::SetOption(u"ZETA", u"1"), 0);
  EXPECT_EQ(LoggingConfig::SetOption(u"ALPHA", u"2"), 0);
  EXPECT_EQ(LoggingConfig::SetOption(u"ALPHA", u"3"), 0);
  EXPECT_EQ(LoggingConfig::SetOption(nullptr, u"x"), kError);
  EXPECT_EQ(LoggingConfig::SetOption(u"x", nullptr), kError);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
  ASSERT_EQ(LoggingConfig::ActivateProvider(provider), 0);
  EXPECT_TRUE(LoggingConfig::IsProviderActive());
  std::vector<std::u16string> expected = {u"SetOption ALPHA=3", u"SetOption ZETA=1", u"Initialize"};
  EXPECT_EQ(provider->events, expected);
  // Too late for the running provider.
  EXPECT_EQ(LoggingConfig::SetOption(u"LATE", u"4"), 0);
  EXPECT_EQ(provider->events, expected);
}

TEST_F(LoggingConfigTest, SecondActivationIsRefused) {
  auto* first = new RecordingProvider();
  // Can live on the stack because a refused provider is not kept, nor even initialized.
  RecordingProvider second;
  ASSERT_EQ(LoggingConfig::ActivateProvider(first), 0);
  EXPECT_EQ(LoggingConfig::ActivateProvider(&second), kError);
  EXPECT_EQ(LoggingConfig::ActivateProvider(CONSOLE_PROVIDER), kError);
  EXPECT_EQ(second.initializeCalls, 0);
  LoggingManager::GetLogger("Who")->Error("x");
  EXPECT_EQ(first->messages.size(), 1u);
}

TEST_F(LoggingConfigTest, SeverityAndOptionCallsNeedAnActiveProvider) {
  WChar buffer[16] = u"untouched";
  EXPECT_EQ(LoggingConfig::SetSeverity("Space", INFO), kError);
  EXPECT_EQ(LoggingConfig::GetOption(u"X", buffer, 16), kError);
  auto* provider = new RecordingProvider();
  ASSERT_EQ(LoggingConfig::ActivateProvider(provider), 0);
  // FATAL is 0 and the less urgent severities are negative, so -6 falls below the lowest and 1
  // above the highest. Both overloads must refuse them.
  for (int bad : {-6, 1}) {
    EXPECT_EQ(LoggingConfig::SetSeverity("Space", static_cast<SEVERITY>(bad)), kError);
    EXPECT_EQ(LoggingConfig::SetSeverity(u"Space", static_cast<SEVERITY>(bad)), kError);
  }
  EXPECT_EQ(LoggingConfig::SetSeverity(static_cast<const char*>(nullptr), INFO), kError);
  EXPECT_EQ(LoggingConfig::SetSeverity("Space", TRACE), 0);
  EXPECT_EQ(LoggingConfig::SetSeverity(u"Space", FATAL), 0);
  EXPECT_EQ(provider->events.back(), u"SetSeverity Space");
  // The recording provider answers with the option's own name, so NAME in the buffer shows that
  // the call reached it.
  EXPECT_EQ(LoggingConfig::GetOption(u"NAME", buffer, 16), 0);
  EXPECT_EQ(std::u16string(buffer), u"NAME");
  EXPECT_EQ(LoggingConfig::GetOption(nullptr, buffer, 16), kError);
  EXPECT_EQ(LoggingConfig::GetOption(u"NAME", nullptr, 16), kError);
}

TEST_F(LoggingConfigTest, UnknownTypeAndMissingInteropLibraryFail) {
  EXPECT_EQ(LoggingConfig::ActivateProvider(static_cast<LoggingProviderType>(0)), kError);
  EXPECT_EQ(LoggingConfig::ActivateProvider(static_cast<LoggingProviderType>(5)), kError);
  EXPECT_EQ(LoggingConfig::LoadAndActivateProvider(u"NoSuchProviderR02.dll"), kError);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
}

// Logger A exists before activation and B comes after it, yet both hold a context from the
// provider, hence two live ones. Deactivation gives both back and returns what Uninitialize
// returned, here 7.
TEST_F(LoggingConfigTest, DeactivationFreesContextsStopsAndForgetsOptions) {
  auto* provider = new RecordingProvider();
  provider->uninitializeResult = 7;
  LoggingManager::GetLogger("A");
  LoggingConfig::SetOption(u"OPT", u"v");
  ASSERT_EQ(LoggingConfig::ActivateProvider(provider), 0);
  LoggingManager::GetLogger("B");
  EXPECT_EQ(provider->live.size(), 2u);
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 7);
  EXPECT_TRUE(provider->live.empty());
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
  EXPECT_EQ(provider->events.back(), u"Uninitialize");
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), kError);
  // Loggers are silent now, and the options are gone for the next provider.
  LoggingManager::GetLogger("A")->Fatal("x");
  auto* next = new RecordingProvider();
  ASSERT_EQ(LoggingConfig::ActivateProvider(next), 0);
  EXPECT_EQ(next->events, std::vector<std::u16string>{u"Initialize"});
  LoggingManager::GetLogger("A")->Fatal("y");
  ASSERT_EQ(next->messages.size(), 1u);
  // The Fatal call made between the two providers reached neither of them.
  EXPECT_TRUE(provider->messages.empty());
}

// Activation passes on the error from Initialize, and loggers stay with the emergency console. The
// early logger moves to a provider only once one has started successfully.
TEST_F(LoggingConfigTest, FailedInitializeLeavesNoProviderInCharge) {
  platform::SetEnv("EMERGENCY_LOGGING", "CONSOLE");
  ILogger* early = LoggingManager::GetLogger("Early");
  auto* failing = new RecordingProvider(kError);
  EXPECT_EQ(LoggingConfig::ActivateProvider(failing), kError);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
  // The early logger's context came from the emergency provider and is never handed over.
  testing::internal::CaptureStdout();
  early->Error("to the emergency console");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("to the emergency console"), std::string::npos);
  EXPECT_TRUE(failing->messages.empty());
  // A working provider can still be activated afterwards.
  auto* working = new RecordingProvider();
  ASSERT_EQ(LoggingConfig::ActivateProvider(working), 0);
  early->Error("now here");
  ASSERT_EQ(working->messages.size(), 1u);
}

// An uncached logger gets no new context on activation, so it still holds the one from the
// emergency console and goes silent. Handing that context to the new provider, even to destroy it,
// would fail the test in the recording provider's ownership check.
TEST_F(LoggingConfigTest, UncachedLoggerFromBeforeActivationNeverHandsItsContextOver) {
  platform::SetEnv("EMERGENCY_LOGGING", "console");
  ILogger* uncached = LoggingManager::CreateUncachedLogger(u"Mine");
  auto* provider = new RecordingProvider();
  ASSERT_EQ(LoggingConfig::ActivateProvider(provider), 0);
  EXPECT_FALSE(uncached->IsSeverityEnabled(FATAL));
  uncached->Fatal("silent");
  EXPECT_EQ(LoggingManager::DestroyUncachedLogger(uncached), 0);
  EXPECT_EQ(provider->destroyed, 0);
  EXPECT_TRUE(provider->messages.empty());
}

struct EmergencyCase {
  const char* logging;
  const char* severity;  // null: unset
  bool warningWritten;
  bool infoWritten;
};

// GoogleTest finds this through the parameter's namespace and prints the case with it. A null
// severity needs a text of its own, as streaming a null char pointer is undefined.
void PrintTo(const EmergencyCase& c, std::ostream* out) {
  *out << "EMERGENCY_LOGGING=" << c.logging
       << " EMERGENCY_LOGGING_SEVERITY=" << (c.severity ? c.severity : "(unset)");
}

class EmergencyConsoleTest : public LoggingConfigTest,
                             public ::testing::WithParamInterface<EmergencyCase> {};

TEST_P(EmergencyConsoleTest, WritesWhatTheThresholdPasses) {
  const EmergencyCase& c = GetParam();
  // The variables have to be set before GetLogger, which is where the emergency provider gets
  // evaluated.
  platform::SetEnv("EMERGENCY_LOGGING", c.logging);
  if (c.severity != nullptr) platform::SetEnv("EMERGENCY_LOGGING_SEVERITY", c.severity);
  ILogger* logger = LoggingManager::GetLogger("Emergency");
  testing::internal::CaptureStdout();
  logger->Warning("warning text");
  logger->Info("info text");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("WARNING  Emergency            warning text\n") != std::string::npos,
            c.warningWritten)
      << out;
  EXPECT_EQ(out.find("info text") != std::string::npos, c.infoWritten) << out;
}

// Both variables ignore case. A missing or unknown severity means WARNING, so the warning is
// written and the info is not; ERROR drops both. The provider name must match as a whole: CONSOLEX
// selects nothing, even with TRACE.
INSTANTIATE_TEST_SUITE_P(Cases, EmergencyConsoleTest,
                         ::testing::Values(EmergencyCase{"console", nullptr, true, false},
                                           EmergencyCase{"CONSOLE", "trace", true, true},
                                           EmergencyCase{"Console", "TrAcE", true, true},
                                           EmergencyCase{"CONSOLE", "ERROR", false, false},
                                           EmergencyCase{"CONSOLE", "bogus", true, false},
                                           EmergencyCase{"CONSOLEX", "TRACE", false, false},
                                           EmergencyCase{"", "TRACE", false, false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The word FILE alone still selects the file provider, so the state is File, but there is no path
// to open and the message is lost.
TEST_F(LoggingConfigTest, EmergencyFileAloneHasNoPathAndWritesNothing) {
  platform::SetEnv("EMERGENCY_LOGGING", "FILE");
  ILogger* logger = LoggingManager::GetLogger("E");
  logger->Fatal("nowhere");
  EXPECT_EQ(LogProviderProxy::Get().Emergency().GetState(), EmergencyLogProvider::File);
  WChar path[64] = u"x";
  EXPECT_EQ(LogProviderProxy::Get().Emergency().Current()->GetOption(u"OUTPUT_FILE", path, 64), 0);
  EXPECT_EQ(std::u16string(path), u"");
}

// Five characters are skipped, the word and one separator: a colon here, an equals sign in the
// next test.
TEST_F(LoggingConfigTest, EmergencyFileTakesThePathFromTheSixthCharacter) {
  // Nine characters: the path is the last four.
  platform::SetEnv("EMERGENCY_LOGGING", "file:abcd");
  LoggingManager::GetLogger("E");
  WChar path[64] = u"";
  ASSERT_NE(LogProviderProxy::Get().Emergency().Current(), nullptr);
  LogProviderProxy::Get().Emergency().Current()->GetOption(u"OUTPUT_FILE", path, 64);
  EXPECT_EQ(std::u16string(path), u"abcd");
}

TEST_F(LoggingConfigTest, EmergencyFileWritesAtItsSeverity) {
  std::string file = UniqueTempPath("emergency_file_test") + ".log";
  std::remove(file.c_str());
  platform::SetEnv("EMERGENCY_LOGGING", ("FILE=" + file).c_str());
  platform::SetEnv("EMERGENCY_LOGGING_SEVERITY", "info");
  ILogger* logger = LoggingManager::GetLogger("Host");
  logger->Info("started");
  logger->Debug("dropped");
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "INFO     Host                 started\n");
  std::remove(file.c_str());
}

// While a provider is active, GetLogger does not evaluate the variables and the state stays
// NotEvaluated. After deactivation the next logger triggers the evaluation, so a value set in the
// meantime counts.
TEST_F(LoggingConfigTest, DeactivationLetsTheEmergencyProviderBeEvaluatedAgain) {
  ASSERT_EQ(LoggingConfig::ActivateProvider(new RecordingProvider()), 0);
  LoggingManager::GetLogger("X");
  EXPECT_EQ(LogProviderProxy::Get().Emergency().GetState(), EmergencyLogProvider::NotEvaluated);
  platform::SetEnv("EMERGENCY_LOGGING", "CONSOLE");
  ASSERT_EQ(LoggingConfig::DeactivateProvider(), 0);
  ILogger* logger = LoggingManager::GetLogger("AfterwardsNew");
  EXPECT_EQ(LogProviderProxy::Get().Emergency().GetState(), EmergencyLogProvider::Console);
  EXPECT_TRUE(logger->IsSeverityEnabled(WARNING));
}

}  // namespace
