// The disclose mode of the host program: the entry point chosen by the target's extension, the
// arguments handed on as received, the exit code, and the connector's folders on PATH.
#include <fstream>
#include <map>
#include <sstream>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/unicode.h>
#include "host_runner.h"

namespace {

using host_test::Connector;
using host_test::HostRun;
using host_test::TempFolder;
using host_test::WindowsPath;

constexpr const char* kFilesAndAffinities = "TesmoBridge_discloseFilesAndAffinities";
constexpr const char* kExternalSources = "TesmoBridge_discloseExternalSources";

// The record the disclose connector wrote for `target`, key by key; empty when none.
std::map<std::string, std::string> ReadRecord(const std::filesystem::path& target) {
  std::map<std::string, std::string> record;
  std::ifstream in(target.string() + ".record");
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

struct SelectionCase {
  const char* target;
  const char* function;
};

TEST(DiscloseModeTest, TargetExtensionSelectsTheEntryPoint) {
  const SelectionCase cases[] = {
      {"affinity.db", kFilesAndAffinities}, {"affinity.DB", kFilesAndAffinities},
      {"affinity.Db", kFilesAndAffinities}, {"graph.sqlite", kExternalSources},
      {"graph", kExternalSources},          {"graph.db.bak", kExternalSources},
      {"graph.dbx", kExternalSources},
  };
  TempFolder temp;
  for (const SelectionCase& c : cases) {
    std::filesystem::path target = temp.path() / c.target;
    HostRun host({WindowsPath(target), Connector("TestDiscloseConnector.dll"), u"C:\\assets",
                  u"C:\\docs\\input.plx", u"0"});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.Finish(), 0) << c.target;
    EXPECT_EQ(ReadRecord(target)["function"], c.function) << c.target;
  }
}

TEST(DiscloseModeTest, ArgumentsReachTheConnectorAsReceived) {
  TempFolder temp;
  std::filesystem::path target = temp.path() / "my project" / "affinity.db";
  std::filesystem::create_directories(target.parent_path());
  // Host-form paths with doubled separators: the host normalises the library path only to load
  // it; the connector gets every argument unchanged.
  std::string library = std::string(KOVRANE_TEST_CONNECTOR_DIR) + "//TestDiscloseConnector.dll";
  HostRun host({U16(target.string()), U16(library), u"C:/assets//x ", u" \"C:\\docs\\in put.plx\"",
                u"Konnektor \u00fc"});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Finish(), 0);
  std::map<std::string, std::string> record = ReadRecord(target);
  EXPECT_EQ(record["target"], target.string());
  EXPECT_EQ(record["library"], library);
  EXPECT_EQ(record["assets"], "C:/assets//x ");
  EXPECT_EQ(record["input"], " \"C:\\docs\\in put.plx\"");
  EXPECT_EQ(record["connector"], "Konnektor \xC3\xBC");
  EXPECT_EQ(record["logging"], "(null)");  // five arguments
  EXPECT_EQ(host.restOfStdout(), "");
}

TEST(DiscloseModeTest, SixthArgumentIsTheLoggingConfigurationAndFurtherOnesAreIgnored) {
  TempFolder temp;
  std::filesystem::path target = temp.path() / "graph.kgx";
  HostRun host({WindowsPath(target), Connector("TestDiscloseConnector.dll"), u"C:\\assets",
                u"C:\\docs\\master.plx", u"0", u"C:\\config\\logging.xml", u"extra", u"more"});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Finish(), 0);
  std::map<std::string, std::string> record = ReadRecord(target);
  EXPECT_EQ(record["function"], kExternalSources);
  EXPECT_EQ(record["logging"], "C:\\config\\logging.xml");
}

struct ResultCase {
  const char16_t* result;  // what the connector returns, as its name argument
  std::optional<int32_t> exitCode;
};

