// The product line as its users' developers meet it: the version of every deliverable, read from
// its version block, and an install (stripped) in a temporary prefix against which the client
// pieces of testing/sdk_clients/project build alone and run: a data-source host, a scan host, a
// REST client, a connector and an exporter plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <kovrane/kovrane_version.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/version_info.h>
#include "program_runner.h"
#include "rmz_scans_testing/scan_files.h"
#include "script_server.h"
#include "servers.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using program_runner::RunProgram;
using program_runner::RunResult;
using test_support::ReadFile;
using test_support::WriteFile;

// The deliverables, by their place below bin/.
const char* const kDeliverables[] = {"KovraneR02.dll",
                                     "TesmoBridgeAssign.exe",
                                     "TesmoBridgeGetAffinityHost/TesmoBridgeGetAffinityHost.exe",
                                     "RMZFormatsR02.dll",
                                     "RMZWriterR02.dll",
                                     "PointCloudExporters/PointCloudExporterKovraneTZVR02.dll",
                                     "StrevaloR02.dll",
                                     "SorvelClientR02.dll"};

// The file version of `file` as the system reads it (the version block's fixed part), or "" when
// it has none.
std::string FileVersion(const fs::path& file) {
  const std::u16string path = platform::FromHostPath(file.string());
  const uint32_t size = platform::GetFileVersionInfoSize(path);
  if (size == 0) return "";
  std::vector<uint8_t> block(size);
  const void* value = nullptr;
  uint32_t length = 0;
  if (!platform::GetFileVersionInfo(path, size, block.data()) ||
      !platform::VerQueryValue(block.data(), u"\\", &value, &length) ||
      length < sizeof(platform::FixedFileInfo)) {
    return "";
  }
  platform::FixedFileInfo info;
  std::memcpy(&info, value, sizeof info);
  if (info.signature != platform::kFixedFileInfoSignature) return "";
  return std::to_string(info.fileVersionMS >> 16) + "." +
         std::to_string(info.fileVersionMS & 0xFFFF) + "." +
         std::to_string(info.fileVersionLS >> 16) + "." +
         std::to_string(info.fileVersionLS & 0xFFFF) +
         (info.productVersionMS == info.fileVersionMS && info.productVersionLS == info.fileVersionLS
              ? ""
              : " (product version differs)");
}

// Every deliverable of `bin` carries the project version, and both programs answer it.
void ExpectVersions(const fs::path& bin) {
  for (const char* name : kDeliverables)
    EXPECT_EQ(FileVersion(bin / name), KOVRANE_VERSION) << name;
  const RunResult assign = RunProgram((bin / "TesmoBridgeAssign.exe").string(), {"--version"});
  EXPECT_EQ(assign.exitCode, 0);
  EXPECT_EQ(assign.out, "TesmoBridgeAssign " KOVRANE_VERSION "\n");
  const RunResult host = RunProgram(
      (bin / "TesmoBridgeGetAffinityHost/TesmoBridgeGetAffinityHost.exe").string(), {"--version"});
  EXPECT_EQ(host.exitCode, 0);
  EXPECT_EQ(host.out, "TesmoBridgeGetAffinityHost " KOVRANE_VERSION "\n");
}

TEST(DeliverablesTest, EachCarriesTheProjectVersionAndBothProgramsAnswerIt) {
  ExpectVersions(KOVRANE_BIN_DIR);
  // The version block names a real version: four parts, the first not zero.
  EXPECT_GT(KOVRANE_VERSION_MAJOR, 0);
}

TEST(DeliverablesTest, HelpOfBothProgramsNamesExitCodesSettingsAndFiles) {
  const fs::path bin = KOVRANE_BIN_DIR;
  const RunResult assign = RunProgram((bin / "TesmoBridgeAssign.exe").string(), {"--help"});
  EXPECT_EQ(assign.exitCode, 0);
  const RunResult host = RunProgram(
      (bin / "TesmoBridgeGetAffinityHost/TesmoBridgeGetAffinityHost.exe").string(), {"--help"});
  EXPECT_EQ(host.exitCode, 0);
  EXPECT_EQ(host.err, "");
  for (const char* text : {"Exit codes:\n", "Settings (environment variables):\n", "Files:\n",
                           "--version", "EMERGENCY_LOGGING"}) {
    EXPECT_NE(assign.out.find(text), std::string::npos) << text;
    EXPECT_NE(host.out.find(text), std::string::npos) << text;
  }
  for (const char* text :
       {"KOVRANE_REGISTRY_FILE", "KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS",
        "KOVRANE_DISCLOSE_TIMEOUT_SECONDS", ".fwk-registry.db", "bridgeDetails.txt",
        "  7    the affinity-database or external-source road failed\n"}) {
    EXPECT_NE(assign.out.find(text), std::string::npos) << text;
  }
  // Two, three or four arguments are still the usage line.
  const RunResult three =
      RunProgram((bin / "TesmoBridgeGetAffinityHost/TesmoBridgeGetAffinityHost.exe").string(),
                 {"--help", "a", "b"});
  EXPECT_EQ(three.exitCode, -1);
  EXPECT_EQ(three.err, "syntax: TesmoBridgeGetAffinityHost affinityLibraryPath\n");
}

