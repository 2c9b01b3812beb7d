// The affinity host in disclose mode with TestAffinityDbConnector: the connector fills the
// affinity database from inside the host process through TesmoBridgeAffinityDb.
#include <fstream>
#include <set>

#include "bridge_assign/affinity_db/affinity_db.h"
#include "host_runner.h"

namespace {

using host_test::Connector;
using host_test::HostRun;
using host_test::TempFolder;
using host_test::WindowsPath;

KvFileName Name(const std::filesystem::path& host) {
  KvFileName name;
  name.SetName(WindowsPath(host).c_str());
  return name;
}

void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs one disclosure; the host's exit code.
std::optional<int32_t> Disclose(const std::filesystem::path& db, const std::filesystem::path& input,
                                const std::u16string& connector) {
  HostRun host({WindowsPath(db), Connector("TestAffinityDbConnector.dll"), u"C:\\assets",
                WindowsPath(input), connector});
  EXPECT_TRUE(host.started());
  return host.started() ? host.Finish() : std::nullopt;
}

class AffinityConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = temp_.path() / "affinity.db";
    ASSERT_TRUE(TesmoBridgeAffinityDb::Create(Name(db_)));  // created and closed again
    Write(temp_.path() / "master.plx",
          "# the master document\n"
          "model root 0 0 0 Master root\n"
          "model second 1 2 3\n"
          "affinity Alpha 4 {\"mode\":\"full\"}\n"
          "affinity * 2\n"
          "attach root refs/child.plx m1 the child\n"
          "attach second refs/child.plx m1 again\n"
          "refers sheet.plx\n");
    std::filesystem::create_directories(temp_.path() / "refs");
    Write(temp_.path() / "refs" / "child.plx",
          "model m1 10 0 0\n"
          "affinity Beta 5\n"
          "attach m1 ../master.plx root back to the master\n");
    Write(temp_.path() / "sheet.plx", "sheet\naffinity * 1\n");
  }

  TempFolder temp_;
  std::filesystem::path db_;
};

TEST_F(AffinityConnectorTest, DisclosureFillsTheDatabase) {
  ASSERT_EQ(Disclose(db_, temp_.path() / "master.plx", u"Alpha"), 0);

  auto db = TesmoBridgeAffinityDb::Open(Name(db_));
  ASSERT_TRUE(db);
  const int64_t bridge = db->FindBridge("alpha");
  ASSERT_NE(bridge, 0);
  TesmoBridgeAffinityDb::FileData data;
  const int64_t master = db->FindFile(&data, Name(temp_.path() / "master.plx"));
  const int64_t child = db->FindFile(Name(temp_.path() / "refs" / "child.plx"));
  const int64_t sheet = db->FindFile(&data, Name(temp_.path() / "sheet.plx"));
  ASSERT_NE(master, 0);
  ASSERT_NE(child, 0);
  ASSERT_NE(sheet, 0);
  EXPECT_TRUE(data.fromNonSpatial);

  // Models, the root model and its description.
  const int64_t root = db->GetRootModelForFile(master);
  TesmoBridgeAffinityDb::ModelData model;
  ASSERT_EQ(db->FindModel(model, root), KovraneStatus::SUCCESS);
  EXPECT_EQ(model.sourceIdentifier, "root");
  EXPECT_EQ(model.description, "Master root");
  const int64_t m1 = db->FindModel(&model, child, "m1", nullptr);
  ASSERT_NE(m1, 0);
  EXPECT_TRUE(model.transform.IsEqual(Transform::From(10, 0, 0)));

  // The first affinity line for the connector counts; the later one is logged and ignored.
  TesmoBridgeAffinityLevel level = -1;
  Utf8String json;
  EXPECT_EQ(db->FindAffinity(&level, &json, master, bridge), KovraneStatus::SUCCESS);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(json, "{\"mode\":\"full\"}");
  EXPECT_EQ(db->GetBridgeParms("Alpha", static_cast<uint64_t>(root)), "{\"mode\":\"full\"}");
  EXPECT_EQ(db->FindAffinity(&level, nullptr, sheet, bridge), KovraneStatus::SUCCESS);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(db->FindAffinity(&level, nullptr, child, bridge), KovraneStatus::ERROR);  // Beta's only

  // References, the cycle back to the master included, and the sheet's non-spatial reference.
  Utf8String name;
  EXPECT_EQ(db->FindAttachment(&name, nullptr, root, m1), KovraneStatus::SUCCESS);
  EXPECT_EQ(name, "the child");
  EXPECT_EQ(db->FindAttachment(&name, nullptr, m1, root), KovraneStatus::SUCCESS);
  EXPECT_EQ(name, "back to the master");
  std::vector<int64_t> referenced;
  db->QueryAttachmentsToFile(master, [&](int64_t id) { referenced.push_back(id); });
  EXPECT_EQ(referenced, std::vector<int64_t>{child});
  EXPECT_EQ(db->FindNonSpatialFileAttachment(master, sheet), KovraneStatus::SUCCESS);
}

TEST_F(AffinityConnectorTest, SeveralConnectorsAddToTheSameFile) {
  ASSERT_EQ(Disclose(db_, temp_.path() / "master.plx", u"Alpha"), 0);
  ASSERT_EQ(Disclose(db_, temp_.path() / "master.plx", u"Beta"), 0);

  auto db = TesmoBridgeAffinityDb::Open(Name(db_));
  ASSERT_TRUE(db);
  std::set<std::string> assignments;
  db->ComputeAssignments(
      [&](const KvFileName& file, const Utf8String& bridge, TesmoBridgeAffinityLevel lvl) {
        assignments.insert(std::filesystem::path(platform::ToHostPath(file)).filename().string() +
                           " " + bridge + " " + std::to_string(lvl));
      });
  // The sheet ties at level 1; the engine picks one of the two.
  EXPECT_EQ(assignments.size(), 3u);
  EXPECT_TRUE(assignments.count("master.plx Alpha 4"));
  EXPECT_TRUE(assignments.count("child.plx Beta 5"));
  // Both claim the sheet at level 1.
  std::vector<std::vector<int64_t>> ties;
  db->FindDuplicateAffinities(
      [&](int64_t, TesmoBridgeAffinityLevel lvl, const std::vector<int64_t>& ids) {
        EXPECT_EQ(lvl, 1);
        ties.push_back(ids);
      });
  EXPECT_EQ(ties,
            (std::vector<std::vector<int64_t>>{{db->FindBridge("Alpha"), db->FindBridge("Beta")}}));
}

TEST_F(AffinityConnectorTest, FailuresGiveTheirExitCodes) {
  EXPECT_EQ(Disclose(temp_.path() / "missing.db", temp_.path() / "master.plx", u"Alpha"), 1);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "missing.db"));
  EXPECT_EQ(Disclose(db_, temp_.path() / "nothing.plx", u"Alpha"), 2);
}

}  // namespace
