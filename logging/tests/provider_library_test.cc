// Provider libraries loaded by module name: the interop road, loading without activating, and the
// console fallback of the log4cxx road when its library is nowhere to be found.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "unique_name.h"

#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/files.h"

using namespace NativeLogging;

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;

// The using-declaration makes LoadProvider callable from the tests, which need to load a provider
// without activating it.
struct ExposedConfig : LoggingConfig {
  using LoggingConfig::LoadProvider;
};

class ProviderLibraryTest : public ::testing::Test {
 protected:
  // The provider under test writes to this file, so a leftover from an earlier run would spoil the
  // exact comparisons.
  void SetUp() override {
    platform::UnsetEnv("EMERGENCY_LOGGING");
    log_ = UniqueTempPath("provider_library_test") + ".log";
    std::remove(log_.c_str());
  }
  void TearDown() override { std::remove(log_.c_str()); }
  std::string log_;
};

// The library writes the severity as a number, ERROR as -1 and INFO as -3, then namespace and
// text, and marks wide messages. Debug falls below its threshold. Deactivation has to come before
// the file is read, since it adds the last line.
TEST_F(ProviderLibraryTest, InteropProviderLogsThroughItsLibrary) {
  ASSERT_EQ(LoggingConfig::SetOption(u"OUTPUT_FILE", platform::Utf8ToUtf16(log_).c_str()), 0);
  ASSERT_EQ(LoggingConfig::ActivateProvider(INTEROP_PROVIDER), 0);
  LoggingManager::GetLogger("Interop")->ErrorPrintf("code %d", 5);
  LoggingManager::GetLogger(u"Interop")->Info(u"wide");
  LoggingManager::GetLogger("Interop")->Debug("below its threshold");
  EXPECT_EQ(LoggingConfig::DeactivateProvider(), 0);
  EXPECT_EQ(ReadFile(log_), "-1 Interop code 5\n-3 Interop wide (wide)\nuninitialize\n");
}

TEST_F(ProviderLibraryTest, LoadAndActivateByModuleName) {
  ASSERT_EQ(LoggingConfig::SetOption(u"OUTPUT_FILE", platform::Utf8ToUtf16(log_).c_str()), 0);
  ASSERT_EQ(LoggingConfig::LoadAndActivateProvider(u"Kovrane.logging.interopR02.dll"), 0);
  LoggingManager::GetLogger("ByName")->Fatal("x");
  // No uninitialize line here, as the provider is still active.
  EXPECT_EQ(ReadFile(log_), "0 ByName x\n");
}

// The caller owns what LoadProvider returns, hence the unique_ptr. A missing library and one
// without the factory both give null, while a null name throws.
TEST_F(ProviderLibraryTest, LoadProviderActivatesNothing) {
  std::unique_ptr<ILogProvider> provider(
      ExposedConfig::LoadProvider(u"Kovrane.logging.interopR02.dll"));
  EXPECT_NE(provider, nullptr);
  EXPECT_FALSE(LoggingConfig::IsProviderActive());
  EXPECT_EQ(ExposedConfig::LoadProvider(u"NoSuchProviderR02.dll"), nullptr);
  // A library without the factory.
  EXPECT_EQ(ExposedConfig::LoadProvider(u"KovraneTestLib.dll"), nullptr);
  EXPECT_THROW(ExposedConfig::LoadProvider(nullptr), std::invalid_argument);
}

TEST_F(ProviderLibraryTest, Log4cxxRoadFallsBackToTheConsoleWithoutItsLibrary) {
  // The probe and the base library alone in a folder: no "kovranelog4cxxR02.dll" on any of the
  // three search places.
  fs::path binaries = fs::path(platform::ToHostPath(platform::GetProgramFile())).parent_path();
  fs::path folder = fs::path(UniqueTempPath("provider_library_fallback"));
  // copy_file throws when its target exists, so the folder has to start out empty.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(binaries / "logging_probe", folder / "logging_probe");
  fs::copy_file(binaries / "KovraneR02.dll", folder / "KovraneR02.dll");

  platform::ProcessOptions options;
  // The last argument carries namespace, severity and text, which come back in the line expected
  // on stdout.
  options.arguments = {platform::FromHostPath((folder / "logging_probe").string()), u"3",
                       u"Fallback=FATAL:through the console"};
  options.pipeStdout = true;
  options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process).ok());
  std::string out;
  std::string err;
  char buffer[4096];
  size_t read = 0;
  // Both pipes are read to their end before Wait, because a child blocked on a full pipe would not
  // exit.
  while (process->StdoutPipe()->Read(buffer, sizeof buffer, &read).ok() && read > 0) {
    out.append(buffer, read);
  }
  while (process->StderrPipe()->Read(buffer, sizeof buffer, &read).ok() && read > 0) {
    err.append(buffer, read);
  }
  ASSERT_EQ(process->Wait(10000), platform::WaitResult::kExited);
  EXPECT_EQ(process->ExitCode(), 0);
  // Activation reports success although the library is missing: the fallback is not an error to
  // the caller.
  EXPECT_EQ(err, "activate=0\n");
  EXPECT_EQ(out, "FATAL    Fallback             through the console\n");
  fs::remove_all(folder);
}

}  // namespace
