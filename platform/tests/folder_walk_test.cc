#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/folder_walk.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>

namespace fs = std::filesystem;
using platform::FolderLinks;
using platform::FolderWalk;
using platform::Status;

namespace {

// root\a\x.txt, root\a\up -> root, root\b -> root\a, root\c.txt, root\d -> other; other\y.txt.
class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    host_ = fs::temp_directory_path() / ("kv_walk_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(host_ / "root" / "a");
    fs::create_directories(host_ / "other");
    std::ofstream(host_ / "root" / "a" / "x.txt") << "x";
    std::ofstream(host_ / "root" / "c.txt") << "c";
    std::ofstream(host_ / "other" / "y.txt") << "y";
    fs::create_directory_symlink(host_ / "root", host_ / "root" / "a" / "up");
    fs::create_directory_symlink(host_ / "root" / "a", host_ / "root" / "b");
    fs::create_directory_symlink(host_ / "other", host_ / "root" / "d");
    root_ = platform::FromHostPath((host_ / "root").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(host_, ec);
  }

  // Walks root entering every folder met; the entries relative to root ("a\x.txt").
  std::vector<std::string> Walk(FolderWalk& walk, Status* status = nullptr) {
    std::vector<std::string> seen;
    Status s = walk.Enter(root_);
    const platform::FolderEntry* entry = nullptr;
    std::u16string_view folder;
    while (s.ok() && walk.Next(&entry, &folder)) {
      const std::u16string path = std::u16string(folder) + u"\\" + entry->name;
      seen.push_back(platform::Utf16ToUtf8(std::u16string_view(path).substr(root_.size() + 1)));
      if (entry->attributes.isFolder) s = walk.Enter(path, entry->attributes);
    }
    if (status != nullptr) *status = s;
    return seen;
  }

  static FolderWalk::Lister ListFailingAt(std::u16string failing) {
    return [failing](std::u16string_view folder, std::vector<platform::FolderEntry>* entries) {
      if (folder.ends_with(failing)) return Status(platform::ErrorCause::kAccessDenied, 13);
      platform::FolderListing listing;
      Status s = platform::Env::Default()->ListFolder(folder, &listing);
      *entries = std::move(listing.entries);
      return s;
    };
  }

  fs::path host_;
  std::u16string root_;
};

TEST_F(FolderWalkTest, LinksByPolicy) {
  using Names = std::vector<std::string>;
  struct Case {
    FolderLinks links;
    const char16_t* refused;  // a folder the admission turns away, or null
    Names expected;
  };
  const Case cases[] = {
      // Every link is listed; none is entered.
      {FolderLinks::kSkip, nullptr, {"a", "a\\up", "a\\x.txt", "b", "c.txt", "d"}},
      // Followed, but root (through up) and a (through b) are entered once only.
      {FolderLinks::kFollowOnce,
       nullptr,
       {"a", "a\\up", "a\\x.txt", "b", "c.txt", "d", "d\\y.txt"}},
      // A folder turned away counts as entered: the link b to it is not tried again.
      {FolderLinks::kFollowOnce, u"\\a", {"a", "b", "c.txt", "d", "d\\y.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.size());
    std::vector<std::u16string> asked;
    FolderWalk walk(c.links, ListFailingAt(u"\\none"), [&](std::u16string_view folder) {
      asked.emplace_back(folder);
      return c.refused == nullptr || !folder.ends_with(c.refused);
    });
    EXPECT_EQ(Walk(walk), c.expected);
    if (c.refused != nullptr) {
      EXPECT_EQ(asked.size(), 3u);  // root, a, d
    }
  }
}

TEST_F(FolderWalkTest, AFolderThatCannotBeListedIsNotEntered) {
  FolderWalk walk(FolderLinks::kSkip, ListFailingAt(u"\\a"));
  Status status;
  EXPECT_EQ(Walk(walk, &status), (std::vector<std::string>{"a"}));
  EXPECT_EQ(status.cause(), platform::ErrorCause::kAccessDenied);
  // The walk goes on with the rest of root when the caller carries on.
  const platform::FolderEntry* entry = nullptr;
  std::u16string_view folder;
  ASSERT_TRUE(walk.Next(&entry, &folder));
  EXPECT_EQ(entry->name, u"b");
}

}  // namespace

namespace {

// Under kFollowDown a link back up the walk is neither entered nor followed to its target's
// folders, and the walk tells the caller so; links elsewhere are walked, each folder once.
TEST_F(FolderWalkTest, FollowDownLeavesOutLinksBackUp) {
  fs::create_directory_symlink(host_, host_ / "root" / "a" / "top");  // the root's parent
  fs::create_directory_symlink("/", host_ / "root" / "a" / "slash");
  fs::create_directory_symlink("../..", host_ / "root" / "d2");  // relative, above the root
  fs::create_directories(host_ / "other" / "deep");
  fs::create_directory_symlink(host_ / "other", host_ / "other" / "deep" / "loop");

  std::vector<std::pair<std::string, platform::FolderEntered>> told;
  FolderWalk walk(FolderLinks::kFollowDown, ListFailingAt(u"\\none"));
  std::vector<std::string> seen;
  ASSERT_TRUE(walk.Enter(root_).ok());
  const platform::FolderEntry* entry = nullptr;
  std::u16string_view folder;
  while (walk.Next(&entry, &folder)) {
    const std::u16string path = std::u16string(folder) + u"\\" + entry->name;
    const std::string relative =
        platform::Utf16ToUtf8(std::u16string_view(path).substr(root_.size() + 1));
    seen.push_back(relative);
    if (!entry->attributes.isFolder) continue;
    platform::FolderEntered entered = platform::FolderEntered::kEntered;
    ASSERT_TRUE(walk.Enter(path, entry->attributes, &entered).ok());
    if (entered != platform::FolderEntered::kEntered) told.emplace_back(relative, entered);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"a", "a\\slash", "a\\top", "a\\up", "a\\x.txt", "b", "c.txt",
                                      "d", "d\\deep", "d\\deep\\loop", "d\\y.txt", "d2"}));
  using E = platform::FolderEntered;
  EXPECT_EQ(told, (std::vector<std::pair<std::string, E>>{{"a\\slash", E::kLeadsBack},
                                                          {"a\\top", E::kLeadsBack},
                                                          {"a\\up", E::kLeadsBack},
                                                          {"b", E::kAlreadyEntered},
                                                          {"d\\deep\\loop", E::kLeadsBack},
                                                          {"d2", E::kLeadsBack}}));
}

}  // namespace

