// Without a test sink, registry log lines go to the logging system under "TesmoBridgeRegistry".
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/paths.h>
#include "bridge_assign/registry/registry_services.h"

using namespace NativeLogging;

TEST(RegistryLogTest, ReachesTheActiveProvider) {
  // The random number keeps test runs on the same machine from sharing a log file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("registry_log_" + std::to_string(std::random_device{}()) + ".log");
  ASSERT_EQ(
      0, LoggingConfig::SetOption(u"OUTPUT_FILE", platform::FromHostPath(file.string()).c_str()));
  // The threshold lets ERROR and INFO through and holds back the TRACE line written below.
  ASSERT_EQ(0, LoggingConfig::SetOption(u"DEFAULT_SEVERITY", u"INFO"));
  ASSERT_EQ(0, LoggingConfig::ActivateProvider(SIMPLE_FILE_PROVIDER));

  // In these formats %ls takes a UTF-16 string, and %% prints a single percent sign.
  RegistryLog(RegistryLogSeverity::ERROR, "%ls failed with %d%%", u"Insert", 5);
  RegistryLog(RegistryLogSeverity::INFO, "Updating %ls", u"x");
  RegistryLog(RegistryLogSeverity::TRACE, "below the threshold");
  // The provider is stopped before its file is read back and removed.
  EXPECT_EQ(0, LoggingConfig::DeactivateProvider());

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  // The severity is padded to nine characters, so the names line up.
  EXPECT_EQ(
      "ERROR    TesmoBridgeRegistry  Insert failed with 5%\n"
      "INFO     TesmoBridgeRegistry  Updating x\n",
      text.str());
  std::filesystem::remove(file);
}
