// Work files written beside their target, and the ones killed writers left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/work_files.h>
#include "test_support/other_user.h"
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;
using platform::Env;
using platform::WorkFile;

namespace {

// Gives each test a folder of its own. `Win` makes the path form that the platform calls take;
// `Write`, `Read` and `Names` go straight to the host's file system, so they check those calls
// independently.
class WorkFilesTest : public ::testing::Test {
 protected:
  std::u16string Win(const std::string& name) const {
    return platform::FromHostPath((folder_ / name).string());
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as empty text.
  std::string Read(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sorted, because a directory iterator gives no fixed order.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempFolder temp_{"work_files_"};
  fs::path folder_ = temp_.path();
};

}  // namespace

TEST_F(WorkFilesTest, WrittenApartAndPutInPlace) {
  Write("bridges.txt", "old\n");
  {
    std::unique_ptr<WorkFile> work;
    ASSERT_TRUE(WorkFile::Create(Env::Default(), Win("bridges.txt"), &work).ok());
    const std::string name = fs::path(platform::ToHostPath(work->path())).filename().string();
    EXPECT_EQ(0u, name.find("bridges.txt.")) << name;
    // The target's name with a dot, 16 characters, and 4 for the ending: 12 + 16 + 4 = 32.
    EXPECT_EQ(name.size(), std::string("bridges.txt.").size() + 16 + 4) << name;
    std::unique_ptr<platform::File> file = work->TakeFile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(nullptr, work->TakeFile());
    ASSERT_TRUE(file->Write("new\n", 4).ok());
    ASSERT_TRUE(file->Close().ok());
    // Written and closed, yet the target keeps its old bytes until PutInPlace.
    EXPECT_EQ("old\n", Read("bridges.txt"));
    ASSERT_TRUE(work->PutInPlace().ok());
  }
  // Read after `work` is destroyed: its clean-up must not remove a file that was put in place.
  EXPECT_EQ("new\n", Read("bridges.txt"));
  EXPECT_EQ((std::vector<std::string>{"bridges.txt"}), Names());

  // One not put in place goes when it ends; the target stays as it was.
  {
    std::unique_ptr<WorkFile> work;
    ASSERT_TRUE(WorkFile::Create(Env::Default(), Win("bridges.txt"), &work).ok());
    EXPECT_EQ(2u, Names().size());
  }
  EXPECT_EQ((std::vector<std::string>{"bridges.txt"}), Names());
  EXPECT_EQ("new\n", Read("bridges.txt"));

  std::unique_ptr<WorkFile> missing;
  EXPECT_EQ(platform::ErrorCause::kPathNotFound,
            WorkFile::Create(Env::Default(), Win("no folder/bridges.txt"), &missing).cause());
}

// Only regular files of this user at the work-file names of the target that no writer holds are
// removed: nothing another user, a link, a FIFO or a live writer has there, and no other name.
TEST_F(WorkFilesTest, OnlyWhatKilledWritersLeftIsRemoved) {
  fs::permissions(folder_, fs::perms::all);  // the other user may plant here too
  // The form that is removed: the target's name, a dot, 16 lower-case hex digits and ".tmp".
  const std::string left = "bridges.txt.0123456789abcdef.tmp";
  Write(left, std::string(1 << 16, 'x'));
  // Each name breaks the form in one way: upper-case digits, too few digits, a longer ending,
  // another target, a missing ".txt", a prefix.
  const std::vector<std::string> kept = {
      "bridges.txt.0123456789ABCDEF.tmp",  "bridges.txt.0123.tmp",
      "bridges.txt.0123456789abcdef.tmpx", "bridgeDetails.txt.0123456789abcdef.tmp",
      "bridges.0123456789abcdef.tmp",      "xbridges.txt.0123456789abcdef.tmp"};
  for (const std::string& name : kept) Write(name, "x");
  Write("victim", "mine");
  fs::create_symlink(folder_ / "victim", folder_ / "bridges.txt.1111111111111111.tmp");
  // Opening a FIFO for reading normally blocks until a writer comes, so a removal that opened it
  // that way would hang here.
  ASSERT_EQ(0, ::mkfifo((folder_ / "bridges.txt.2222222222222222.tmp").c_str(), 0600));
  fs::create_directory(folder_ / "bridges.txt.3333333333333333.tmp");
  ASSERT_EQ(0, test_support::RunAsOtherUser([&] {
              std::ofstream((folder_ / "bridges.txt.4444444444444444.tmp").string()) << "theirs";
              return fs::exists(folder_ / "bridges.txt.4444444444444444.tmp") ? 0 : 1;
            }));
  // A writer in another process, alive until it is killed.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  // The child leaves through _exit, so it runs neither the fixture's destructors nor the rest of
  // the test. `work` stays in scope during the pause, which keeps the writer a live holder of its
  // file.
  const pid_t writer = ::fork();
  if (writer == 0) {
    std::unique_ptr<WorkFile> work;
    if (!WorkFile::Create(Env::Default(), Win("bridges.txt"), &work).ok()) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // The byte is sent after Create succeeded, so the writer's file is already in `before`.
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));

  const std::vector<std::string> before = Names();
  std::vector<std::u16string> removed;
  ASSERT_TRUE(platform::RemoveLeftWorkFiles(Win("bridges.txt"), &removed).ok());
  EXPECT_EQ((std::vector<std::u16string>{Win(left)}), removed);
  std::vector<std::string> after = before;
  after.erase(std::find(after.begin(), after.end(), left));
  EXPECT_EQ(after, Names());
  EXPECT_EQ("mine", Read("victim"));

  // Once its writer is killed, what it wrote is left over too.
  ::kill(writer, SIGKILL);
  // SIGKILL lets no destructor run, so the file stays behind. The wait makes sure that the process
  // has ended, and its hold with it, before the next removal.
  int status = 0;
  ASSERT_EQ(writer, ::waitpid(writer, &status, 0));
  removed.clear();
  ASSERT_TRUE(platform::RemoveLeftWorkFiles(Win("bridges.txt"), &removed).ok());
  // Just the writer's file: the link, the FIFO, the directory and the other user's file stay as
  // before.
  EXPECT_EQ(1u, removed.size());
  EXPECT_EQ(after.size() - 1, Names().size());
  ::close(ready[0]);
  ::close(ready[1]);

  // A missing folder is reported as an error, not as a folder with nothing to remove.
  EXPECT_EQ(platform::ErrorCause::kPathNotFound,
            platform::RemoveLeftWorkFiles(Win("no folder/bridges.txt"), nullptr).cause());
}
