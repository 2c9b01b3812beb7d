/*
 * Checks the verdict on whether others could change a file or folder, using real files with chosen
 * modes and owners. CheckLoadTrust judges one place alone, while CheckLoadTrustFromRoot also
 * judges the folders above it, so a place can pass the first and be refused by the second. A
 * refusal comes with a reason, which the tests compare word for word. File identity and link
 * resolving are tested on the same kind of files, since both also follow links.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class LoadTrustTest : public ::testing::Test {
 protected:
  std::u16string Win(const fs::path& p) const { return platform::FromHostPath(p.string()); }

  test_support::TempFolder folder_{"load_trust_"};
  // Initialized from folder_, and members are built in the order they are declared, so it has to
  // stay below folder_.
  fs::path root_ = folder_.path();
};

TEST_F(LoadTrustTest, OnlyPlacesThatOthersCannotChangeAreTrusted) {
  struct Case {
    const char* name;
    fs::perms perms;
    bool folder;
    platform::LoadTrust expected;
  };
  // Mode 755, the base for the rows below: adding the group's write bit gives 775, adding that of
  // others gives 757.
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
    // Set after creating, because the umask takes bits away from a new file or folder. With a
    // umask of 022 the write bits of group and others would be lost and the rows to be refused
    // would pass.
    fs::permissions(p, c.perms);
    std::string reason;
    EXPECT_EQ(c.expected, platform::CheckLoadTrust(Win(p), &reason)) << c.name;
    if (c.expected == platform::LoadTrust::kRefused) {
      EXPECT_EQ("its group or others may write to it (allow writing to its owner only)", reason)
          << c.name;
    }
  }
  EXPECT_EQ(platform::LoadTrust::kMissing,
            platform::CheckLoadTrust(Win(root_ / "none.dll"), nullptr));
  // Here "file 755" is a regular file made by the loop, so the path fails because one of its parts
  // is no folder, not because a name is absent. Both count as missing.
  EXPECT_EQ(platform::LoadTrust::kMissing,
            platform::CheckLoadTrust(Win(root_ / "file 755" / "x"), nullptr));
}

TEST_F(LoadTrustTest, LinksAreJudgedByTheirTarget) {
  const fs::path target = root_ / "open.dll";
  std::ofstream(target) << "x";
  // The target is writable by everyone, so a refusal of the link shows that the target's mode was
  // read.
  fs::permissions(target, fs::perms::all);
  fs::create_symlink(target, root_ / "link.dll");
  EXPECT_EQ(platform::LoadTrust::kRefused,
            platform::CheckLoadTrust(Win(root_ / "link.dll"), nullptr));

  platform::FileIdentity a, b, c;
  ASSERT_TRUE(platform::GetFileIdentity(Win(target), &a));
  ASSERT_TRUE(platform::GetFileIdentity(Win(root_ / "link.dll"), &b));
  ASSERT_TRUE(platform::GetFileIdentity(Win(root_), &c));
  // The link and its target have one identity, so two paths can be recognized as the same file;
  // the folder they lie in has another.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_FALSE(platform::GetFileIdentity(Win(root_ / "none"), &a));
}

// From the root down: every folder above the place counts, as written and where its links lead;
// a sticky folder that others may write (as /tmp) is no refusal, what lies below it is judged.
TEST_F(LoadTrustTest, FoldersAboveAreJudgedUpToTheRootAndWhereLinksLead) {
  const fs::perms r = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  // The file and the inner folder get 755, and only the outer folder gets the mode under test.
  // That leaves the outer folder as the only possible cause of a refusal.
  auto make = [&](const fs::path& folder, fs::perms perms) {
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "x.dll") << "x";
    fs::permissions(folder / "inner" / "x.dll", r);
    fs::permissions(folder / "inner", r);
    fs::permissions(folder, perms);
  };
  // The common parent must not be a reason itself, or each row would name it instead of the folder
  // it is about.
  fs::permissions(root_, r);
  make(root_ / "open", fs::perms::all);
  // The sticky bit keeps users from removing or renaming what others own in the folder, so inner
  // stays in place although anyone may add files beside it. Judged alone, such a folder is
  // refused, as the first test shows.
  make(root_ / "sticky", fs::perms::all | fs::perms::sticky_bit);
  make(root_ / "safe", r);
  make(root_ / "foreign", r);
  ASSERT_EQ(::chown((root_ / "foreign").c_str(), 65534, 65534), 0);
  // The two links cross: this one starts in a closed folder and ends in an open one, the next goes
  // the other way. Both routes must be refused, since either end can be changed by others.
  fs::create_symlink(root_ / "open" / "inner" / "x.dll", root_ / "safe" / "link.dll");
  fs::create_symlink(root_ / "safe" / "inner", root_ / "open" / "to-safe");

  const std::string open = platform::Utf16ToUtf8(Win(root_ / "open"));
  const std::string foreign = platform::Utf16ToUtf8(Win(root_ / "foreign"));
  const std::string writable =
      ": its group or others may write to it (allow writing to its owner only)";
  struct Case {
    fs::path path;
    platform::LoadTrust expected;
    std::string reason;
  };
  // The reasons tell which route failed: link.dll is refused for where it leads and says so, while
  // to-safe is refused for the open folder in the path as written, without any word of a target.
  const Case cases[] = {
      {root_ / "safe" / "inner" / "x.dll", platform::LoadTrust::kTrusted, ""},
      {root_ / "sticky" / "inner" / "x.dll", platform::LoadTrust::kTrusted, ""},
      {root_ / "sticky" / "inner", platform::LoadTrust::kTrusted, ""},
      {root_ / "open" / "inner" / "x.dll", platform::LoadTrust::kRefused,
       "the folder " + open + " above it" + writable},
      {root_ / "open" / "inner", platform::LoadTrust::kRefused,
       "the folder " + open + " above it" + writable},
      {root_ / "foreign" / "inner" / "x.dll", platform::LoadTrust::kRefused,
       "the folder " + foreign +
           " above it: it belongs to another user (it must belong to root or to this user)"},
      {root_ / "safe" / "link.dll", platform::LoadTrust::kRefused,
       "it leads to " + platform::Utf16ToUtf8(Win(root_ / "open" / "inner" / "x.dll")) +
           ", and the folder " + open + " above it" + writable},
      {root_ / "open" / "to-safe" / "x.dll", platform::LoadTrust::kRefused,
       "the folder " + open + " above it" + writable},
      {root_ / "safe" / "none.dll", platform::LoadTrust::kMissing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string reason;
    EXPECT_EQ(c.expected, platform::CheckLoadTrustFromRoot(Win(c.path), &reason));
    EXPECT_EQ(c.reason, reason);
    // Judged alone, each of these files and folders is trusted.
    if (c.expected != platform::LoadTrust::kMissing) {
      // Shows that the refusals above come from the folders and not from the place. For link.dll
      // this judges the file it leads to, which has mode 755.
      EXPECT_EQ(platform::LoadTrust::kTrusted, platform::CheckLoadTrust(Win(c.path), nullptr));
    }
  }

  std::u16string resolved;
  ASSERT_TRUE(platform::ResolveLinks(Win(root_ / "safe" / "link.dll"), &resolved));
  EXPECT_EQ(Win(root_ / "open" / "inner" / "x.dll"), resolved);
  // Steps back up are resolved as well as links: inner\..\inner\x.dll becomes inner\x.dll.
  ASSERT_TRUE(
      platform::ResolveLinks(Win(root_ / "safe" / "inner" / ".." / "inner" / "x.dll"), &resolved));
  EXPECT_EQ(Win(root_ / "safe" / "inner" / "x.dll"), resolved);
  // The path must exist to be resolved; a missing last name is enough to fail.
  EXPECT_FALSE(platform::ResolveLinks(Win(root_ / "safe" / "none.dll"), &resolved));
}

}  // namespace