class InstalledSdkTest : public ::testing::Test {
 protected:
  // Runs a shell command with its output in `log`; its exit status.
  int Shell(const std::string& command, const std::string& log) {
    const fs::path file = temp_.path() / (log + ".log");
    const int status = std::system((command + " > '" + file.string() + "' 2>&1").c_str());
    if (status != 0) ADD_FAILURE() << command << "\n" << ReadFile(file);
    return status;
  }
  static std::string Q(const fs::path& path) { return "'" + path.string() + "'"; }

  test_support::TempFolder temp_{"kv_sdk_"};
  fs::path prefix_ = temp_.path() / "kovrane";
  fs::path bin_ = prefix_ / "bin";
  fs::path clients_ = temp_.path() / "clients";
};

TEST_F(InstalledSdkTest, ClientPiecesBuildAgainstTheInstallAloneAndRun) {
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " --install " + Q(KOVRANE_BUILD_DIR) + " --prefix " +
                      Q(prefix_) + " --strip",
                  "install"),
            0);

  // The SDK's parts: headers of the interfaces only, the package with its version file, the
  // static pieces of the plug-ins; the stripped deliverables keep their version blocks.
  const fs::path include = prefix_ / "include/kovrane";
  for (const char* header :
       {"kovrane_version.h", "base/strings.h", "logging/logger.h", "platform/export.h",
        "data_sources/data_source_manager.h", "SorvelClient/client.h", "rmz_formats/import_batch.h",
        "rmz_writer/ztio.h", "exporter_interface/point_cloud_exporter.h",
        "affinity_host/connector_entry_points.h"}) {
    EXPECT_TRUE(fs::exists(include / header)) << header;
  }
  for (const char* internal :
       {"data_sources/cache_writer.h", "data_sources/curl_callbacks.h", "rmz_formats/rmz_handler.h",
        "rmz_formats/writer_binding.h", "platform/env.h"}) {
    EXPECT_FALSE(fs::exists(include / internal)) << internal;
  }
  fs::path package;
  for (const char* lib : {"lib", "lib64"}) {
    if (fs::exists(prefix_ / lib / "cmake/Kovrane")) package = prefix_ / lib;
  }
  ASSERT_FALSE(package.empty());
  for (const char* file :
       {"cmake/Kovrane/KovraneConfig.cmake", "cmake/Kovrane/KovraneConfigVersion.cmake",
        "libkovrane_exporter_interface.a", "libkovrane_pointcloud_runtime.a"}) {
    EXPECT_TRUE(fs::exists(package / file)) << file;
  }
  ExpectVersions(bin_);

  // The clients, configured with the install as the only prefix.
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " -S " + Q(KOVRANE_SDK_CLIENTS) + " -B " +
                      Q(clients_) + " -G Ninja -DCMAKE_MAKE_PROGRAM=" + Q(KOVRANE_MAKE_PROGRAM) +
                      " -DCMAKE_CXX_COMPILER=" + Q(KOVRANE_CXX_COMPILER) +
                      " -DCMAKE_BUILD_TYPE=" KOVRANE_BUILD_TYPE " -DCMAKE_PREFIX_PATH=" +
                      Q(prefix_) + " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                  "configure"),
            0);
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " --build " + Q(clients_) + " -j 2", "build"), 0);

  // A local file through a POSIX folder, a web object read and a copy of it uploaded, by a host
  // that defines the libraries' former internal names.
  {
    data_source_servers::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    nginx.Put("files/site.plx", "site plan");
    const fs::path store = temp_.path() / "store";
    fs::create_directories(store);
    const RunResult run =
        RunProgram((clients_ / "data_client").string(),
                   {store.string(), nginx.url(), "files/site.plx", "upload/site-copy.plx"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(store / "plant/pumps.plx"), "pumps\n");
    EXPECT_NE(run.out.find("web: site plan\n"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(nginx.www() / "upload/site-copy.plx"), "site plan");
  }

  // Scans converted with POSIX paths: into TZV by the installed plug-in, and into ".kmx" by the
  // client's own plug-in put beside it.
  {
    const fs::path scans = temp_.path() / "scans";
    fs::create_directories(scans);
    rmz_scan::RandomRule box;
    box.high[0] = box.high[1] = 40;
    box.high[2] = 4;
    ASSERT_TRUE(rmz_scans_testing::WriteScanFile(
        platform::FromHostPath((scans / "site.rmz").string()), rmz_scan::RandomScan(1, 4000, box)));
    const std::string sdk = (bin_ / "VextrelZelkorAPIR02.dll").string();
    const fs::path out = temp_.path() / "out";
    fs::create_directories(out);
    RunResult run = RunProgram((clients_ / "scan_client").string(),
                               {sdk, (out / "site.tzv").string(), (scans / "site.rmz").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("written: " + (out / "site.tzv").string() + "\n"), std::string::npos)
        << run.out;
    EXPECT_GT(fs::file_size(out / "site.tzv"), 0u);

    fs::copy_file(clients_ / "KmxExporter.dll", bin_ / "PointCloudExporters/KmxExporter.dll");
    fs::permissions(bin_ / "PointCloudExporters/KmxExporter.dll",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    run = RunProgram((clients_ / "scan_client").string(),
                     {sdk, (out / "site.kmx").string(), (scans / "site.rmz").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string points = ReadFile(out / "site.kmx");
    EXPECT_EQ(std::count(points.begin(), points.end(), '\n'), 4000) << points.substr(0, 200);
  }

  // One record from the REST service, by the host guide's example.
  {
    script_server::ScriptServer server;
    ASSERT_GT(server.Port(), 0);
    server.Add(200, R"({"instances":[{"properties":{"Id":"s7","Name":"Plant scan"}}]})");
    const RunResult run =
        RunProgram((clients_ / "sorvel_example").string(),
                   {server.HostPort(), (server.Folder() / "ca.pem").string(), "s7"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "record s7: Plant scan\n");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer plant-viewer");
  }

  // The connector, named in a registry file and run by the installed assignment program through
  // its installed affinity host, takes the ".kmx" document only.
  {
    const fs::path run = temp_.path() / "assign";
    fs::create_directories(run / "connectors");
    fs::copy_file(clients_ / "KmxConnector.dll", run / "connectors/KmxConnector.dll");
    WriteFile(run / "stage/plant/pumps.kmx", "document\n");
    WriteFile(run / "stage/plant/notes.plx", "document\n");
    fs::create_directories(run / "registry");
    WriteFile(run / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\KmxConnector]\n"
              "\"BridgeLibraryPath\"=\"" +
                  (run / "connectors/KmxConnector.dll").string() + "\"\n");
    fs::permissions(run / "registry.reg", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", (run / "registry.reg").string()));
    const RunResult assigned =
        RunProgram((bin_ / "TesmoBridgeAssign.exe").string(),
                   {"--fwk-staging-dir", (run / "stage").string(), "--server-repository", "Plant",
                    "--registry-dir", (run / "registry").string(), "--fwk-search-in-staging-dir"});
    EXPECT_EQ(assigned.exitCode, 0) << assigned.out << assigned.err;
    const std::string bridges = ReadFile(run / "registry/bridges.txt");
    EXPECT_EQ(bridges.rfind("KmxConnector;", 0), 0u) << bridges;
    EXPECT_NE(bridges.find("pumps.kmx;0\n"), std::string::npos) << bridges;
    EXPECT_EQ(bridges.find("notes.plx"), std::string::npos) << bridges;
    ASSERT_TRUE(platform::UnsetEnv("KOVRANE_REGISTRY_FILE"));
  }

  // A host whose own base/types.h is searched before the SDK's headers builds (above) and runs.
  EXPECT_EQ(RunProgram((clients_ / "own_folders_host").string(), {}).exitCode, 0);

  // The host guide's examples: in the build tree CMake's run path finds the libraries; installed,
  // the hosts carry no run path of the SDK's.
  const RunResult logged = RunProgram((clients_ / "log_example").string(), {});
  EXPECT_EQ(logged.exitCode, 0) << logged.err;
  EXPECT_EQ(logged.out, "INFO     Plant                4 documents in plant/area1\n");
  const fs::path hosts = temp_.path() / "hosts";
  ASSERT_EQ(
      Shell(std::string(KOVRANE_CMAKE) + " --install " + Q(clients_) + " --prefix " + Q(hosts),
            "install hosts"),
      0);
  for (const char* host : {"file_example", "convert_example", "ztio_example"}) {
    ASSERT_EQ(Shell("readelf -d " + Q(hosts / "bin" / host), host), 0);
    const std::string dynamic = ReadFile(temp_.path() / (std::string(host) + ".log"));
    EXPECT_EQ(dynamic.find(prefix_.string()), std::string::npos) << host << "\n" << dynamic;
  }
}

// The SDK moved as a whole still serves the installed hosts through the loader's path, and its
// pkg-config files, found from their new place, build the guide's examples with the guide's line.
TEST_F(InstalledSdkTest, MovedSdkServesHostsThroughTheLoadersPath) {
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " --install " + Q(KOVRANE_BUILD_DIR) + " --prefix " +
                      Q(prefix_),
                  "install"),
            0);
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " -S " + Q(KOVRANE_SDK_CLIENTS) + " -B " +
                      Q(clients_) + " -G Ninja -DCMAKE_MAKE_PROGRAM=" + Q(KOVRANE_MAKE_PROGRAM) +
                      " -DCMAKE_CXX_COMPILER=" + Q(KOVRANE_CXX_COMPILER) + " -DCMAKE_PREFIX_PATH=" +
                      Q(prefix_) + " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                  "configure"),
            0);
  ASSERT_EQ(Shell(std::string(KOVRANE_CMAKE) + " --build " + Q(clients_) +
                      " -j 2 --target file_example convert_example",
                  "build"),
            0);
  const fs::path hosts = temp_.path() / "hosts";
  for (const char* host : {"file_example", "convert_example"}) {
    fs::create_directories(hosts);
    fs::copy_file(clients_ / host, hosts / host);
  }
  const fs::path moved = temp_.path() / "moved" / "kovrane";
  fs::create_directories(moved.parent_path());
  fs::rename(prefix_, moved);

  WriteFile(temp_.path() / "plant/pumps.plx", "pumps\n");
  const fs::path scans = temp_.path() / "scans";
  fs::create_directories(scans);
  rmz_scan::RandomRule box;
  box.high[0] = box.high[1] = 20;
  box.high[2] = 2;
  for (const char* scan : {"north.rmz", "south.rmz"}) {
    ASSERT_TRUE(rmz_scans_testing::WriteScanFile(platform::FromHostPath((scans / scan).string()),
                                                 rmz_scan::RandomScan(1, 2000, box)));
  }
  // The guide's lines, with the install where it now stands.
  const std::string examples = std::string(KOVRANE_SDK_CLIENTS) + "/examples/";
  const std::string pkg =
      "PKG_CONFIG_PATH=" + Q(moved / "lib/pkgconfig") + " pkg-config --cflags --libs ";
  ASSERT_EQ(Shell("g++ " + Q(examples + "file_example.cc") + " $(" + pkg + "StrevaloR02) -o " +
                      Q(hosts / "file_example_g++"),
                  "g++ file_example"),
            0);
  ASSERT_EQ(Shell("gcc -std=c11 " + Q(examples + "ztio_example.c") + " $(" + pkg +
                      "RMZWriterR02) -o " + Q(hosts / "ztio_example_gcc"),
                  "gcc ztio_example"),
            0);

  ASSERT_TRUE(platform::SetEnv("LD_LIBRARY_PATH", (moved / "bin").string()));
  for (const char* host : {"file_example", "file_example_g++"}) {
    const RunResult read =
        RunProgram((hosts / host).string(), {temp_.path().string(), "plant/pumps.plx"});
    EXPECT_EQ(read.exitCode, 0) << host << "\n" << read.out << read.err;
    EXPECT_EQ(read.out, "plant/pumps.plx: 6 bytes (status 1)\n") << host;
  }
  const RunResult converted = RunProgram(
      (hosts / "convert_example").string(),
      {(moved / "bin").string(), (temp_.path() / "site.tzv").string(), (scans / "*.rmz").string()});
  EXPECT_EQ(converted.exitCode, 0) << converted.out << converted.err;
  EXPECT_NE(converted.out.find("2 scans, 1 files written, code 1\n"), std::string::npos)
      << converted.out;
  const RunResult line =
      RunProgram((hosts / "ztio_example_gcc").string(), {(temp_.path() / "fence.tzv").string()});
  EXPECT_EQ(line.exitCode, 0) << line.out << line.err;
  EXPECT_GT(fs::file_size(temp_.path() / "fence.tzv"), 0u);
  ASSERT_TRUE(platform::UnsetEnv("LD_LIBRARY_PATH"));
}

// Each example of the host guide is, word for word, the source that the tests above build.
TEST(HostGuideTest, ExamplesAreTheSourcesTheTestsBuild) {
  const std::string guide = ReadFile(KOVRANE_HOST_GUIDE);
  for (const std::string source : {"log_example.cc", "file_example.cc", "sorvel_example.cc",
                                   "convert_example.cc", "ztio_example.c"}) {
    const std::string name = std::regex_replace(source, std::regex("\\."), "\\.");
    const std::regex block("\\[`examples/" + name +
                           "`\\]\\(\\.\\./testing/sdk_clients/project/examples/" + name +
                           "\\):\n```c(pp)?\n([^`]*)```\n");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(guide, shown, block)) << source;
    EXPECT_EQ(shown[2].str(), ReadFile(fs::path(KOVRANE_SDK_CLIENTS) / "examples" / source))
        << source;
  }
}

}  // namespace
