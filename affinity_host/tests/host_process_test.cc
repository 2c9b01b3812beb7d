// Start-up of the console programs and the connector loading they export, in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <kovrane/affinity_host/connector_entry_points.h>
#include <kovrane/affinity_host/host_process.h>
#include <kovrane/affinity_host/registry_utils.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>

namespace {

// Builds the connector's path in host form, converts it to the Windows form and lets SetName
// normalise it; a text that SetName refuses would come back as an empty name.
KvFileName ConnectorName(const char* fileName) {
  std::string path = KOVRANE_TEST_CONNECTOR_DIR "/";
  path += fileName;
  KvFileName name;
  name.SetName(platform::FromHostPath(path).c_str());
  return name;
}

TEST(HostProcessTest, AssertionsAreLoggedAsErrorsUnderTheRegistryNamespace) {
  // The random number in the name keeps test runs at the same time from sharing one log file.
  std::filesystem::path log = std::filesystem::temp_directory_path() /
                              ("host_assert_" + std::to_string(std::random_device()()) + ".log");
  // Both variables are set before InitializeHostProcess runs, and nothing here resets them, so
  // they stay set for later tests in this process.
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING", "FILE:" + log.string()));
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING_SEVERITY", "ERROR"));
  InitializeHostProcess();
  // Both assertion calls have to return, or the test would never reach the log.
  KvAssertFunctions::PerformKvAssert(u"count > 0", u"C:\\src\\walk.cpp", 42);
  KvAssertFunctions::PerformKvDataAssert(u"bad row", u"rows.cpp", 7);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  // The text is already copied, so the file can go before the checks and a failed one leaves
  // nothing behind.
  std::filesystem::remove(log);
  EXPECT_NE(text.str().find("TesmoBridgeRegistry"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("ASSERT: (count > 0) @ C:\\src\\walk.cpp:42"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("ASSERT: (bad row) @ rows.cpp:7"), std::string::npos) << text.str();
}

TEST(RegistryUtilsTest, LoadBridgeAndGetFunctionGivesModuleAndExport) {
  using Plx::TesmoBridgeRegistryUtils;
  KvFileName library = ConnectorName("TestEchoConnector.dll");
  auto [module, getAffinity] =
      TesmoBridgeRegistryUtils::LoadBridgeAndGetFunction(library, kGetAffinityExport);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(getAffinity, nullptr);
  // Zero-filled, so the buffer reads as an empty name if the connector writes nothing.
  char16_t name[kConnectorNameCapacity] = {};
  int affinity = 0;
  reinterpret_cast<TesmoBridge_getAffinity_t>(getAffinity)(name, kConnectorNameCapacity, &affinity,
                                                           library.c_str(), u"C:\\a.plx");
  EXPECT_EQ(std::u16string(name), u"C:\\a.plx");
  // The path C:\a.plx passed above has 8 UTF-16 units.
  EXPECT_EQ(affinity, 8);

  // An export the library lacks gives a null address but still the loaded module, which must be
  // released too.
  auto [sameModule, missing] =
      TesmoBridgeRegistryUtils::LoadBridgeAndGetFunction(library, kDiscloseExternalSourcesExport);
  EXPECT_EQ(sameModule, module);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(TesmoBridgeRegistryUtils::GetBridgeFunction(library, kGetAffinityExport), getAffinity);
  // One release for each of the two LoadBridgeAndGetFunction calls, though both gave the same
  // handle.
  TesmoBridgeRegistryUtils::ReleaseBridge(sameModule);
  TesmoBridgeRegistryUtils::ReleaseBridge(module);
}

TEST(RegistryUtilsTest, UnloadableLibraryGivesNullsAndLeavesItsFolderAsSearchFolder) {
  using Plx::TesmoBridgeRegistryUtils;
  KvFileName missing = ConnectorName("Missing.dll");
  auto [module, address] = TesmoBridgeRegistryUtils::LoadBridgeAndGetFunction(missing, "x");
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(TesmoBridgeRegistryUtils::GetBridgeFunction(missing, kGetAffinityExport), nullptr);
  // The folder of the library stands in front of PATH.
  const std::string folder = KOVRANE_TEST_CONNECTOR_DIR "/";
  // rfind from position 0 matches only at the start, so this is a prefix test; an unset PATH fails
  // it.
  EXPECT_EQ(platform::GetEnv("PATH").value_or("").rfind(folder + ":", 0), 0u);
}

}  // namespace
