/*
 * Checks which files may be opened or accepted as database files, using real FIFOs, sockets, links
 * and files of different modes and owners in a temporary folder. One test opens each name, with
 * and without a trusted scope, and then takes the refusal recorded for it. The other asks for the
 * reason by name alone. Giving a file to another user needs root, so the ownership checks depend
 * on who runs the tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <kovrane/platform/database_files.h>
#include <kovrane/platform/paths.h>
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Stands for another owner, used only when the tests run as root. chown takes the bare number, so
// no such account need exist.
constexpr uid_t kOther = 65534;

class DatabaseFilesTest : public ::testing::Test {
 protected:
  fs::path H(const std::string& name) const { return folder_.path() / name; }
  std::u16string W(const std::string& name) const {
    return platform::FromHostPath(H(name).string());
  }
  void Write(const std::string& name,
             fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(H(name)) << "bytes";
    // Set explicitly, because the mode of a newly made file depends on the umask.
    fs::permissions(H(name), mode);
  }
  // bind creates the name in the folder, and closing the descriptor does not remove it, so the
  // socket stays there for the test.
  void MakeSocket(const std::string& name) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = H(name).string();
    // sun_path is a short fixed array. Strictly less keeps the final null, which the zeroed
    // address supplies.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  test_support::TempFolder folder_{"kv_dbfiles_"};
};

// Every file of a database: no wait on a FIFO and no socket; in a trusted scope no link at the
// name and no file that another user owns or that others may write. Each refusal is kept for
// the thread, with the file's path.
TEST_F(DatabaseFilesTest, OpenRefusesWhatOthersCanPlant) {
  // A blocking read-only open of a FIFO waits for a writer, so if the code stopped preventing
  // that, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0666), 0);
  MakeSocket("socket");
  Write("plain");
  Write("open", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  Write("theirs");
  // Without root the file "theirs" stays this user's own, and its row below expects it to open.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(H("theirs").c_str(), kOther, kOther), 0);
  }
  fs::create_symlink(H("plain"), H("link"));
  // Its target does not exist: an O_CREAT open that followed the link would create "nowhere",
  // which is checked at the end.
  fs::create_symlink(H("nowhere"), H("dangling"));

  struct Case {
    const char* name;
    int flags;
    bool trusted;
    const char* refusal;  // null: opened
  };
  const Case cases[] = {
      {"fifo", O_RDONLY, false, "it is a FIFO"},
      {"fifo", O_RDWR | O_CREAT, true, "it is a FIFO"},
      {"socket", O_RDONLY, false, nullptr},  // a socket cannot be opened at all
      {"plain", O_RDWR, false, nullptr},
      {"plain", O_RDWR, true, nullptr},
      {"link", O_RDWR, false, nullptr},
      {"link", O_RDWR, true, "it is a symbolic link (links are not followed)"},
      {"dangling", O_RDWR | O_CREAT, true, "it is a symbolic link (links are not followed)"},
      {"open", O_RDWR, false, nullptr},
      {"open", O_RDWR, true,
       "its group or others may write to it (allow writing to its owner only)"},
      {"theirs", O_RDWR, true,
       root ? "it belongs to another user (it must belong to root or to this user)" : nullptr},
      {"new", O_RDWR | O_CREAT, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.trusted ? " trusted" : ""));
    // Drops any refusal left on this thread, so that the one taken below can come only from this
    // open.
    platform::TakeDatabaseFileRefusal();
    int fd;
    {
      // The scope is entered only for trusted rows and ends with the braces, before the refusal is
      // taken; the record must therefore outlast it.
      std::optional<platform::TrustedDatabaseFiles> trusted;
      if (c.trusted) trusted.emplace();
      fd = platform::OpenDatabaseFile(H(c.name).c_str(), c.flags, 0644);
    }
    const platform::DatabaseFileRefusal refusal = platform::TakeDatabaseFileRefusal();
    if (c.refusal == nullptr) {
      // The system itself fails the open of a socket, so this row has no reason to compare, and a
      // null refusal does not mean success here.
      if (std::string(c.name) == "socket") {
        EXPECT_LT(fd, 0);
        continue;
      }
      EXPECT_GE(fd, 0);
      EXPECT_TRUE(refusal.path.empty()) << refusal.reason;
      if (fd >= 0) {
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again, as asked
        // No row passes O_CLOEXEC, so the function must add it for the descriptor not to reach
        // programs started later.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
      }
    } else {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(refusal.path, W(c.name));
      EXPECT_EQ(refusal.reason, c.refusal);
    }
  }
  EXPECT_FALSE(fs::exists(H("nowhere")));  // nothing was made through the link
  EXPECT_TRUE(fs::is_regular_file(H("new")));
}

// An empty reason means accepted, and a missing file is accepted too. No trusted scope is set up
// here, yet the trusted rules apply; the socket gets a reason of its own, as nothing has to be
// opened.
TEST_F(DatabaseFilesTest, CheckJudgesTheNameItself) {
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0666), 0);
  MakeSocket("socket");
  Write("plain");
  // Write access for others here, for the group in the test above: either one alone is enough for
  // the same reason.
  Write("open", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  fs::create_symlink(H("plain"), H("link"));
  fs::create_directory(H("folder"));
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", ""},
      {"plain", ""},
      {"fifo", "it is a FIFO"},
      {"socket", "it is a socket"},
      {"link", "it is a symbolic link (links are not followed)"},
      {"folder", "it is a folder"},
      {"open", "its group or others may write to it (allow writing to its owner only)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::CheckTrustedDatabaseFile(W(c.name)), c.reason) << c.name;
  if (::geteuid() == 0) {
    // Done after the table, whose "plain" row needs the file to be this user's own.
    ASSERT_EQ(::chown(H("plain").c_str(), kOther, kOther), 0);
    EXPECT_EQ(platform::CheckTrustedDatabaseFile(W("plain")),
              "it belongs to another user (it must belong to root or to this user)");
  }
}

}  // namespace
