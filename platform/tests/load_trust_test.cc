#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/load_trust.h"
#include "platform/paths.h"
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class LoadTrustTest : public ::testing::Test {
 protected:
  std::u16string Win(const fs::path& p) const { return platform::FromHostPath(p.string()); }

  test_support::TempFolder folder_{"load_trust_"};
  fs::path root_ = folder_.path();
};

TEST_F(LoadTrustTest, OnlyPlacesThatOthersCannotChangeAreTrusted) {
  struct Case {
    const char* name;
    fs::perms perms;
    bool folder;
    platform::LoadTrust expected;
  };
  const fs::perms r = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"file 755", r, false, platform::LoadTrust::kTrusted},
      {"file 700", fs::perms::owner_all, false, platform::LoadTrust::kTrusted},
      {"file 775", r | fs::perms::group_write, false, platform::LoadTrust::kRefused},
      {"file 757", r | fs::perms::others_write, false, platform::LoadTrust::kRefused},
      {"folder 755", r, true, platform::LoadTrust::kTrusted},
      {"folder 1777", fs::perms::all | fs::perms::sticky_bit, true, platform::LoadTrust::kRefused},
  };
  for (const Case& c : cases) {
    const fs::path p = root_ / c.name;
    if (c.folder) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "x";
    }
    fs::permissions(p, c.perms);
    std::string reason;
    EXPECT_EQ(c.expected, platform::CheckLoadTrust(Win(p), &reason)) << c.name;
    if (c.expected == platform::LoadTrust::kRefused) {
      EXPECT_EQ("its group or others may write to it (allow writing to its owner only)", reason) << c.name;
    }
  }
  EXPECT_EQ(platform::LoadTrust::kMissing, platform::CheckLoadTrust(Win(root_ / "none.dll"), nullptr));
  EXPECT_EQ(platform::LoadTrust::kMissing, platform::CheckLoadTrust(Win(root_ / "file 755" / "x"), nullptr));
}

TEST_F(LoadTrustTest, LinksAreJudgedByTheirTarget) {
  const fs::path target = root_ / "open.dll";
  std::ofstream(target) << "x";
  fs::permissions(target, fs::perms::all);
  fs::create_symlink(target, root_ / "link.dll");
  EXPECT_EQ(platform::LoadTrust::kRefused, platform::CheckLoadTrust(Win(root_ / "link.dll"), nullptr));

  platform::FileIdentity a, b, c;
  ASSERT_TRUE(platform::GetFileIdentity(Win(target), &a));
  ASSERT_TRUE(platform::GetFileIdentity(Win(root_ / "link.dll"), &b));
  ASSERT_TRUE(platform::GetFileIdentity(Win(root_), &c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_FALSE(platform::GetFileIdentity(Win(root_ / "none"), &a));
}

}  // namespace