namespace {

// The rule for links in shared folders: in a folder with the sticky bit that others may write, a
// link is followed only when it belongs to this user or to the folder's owner.
TEST_F(FolderWalkTest, LinksPlantedInSharedFoldersAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user are made by root";
  constexpr uid_t kOther = 65534;
  fs::create_directories(host_ / "private");
  std::ofstream(host_ / "private" / "secret.plx") << "s";
  struct Case {
    const char* folder;
    fs::perms mode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
  const Case cases[] = {
      {"s1", shared, 0, kOther, false},         // planted by another user
      {"s2", shared, 0, 0, true},               // this user's own
      {"s3", shared, kOther, kOther, true},     // the folder's owner's
      {"s4", fs::perms::all, 0, kOther, true},  // no sticky bit: no such rule
      {"s5", fs::perms::owner_all | fs::perms::group_all | fs::perms::sticky_bit, 0, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = host_ / "root" / c.folder;
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    fs::permissions(folder, c.mode);
    fs::create_directory_symlink(host_ / "private", folder / "into");
    fs::create_symlink(host_ / "private" / "secret.plx", folder / "file.plx");
    ASSERT_EQ(::lchown((folder / "into").c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(::lchown((folder / "file.plx").c_str(), c.linkOwner, c.linkOwner), 0);
    const std::u16string into = platform::FromHostPath((folder / "into").string());
    EXPECT_EQ(platform::MayFollowLink(into), c.followed);
    EXPECT_EQ(platform::MayFollowLink(platform::FromHostPath((folder / "file.plx").string())),
              c.followed);

    FolderWalk walk(FolderLinks::kFollowDown, ListFailingAt(u"\\none"));
    platform::FileAttributes attributes;
    attributes.isFolder = attributes.isLink = true;
    platform::FolderEntered entered = platform::FolderEntered::kEntered;
    ASSERT_TRUE(walk.Enter(into, attributes, &entered).ok());
    EXPECT_EQ(entered, c.followed ? platform::FolderEntered::kEntered
                                  : platform::FolderEntered::kUntrustedLink);
  }
  // Paths that are no links pass; a name that is not there cannot be followed.
  EXPECT_TRUE(platform::MayFollowLink(root_));
  EXPECT_FALSE(platform::MayFollowLink(root_ + u"\\missing"));
}

// A folder that is gone by the time it is entered is an error the walker can tell apart, not a
// silent gap.
TEST_F(FolderWalkTest, AFolderGoneBeforeItIsEnteredIsReported) {
  FolderWalk walk(FolderLinks::kFollowDown, ListFailingAt(u"\\none"));
  ASSERT_TRUE(walk.Enter(root_).ok());
  fs::rename(host_ / "root" / "a", host_ / "moved");
  platform::FileAttributes attributes;
  attributes.isFolder = true;
  platform::FolderEntered entered = platform::FolderEntered::kEntered;
  const Status status = walk.Enter(root_ + u"\\a", attributes, &entered);
  EXPECT_EQ(status.cause(), platform::ErrorCause::kNotFound);
  EXPECT_EQ(entered, platform::FolderEntered::kLeftOut);
}

}  // namespace