TEST(DiscloseModeTest, ExitCodeIsTheEntryPointsResult) {
  const ResultCase cases[] = {
      {u"0", 0},
      {u"2", 2},
      {u"-1", -1},
      {u"127", 127},
      {u"-128", -128},
      // Linux keeps 8 bits of the code: a result beyond them must not read as another result.
      {u"300", platform::kExitCodeResultOutOfRange},
      {u"256", platform::kExitCodeResultOutOfRange},
      {u"-129", platform::kExitCodeResultOutOfRange},
  };
  TempFolder temp;
  for (const ResultCase& c : cases) {
    HostRun host({WindowsPath(temp.path() / "affinity.db"), Connector("TestDiscloseConnector.dll"),
                  u"C:\\assets", u"C:\\docs\\input.plx", c.result});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.Finish(), c.exitCode) << platform::Utf16ToUtf8(c.result);
  }
}

TEST(DiscloseModeTest, MissingEntryPointExitsWithMinusOne) {
  TempFolder temp;
  struct Case {
    const char* target;
    const char* library;
    bool discloses;
  } const cases[] = {
      {"affinity.db", "TestDiscloseOnlyConnector.dll", true},
      {"graph.kgx", "TestDiscloseOnlyConnector.dll", false},
      {"affinity.db", "TestTableConnector.dll", false},
      {"graph.kgx", "TestTableConnector.dll", false},
      {"affinity.db", "Missing.dll", false},
  };
  for (const Case& c : cases) {
    std::filesystem::path target = temp.path() / c.target;
    std::filesystem::remove(target.string() + ".record");
    HostRun host(
        {WindowsPath(target), Connector(c.library), u"C:\\assets", u"C:\\docs\\in.plx", u"5"});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.Finish(), c.discloses ? 5 : -1) << c.target << " " << c.library;
    EXPECT_EQ(ReadRecord(target).empty(), !c.discloses) << c.target << " " << c.library;
    if (c.discloses) {
      EXPECT_EQ(ReadRecord(target)["logging"], "(not called)");
    }
  }
}

// PATH as the connector saw it, for a copy of the disclose connector in `folder`.
std::string PathSeenByConnector(const TempFolder& temp, const std::filesystem::path& folder) {
  std::filesystem::path library = folder / "Connector.dll";
  std::filesystem::copy_file(std::string(KOVRANE_TEST_CONNECTOR_DIR) + "/TestDiscloseConnector.dll",
                             library);
  std::filesystem::path target = temp.path() / "affinity.db";
  EXPECT_TRUE(platform::SetEnv("PATH", "/usr/bin:/bin"));
  HostRun host({WindowsPath(target), WindowsPath(library), u"C:\\assets", u"C:\\in.plx", u"0"});
  EXPECT_EQ(host.Finish(), 0);
  return ReadRecord(target)["PATH"];
}

TEST(DiscloseModeTest, ConnectorFolderWithoutVqmSysOnlyGetsTheLibraryFolderOnPath) {
  TempFolder temp;
  std::filesystem::path folder = temp.path() / "connector";
  std::filesystem::create_directories(folder);
  // PATH is the host's command search list: folders go in in host form, separated by ":".
  // Each look-up of an entry point puts the library folder in front.
  std::string f = folder.string() + "/";
  EXPECT_EQ(PathSeenByConnector(temp, folder), f + ":" + f + ":/usr/bin:/bin");
}

TEST(DiscloseModeTest, VqmSysHelperFoldersGoInFrontOfPath) {
  TempFolder temp;
  std::filesystem::path folder = temp.path() / "connector";
  std::filesystem::create_directories(folder / "VqmSys" / "AsNeeded");
  for (const char* handler : {"b_second", "A_first", "c_third"}) {
    std::filesystem::create_directories(folder / "VqmSys" / "Filehandler" / handler);
  }
  std::ofstream(folder / "VqmSys" / "Filehandler" / "a_file.txt") << "not a folder";
  std::string f = folder.string() + "/";
  std::string handlers = f + "VqmSys/Filehandler/";
  // Folders listed in NTFS order (A_first, b_second, c_third); the last one listed ends first.
  EXPECT_EQ(PathSeenByConnector(temp, folder), f + ":" + handlers + "c_third:" + handlers +
                                                   "b_second:" + handlers + "A_first:" + f +
                                                   "VqmSys/AsNeeded:" + f + ":/usr/bin:/bin");
}

}  // namespace
