/*
 * Exercises platform::OwnFiles in a real temporary folder: a set that remembers the files it made
 * and refuses a name that no longer leads to one of them. The fixture keeps a secret file in a
 * private subfolder; the tests put links, FIFOs or other files at a name, call the set, then
 * compare the folder's names and the secret's content with what they were. Names reach the set as
 * UTF-16 paths from W, while the checks go straight to the host file through H. RenameFailingEnv
 * stands between the set and the default Env to bring about failures at the rename step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/own_files.h>
#include <kovrane/platform/paths.h>
#include "test_support/files.h"
#include "test_support/other_user.h"
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;
using platform::Env;
using platform::ErrorCause;
using platform::File;
using platform::FileAccess;
using platform::OwnFiles;
using platform::Status;

namespace {

// gtest builds a new fixture for each test, so every test starts with its own folder and secret,
// and no names carry over.
class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(private_);
    fs::permissions(private_, fs::perms::owner_all);
    test_support::WriteFile(secret_, "secret");
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::u16string W(const std::string& name) const {
    return platform::FromHostPath((host_ / name).string());
  }
  fs::path H(const std::string& name) const { return host_ / name; }
  // The names in the folder (the private folder left out).
  std::set<std::string> Names() const {
    // A set, because directory_iterator gives its entries in no fixed order. Links and FIFOs are
    // listed too, so a leftover of any kind shows up in a comparison.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(host_)) {
      // Compares path text, which works because both sides are host_ joined with a name.
      if (entry.path() != private_) names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Reads from offset 0 whatever was read or written before, and gives at most 4096 bytes, far
  // more than the tests write. A short read at the end of the file must count as success.
  static std::string ReadAll(File* file) {
    std::string bytes(4096, '\0');
    size_t got = 0;
    EXPECT_TRUE(file->ReadAt(0, bytes.data(), bytes.size(), &got));
    bytes.resize(got);
    return bytes;
  }
  bool IsRegularFile(const std::string& name) const {
    // symlink_status looks at the name itself; fs::status would follow a link and call a link to a
    // regular file regular.
    return fs::is_regular_file(fs::symlink_status(H(name)));
  }

  // The order of these four members matters: each path is initialized from the member declared
  // before it.
  test_support::TempFolder folder_{"kv_own_"};
  fs::path host_ = folder_.path();
  fs::path private_ = host_ / "private";
  fs::path secret_ = private_ / "secret.kmx";
};

// Whatever stands at the name is replaced or refused, never opened, emptied or followed.
TEST_F(OwnFilesTest, CreateNeverWritesThroughWhatStandsAtTheName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    ErrorCause refused;  // kOther: made
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, ErrorCause::kOther},
      {"link to a private file", [&](const fs::path& p) { fs::create_symlink(secret_, p); },
       ErrorCause::kOther},
      {"link to a missing file",
       [&](const fs::path& p) { fs::create_symlink(private_ / "made.kmx", p); },
       ErrorCause::kOther},
      {"hard link to a private file", [&](const fs::path& p) { fs::create_hard_link(secret_, p); },
       ErrorCause::kOther},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       ErrorCause::kOther},
      {"older file", [](const fs::path& p) { test_support::WriteFile(p, "older content"); },
       ErrorCause::kOther},
      {"read-only file",
       [](const fs::path& p) {
         test_support::WriteFile(p, "kept");
         // A rename needs write permission on the folder only, so this mode alone would not stop
         // one; the case expects a refusal all the same.
         fs::permissions(p, fs::perms::owner_read);
       },
       ErrorCause::kAccessDenied},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ErrorCause::kIsFolder},
  };
  // Numbers the names by the order of the cases: the read-only file is the seventh, so it stands
  // at p6.zfa, which the check after the loop relies on. A case put in before it shifts that name.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(i++) + ".zfa";
    c.plant(H(name));
    // Listed after planting and before Create. Adding the name matters only for the "nothing"
    // case, as it is there already in the others; so after a success or a refusal the folder must
    // hold exactly these names.
    std::set<std::string> names = Names();
    names.insert(name);
    OwnFiles own;
    std::unique_ptr<File> file;
    const Status status = own.Create(W(name), &file);
    EXPECT_EQ(Names(), names);  // no fresh name left behind
    if (c.refused != ErrorCause::kOther) {
      EXPECT_EQ(status.cause(), c.refused) << status.ToString();
      EXPECT_EQ(file, nullptr);
      EXPECT_FALSE(own.Made(W(name)));
      continue;
    }
    ASSERT_TRUE(status) << status.ToString();
    ASSERT_TRUE(file->Write("new", 3));
    EXPECT_TRUE(IsRegularFile(name));
    // Read through the host path, this shows that the open File and the name lead to the same
    // file. Had the planted link stayed, the name would not be a regular file.
    EXPECT_EQ(test_support::ReadFile(H(name)), "new");
    EXPECT_TRUE(own.Made(W(name)));
  }
  // The hard link shares its content with the secret, so emptying or writing the file at p3.zfa in
  // place would show up here.
  EXPECT_EQ(test_support::ReadFile(secret_), "secret");
  // Opening the link to the missing file for creation would have made its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(private_ / "made.kmx")));
  EXPECT_EQ(test_support::ReadFile(H("p6.zfa")), "kept");
}

// Once made, a name is used only while it leads to that file: a name that another process
// changed is refused and left as they left it.
TEST_F(OwnFilesTest, ANameThatNoLongerLeadsToTheFileMadeIsRefused) {
  const fs::path elsewhere = H("elsewhere.kmx");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    ErrorCause cause;
  };
  const Case cases[] = {
      {"link to a private file", [&](const fs::path& p) { fs::create_symlink(secret_, p); },
       ErrorCause::kUnusableFile},
      {"another file moved in",
       [&](const fs::path& p) {
         // Written elsewhere and then moved in, it is an ordinary regular file at the expected
         // name, so its type gives nothing away: only its identity differs from the file made.
         test_support::WriteFile(elsewhere, "theirs");
         fs::rename(elsewhere, p);
       },
       ErrorCause::kUnusableFile},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       ErrorCause::kUnusableFile},
      {"nothing", [](const fs::path&) {}, ErrorCause::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnFiles own;
    const std::u16string name = W("part.zfa");
    // Stays open while the name is changed. The system therefore keeps the removed file's inode,
    // and a file planted later cannot come by the same inode number.
    std::unique_ptr<File> file;
    ASSERT_TRUE(own.Create(name, &file));
    ASSERT_TRUE(file->Write("mine", 4));
    fs::remove(H("part.zfa"));
    c.change(H("part.zfa"));
    // Taken after the change, so the calls below are held to leaving the other process's work
    // exactly as it stands.
    const std::set<std::string> changed = Names();
    // With the FIFO in place, a plain blocking open for reading or writing alone would wait for
    // the other end and hang the test, so the refusal has to come without one.
    for (FileAccess access : {FileAccess::kRead, FileAccess::kWrite, FileAccess::kReadWrite}) {
      std::unique_ptr<File> opened;
      const Status status = own.Open(name, access, &opened);
      EXPECT_EQ(status.cause(), c.cause) << status.ToString();
      if (c.cause == ErrorCause::kUnusableFile) {
        EXPECT_STREQ(status.detail(), "not the file made here");
      }
      EXPECT_EQ(opened, nullptr);
    }
    // These calls follow the failed opens on the same name. A refusal must not make the set forget
    // the file: a forgotten name would give kNotFound here where kUnusableFile is expected.
    EXPECT_EQ(own.Replace(name, W("out.zfa")).cause(), c.cause);
    EXPECT_EQ(own.Rename(name, W("out.zfa")).cause(), c.cause);
    EXPECT_EQ(own.Delete(name).cause(), c.cause);
    EXPECT_EQ(Names(), changed);
    EXPECT_EQ(test_support::ReadFile(secret_), "secret");
    // Clears the name for the next case; in the "nothing" case there is no file, and fs::remove
    // then just returns false.
    fs::remove(H("part.zfa"));
  }
  // A name the set never made is not found, whatever stands there.
  OwnFiles own;
  test_support::WriteFile(H("theirs.zfa"), "theirs");
  std::unique_ptr<File> opened;
  EXPECT_EQ(own.Open(W("theirs.zfa"), FileAccess::kRead, &opened).cause(), ErrorCause::kNotFound);
  EXPECT_EQ(own.Delete(W("theirs.zfa")).cause(), ErrorCause::kNotFound);
  EXPECT_TRUE(fs::exists(H("theirs.zfa")));
}

TEST_F(OwnFilesTest, MovesCarryTheFileToItsNewName) {
  OwnFiles own;
  std::unique_ptr<File> file;
  ASSERT_TRUE(own.Create(W("out.plx.temp"), &file));
  ASSERT_TRUE(file->Write("whole", 5));
  ASSERT_TRUE(file->Close());
  // A link at the target is replaced, not followed.
  fs::create_symlink(secret_, H("out.plx"));
  // The file is already closed, so the move rests on what the set remembers and not on an open
  // handle. The record goes along with the file: out.plx.temp becomes unknown, and out.plx opens
  // with the content "whole".
  ASSERT_TRUE(own.Replace(W("out.plx.temp"), W("out.plx")));
  EXPECT_TRUE(IsRegularFile("out.plx"));
  EXPECT_EQ(test_support::ReadFile(secret_), "secret");
  EXPECT_FALSE(own.Made(W("out.plx.temp")));
  std::unique_ptr<File> opened;
  EXPECT_EQ(own.Open(W("out.plx.temp"), FileAccess::kRead, &opened).cause(), ErrorCause::kNotFound);
  ASSERT_TRUE(own.Open(W("out.plx"), FileAccess::kRead, &opened));
  EXPECT_EQ(ReadAll(opened.get()), "whole");

  // A rename never replaces.
  test_support::WriteFile(H("taken.plx"), "taken");
  EXPECT_EQ(own.Rename(W("out.plx"), W("taken.plx")).cause(), ErrorCause::kAlreadyExists);
  EXPECT_EQ(test_support::ReadFile(H("taken.plx")), "taken");
  // The refused rename leaves the record under the old name, which is what lets the next rename
  // succeed.
  EXPECT_TRUE(own.Made(W("out.plx")));
  ASSERT_TRUE(own.Rename(W("out.plx"), W("free.plx")));
  ASSERT_TRUE(own.Open(W("free.plx"), FileAccess::kWrite, &opened));
  ASSERT_TRUE(opened->Write("W", 1));  // written without emptying the file
  EXPECT_EQ(test_support::ReadFile(H("free.plx")), "Whole");
  ASSERT_TRUE(own.Delete(W("free.plx")));
  // The set deletes its own file, while taken.plx, written by the test, stays.
  EXPECT_EQ(Names(), std::set<std::string>{"taken.plx"});
}

// Fails the rename step of the calls that use it, after doing it when `thenPlant` is set: then
// another process seems to have put a link at the name right after the rename.
class RenameFailingEnv : public platform::EnvWrapper {
 public:
  explicit RenameFailingEnv(const fs::path& secret) : EnvWrapper(Env::Default()), secret_(secret) {}
  // How many coming RenameOver calls are to fail; each one uses up one, and at 0 the calls go
  // straight to the target.
  int failures = 0;
  bool thenPlant = false;
  Status RenameOver(std::u16string_view from, std::u16string_view to) override {
    if (failures == 0) return target()->RenameOver(from, to);
    --failures;
    // Returns without touching either name, so whatever was made under the first name is left for
    // the caller to clear away.
    if (!thenPlant) return Status(ErrorCause::kDiskFull, 28);
    const Status status = target()->RenameOver(from, to);
    const fs::path host = platform::ToHostPath(to);
    fs::remove(host);
    fs::create_symlink(secret_, host);
    // Reports the real rename's success although the name now holds a link, so the caller can
    // learn of the swap only by looking at the name again.
    return status;
  }

 private:
  fs::path secret_;
};

TEST_F(OwnFilesTest, AFailedCreateLeavesNothingAndTheNextOneWorks) {
  RenameFailingEnv env(secret_);
  OwnFiles own(&env);
  std::unique_ptr<File> file;
  env.failures = 1;
  EXPECT_EQ(own.Create(W("a.zfa"), &file).cause(), ErrorCause::kDiskFull);
  // The file made before the failed rename must be gone too, not only the final name.
  EXPECT_TRUE(Names().empty());
  env.failures = 1;
  env.thenPlant = true;
  const Status planted = own.Create(W("a.zfa"), &file);
  EXPECT_EQ(planted.cause(), ErrorCause::kUnusableFile);
  EXPECT_STREQ(planted.detail(), "a file another process put in its place");
  EXPECT_FALSE(own.Made(W("a.zfa")));
  // What remains is the planted link: Create reports it but does not remove it, since it is not
  // the set's file.
  EXPECT_EQ(Names(), std::set<std::string>{"a.zfa"});
  fs::remove(H("a.zfa"));
  EXPECT_EQ(own.Create(W("missing/a.zfa"), &file).cause(), ErrorCause::kPathNotFound);
  // With no file name after the separator the name itself is refused, although the folder is
  // missing as well.
  EXPECT_EQ(own.Create(W("missing/"), &file).cause(), ErrorCause::kInvalidName);
  fs::create_directory(H("missing"));
  // The path that failed above works once its folder exists. thenPlant is still set, but failures
  // is back at 0, so the renames pass through unchanged.
  ASSERT_TRUE(own.Create(W("missing/a.zfa"), &file));
  ASSERT_TRUE(own.Create(W("a.zfa"), &file));
  EXPECT_EQ(Names(), (std::set<std::string>{"a.zfa", "missing"}));
  EXPECT_EQ(test_support::ReadFile(secret_), "secret");
}

// A file made twice under one name: the set knows the second, and the first is gone.
TEST_F(OwnFilesTest, AFileMadeAgainReplacesTheFirst) {
  OwnFiles own;
  std::unique_ptr<File> first, second, opened;
  ASSERT_TRUE(own.Create(W("b.zfa"), &first));
  ASSERT_TRUE(first->Write("first", 5));
  // `first` is still open here. The second file takes over the name, and the first lives on
  // without one until its handle closes.
  ASSERT_TRUE(own.Create(W("b.zfa"), &second));
  ASSERT_TRUE(second->Write("second", 6));
  ASSERT_TRUE(own.Open(W("b.zfa"), FileAccess::kRead, &opened));
  EXPECT_EQ(ReadAll(opened.get()), "second");
  EXPECT_EQ(Names(), std::set<std::string>{"b.zfa"});
}

// In a folder that everyone may write (mode 1777), names that another user holds are refused,
// and what they put there stays; free names are made. Root may replace anything, so the writer
// is another user and root plants the names.
TEST_F(OwnFilesTest, InAStickyFolderNamesOfAnotherUserAreRefused) {
  // Only root can switch to another user and still own the planted names.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path shared = H("shared");
  fs::create_directory(shared);
  // The sticky bit lets only the owner of an entry, the owner of the folder or root rename or
  // remove it, though everyone may add names.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  // Without search permission on the parent, the other user could not reach the shared folder at
  // all.
  fs::permissions(host_, fs::perms::others_exec, fs::perm_options::add);
  test_support::WriteFile(shared / "file.zfa", "planted");
  // Open to everyone, so the file's own mode is no reason for the refusal; the sticky folder is.
  fs::permissions(shared / "file.zfa", fs::perms::all);
  fs::create_symlink(shared / "target.zfa", shared / "link.zfa");
  const int code = test_support::RunAsOtherUser([&] {
    OwnFiles own(Env::Default());
    // One bit for each kind of failure: 1 when a planted name was not refused, 2 when the free
    // name could not be made or written, so 3 means both.
    int failures = 0;
    for (const char* name : {"file.zfa", "link.zfa"}) {
      std::unique_ptr<File> file;
      const Status status = own.Create(platform::FromHostPath((shared / name).string()), &file);
      if (status.cause() != ErrorCause::kAccessDenied) failures |= 1;
    }
    std::unique_ptr<File> free;
    if (!own.Create(platform::FromHostPath((shared / "free.zfa").string()), &free) ||
        !free->Write("mine", 4)) {
      failures |= 2;
    }
    return failures;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test_support::ReadFile(shared / "file.zfa"), "planted");
  EXPECT_TRUE(fs::is_symlink(shared / "link.zfa"));
  // The link's target was missing from the start and would exist now if Create had written through
  // the link.
  EXPECT_FALSE(fs::exists(shared / "target.zfa"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) {
    names.insert(entry.path().filename().string());
  }
  // The exact set also shows that the refused calls left no extra names.
  EXPECT_EQ(names, (std::set<std::string>{"file.zfa", "free.zfa", "link.zfa"}));
}

TEST_F(OwnFilesTest, ManyThreadsMakeMoveAndDeleteTheirFiles) {
  OwnFiles own;
  constexpr int kThreads = 6;
  constexpr int kFiles = 40;
  std::vector<std::thread> threads;
  // One slot for each thread: they write to different elements, so the counts need no lock, and
  // they are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        // Unique across threads, as in "3.17", and also the file's content, so a mix-up between
        // two files shows when it is read back.
        const std::string base = std::to_string(t) + "." + std::to_string(i);
        const std::u16string temp = W(base + ".temp");
        const std::u16string kept = W(base + ".zfa");
        std::unique_ptr<File> file, opened;
        if (!own.Create(temp, &file) || !file->Write(base.data(), base.size())) ++failures[t];
        if (!own.Replace(temp, kept)) ++failures[t];
        if (!own.Open(kept, FileAccess::kRead, &opened) || ReadAll(opened.get()) != base) {
          ++failures[t];
        }
        // Odd files are deleted and even ones kept: 20 of 40 for each thread, 120 names in all at
        // the end.
        if (i % 2 == 1 && !own.Delete(kept)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; i += 2) {
      expected.insert(std::to_string(t) + "." + std::to_string(i) + ".zfa");
      EXPECT_TRUE(own.Made(W(std::to_string(t) + "." + std::to_string(i) + ".zfa")));
    }
  }
  EXPECT_EQ(Names(), expected);
}

}  // namespace
