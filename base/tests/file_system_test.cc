/*
 * Runs the file operations of KvFileName and Desktop::FileSystem against real files in a temporary
 * folder that the fixture makes and removes for each test. Where a failure, a delay or a count is
 * needed, a test installs a wrapper that replaces one Env call and forwards the others to the
 * default Env, or a clock it controls. Both replacements are process-wide, so they have to be
 * taken out again before files are cleaned up or inspected. Most tests prepare files through the
 * fixture's helpers, call the operation, and then check both its status and what is left on disk.
 */
#include <kovrane/base/file_system.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/threads.h>
#include "test_support/clock.h"

namespace {

using Status = KvFileNameStatus;

// Helpers prepare and inspect files through the default Env, not through a wrapper that a test may
// have installed for the code under test.
platform::Env* HostEnv() { return platform::Env::Default(); }

// A fresh folder under the temporary folder, removed with its content at the end.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string temp;
    ASSERT_TRUE(HostEnv()->GetTempFolder(&temp).ok());
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the same name, so each depends on the previous TearDown having removed the folder.
    root_ =
        temp + u"kv_fs_" +
        WString(std::to_string(platform::CurrentProcessId()).c_str(), KovraneCharEncoding::Utf8);
    ASSERT_TRUE(HostEnv()->CreateFolder(root_).ok());
  }
  void TearDown() override {
    // Env and clock are reset before the folder is removed. The replacements are locals of the
    // test body and no longer exist here, and one that refuses deletions would also leave the
    // folder behind.
    platform::Env::SetCurrentForTesting(nullptr);
    KvClock::SetForTesting(nullptr);
    KvFileName::EmptyAndRemoveDirectory(root_.c_str());
  }
  std::u16string Path(const std::u16string& relative) const { return root_ + u"\\" + relative; }
  // Creates or replaces a file with exactly these bytes. A failed assertion leaves only this
  // helper and the test goes on, so a later failure may have its cause here.
  void Write(const std::u16string& relative, const std::string& content) {
    std::unique_ptr<platform::File> file;
    ASSERT_TRUE(HostEnv()
                    ->OpenFile(Path(relative), platform::FileAccess::kWrite,
                               platform::FileDisposition::kCreateAlways, &file)
                    .ok());
    ASSERT_TRUE(file->Write(content.data(), content.size()).ok());
    ASSERT_TRUE(file->Close().ok());
  }
  void Folder(const std::u16string& relative) {
    ASSERT_TRUE(HostEnv()->CreateFolder(Path(relative)).ok());
  }
  // Only the link's own place goes through Path. The target is passed on as given, which lets
  // tests make relative, broken and circular links.
  void Link(const std::u16string& relative, const std::u16string& target) {
    ASSERT_TRUE(HostEnv()->CreateSymbolicLink(Path(relative), target).ok());
  }
  bool Exists(const std::u16string& relative) { return HostEnv()->PathExists(Path(relative)); }

  // Holds no trailing separator; Path puts one between root and relative name.
  std::u16string root_;
};

TEST_F(FileSystemTest, CreateNewDirectoryMakesMissingParents) {
  EXPECT_EQ(KvFileName::CreateNewDirectory(Path(u"a\\b\\c").c_str()), Status::Ok);
  EXPECT_TRUE(KvFileName::IsDirectory(Path(u"a\\b").c_str()));
  EXPECT_TRUE(KvFileName::IsDirectory(Path(u"a\\b\\c").c_str()));
  // A trailing separator does not matter, and a folder that is already there is reported as
  // PathExists, not Ok, so callers that only want it to exist must accept both.
  EXPECT_EQ(KvFileName::CreateNewDirectory(Path(u"a\\b\\c\\").c_str()), Status::PathExists);
  Write(u"file", "x");
  EXPECT_EQ(KvFileName::CreateNewDirectory(Path(u"file").c_str()), Status::PathExists);
  // A file stands where a parent folder would be needed, so the failure is in creating and not in
  // an existing target.
  EXPECT_EQ(KvFileName::CreateNewDirectory(Path(u"file\\below").c_str()), Status::CreateFailed);
  // For a relative path missing parents are not made.
  EXPECT_EQ(KvFileName::CreateNewDirectory(u"kv_missing_parent\\child"), Status::CreateFailed);
  EXPECT_EQ(KvFileName::CreateNewDirectory(nullptr), Status::BadPath);

  // The same folders named by a POSIX path (rooted, without a drive).
  std::u16string posix = Path(u"p/q/r").substr(2);
  // The first two characters, drive letter and colon, were cut off above, leaving a path that
  // starts at the root.
  std::replace(posix.begin(), posix.end(), u'\\', u'/');
  ASSERT_EQ(posix.front(), u'/');
  EXPECT_EQ(KvFileName::CreateNewDirectory(posix.c_str()), Status::Ok);
  EXPECT_TRUE(KvFileName::IsDirectory(Path(u"p\\q\\r").c_str()));
  EXPECT_EQ(KvFileName::CreateNewDirectory(posix.c_str()), Status::PathExists);
}

TEST_F(FileSystemTest, CreateNewDirectoryOnAShareNeverMakesServerOrShare) {
  Folder(u"share");
  // Maps the share name to a local folder, so share paths can be tested without a network.
  ASSERT_TRUE(platform::SetShareMapping(u"srv\\share", platform::ToHostPath(Path(u"share"))));
  EXPECT_EQ(KvFileName::CreateNewDirectory(u"\\\\srv\\share\\x\\y"), Status::Ok);
  EXPECT_TRUE(Exists(u"share\\x\\y"));
  EXPECT_EQ(KvFileName::CreateNewDirectory(u"\\\\srv\\share"), Status::PathExists);
  // An unknown server must end in an error; treating it as a missing parent folder would mean
  // trying to create it.
  EXPECT_EQ(KvFileName::CreateNewDirectory(u"\\\\nosrv\\share"), Status::CreateFailed);
  EXPECT_EQ(KvFileName::CreateNewDirectory(u"\\\\nosrv\\share\\x"), Status::CreateFailed);
}

// A clock whose time tests set, and an Env whose share probe takes a chosen time.
class ManualClock : public KvClock {
 public:
  // Time stands still unless someone changes `now`, which counts milliseconds since the Unix
  // epoch.
  DateTime GetCurrentTimeUtc() const override { return DateTime::FromUnixMilliseconds(now); }
  uint64_t now = 1600000000000;
};

class SlowShareEnv : public platform::EnvWrapper {
 public:
  // The clock is borrowed and must outlive this object.
  SlowShareEnv(ManualClock* clock) : EnvWrapper(platform::Env::Default()), clock_(clock) {}
  // Pretends that the probe took `probeMs` by moving the clock forward, so the caller measures a
  // slow call while the test does not wait. Paths with two leading backslashes are reported
  // missing, except those with the `\\?\` prefix, which are looked up for real.
  bool PathExists(std::u16string_view path) override {
    ++probes;
    clock_->now += probeMs;
    const bool share = path.substr(0, 2) == u"\\\\" && path.substr(2, 1) != u"?";
    return share ? false : target()->PathExists(path);
  }
  int probes = 0;
  // Six seconds is long enough for the failure to be remembered; the test later sets 10 ms, which
  // is not.
  uint64_t probeMs = 6000;

 private:
  ManualClock* clock_;
};

TEST_F(FileSystemTest, SlowShareServersAreRemembered) {
  ManualClock clock;
  // Declared after the clock, whose address it keeps, so it is destroyed first.
  SlowShareEnv env(&clock);
  KvClock::SetForTesting(&clock);
  platform::Env::SetCurrentForTesting(&env);

  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\slow\\share\\a"));
  EXPECT_EQ(env.probes, 1);
  clock.now += 600000;  // 10 minutes later: answered at once
  // The share differs from the first call but the server is the same: the memory is kept per
  // server, and the probe count stays at 1.
  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\slow\\other"));
  EXPECT_EQ(env.probes, 1);
  // Another letter case is another server.
  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\SLOW\\share\\a"));
  EXPECT_EQ(env.probes, 2);
  clock.now += 1200000;  // 20 minutes after the failure: asked again
  // With the 6 seconds taken by the probe of `SLOW`, the clock now stands 1806 seconds after the
  // first probe of `slow` ended, so that entry has expired.
  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\slow\\share\\a"));
  EXPECT_EQ(env.probes, 3);

  // Fast failures are not remembered.
  env.probeMs = 10;
  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\fast\\share"));
  EXPECT_FALSE(KvFileName::DoesPathExist(u"\\\\fast\\share"));
  // Both calls probed, taking the count from 3 to 5.
  EXPECT_EQ(env.probes, 5);
  // The long-path prefix makes no share path.
  Write(u"f", "x");
  EXPECT_TRUE(KvFileName::DoesPathExist((u"\\\\?\\" + Path(u"f")).c_str()));
  EXPECT_FALSE(KvFileName::DoesPathExist(nullptr));
}

TEST_F(FileSystemTest, ReadOnlyAccessAndDelete) {
  Write(u"ro", "data");
  EXPECT_FALSE(KvFileName::IsFileReadOnly(Path(u"ro").c_str()));
  EXPECT_EQ(KvFileName::SetFileReadOnly(Path(u"ro").c_str(), true), Status::Ok);
  EXPECT_TRUE(KvFileName::IsFileReadOnly(Path(u"ro").c_str()));
  // Changing the attribute of a missing file gives OtherError, whereas CheckAccess and
  // KvDeleteFile report NotFound for one.
  EXPECT_EQ(KvFileName::SetFileReadOnly(Path(u"missing").c_str(), true), Status::OtherError);

  // A missing file gives NotFound for Write as well as for Exists, so AccessDenied tells the
  // caller that the file is there.
  struct Case {
    std::u16string path;
    KvFileNameAccess mode;
    Status status;
  } cases[] = {
      {Path(u"ro"), KvFileNameAccess::Write, Status::AccessDenied},
      {Path(u"ro"), KvFileNameAccess::ReadWrite, Status::AccessDenied},
      {Path(u"ro"), KvFileNameAccess::Read, Status::Ok},
      {Path(u"ro"), KvFileNameAccess::Exists, Status::Ok},
      {Path(u"missing"), KvFileNameAccess::Exists, Status::NotFound},
      {Path(u"missing"), KvFileNameAccess::Write, Status::NotFound},
  };
  for (const Case& c : cases) {
    // The mode is an enumeration without a printed form, so the message shows its number.
    EXPECT_EQ(KvFileName::CheckAccess(c.path.c_str(), c.mode), c.status)
        << static_cast<int>(c.mode);
  }

  // A read-only file is deleted; a missing one is not found.
  EXPECT_EQ(KvFileName::KvDeleteFile(Path(u"ro").c_str()), Status::Ok);
  EXPECT_FALSE(Exists(u"ro"));
  EXPECT_EQ(KvFileName::KvDeleteFile(Path(u"ro").c_str()), Status::NotFound);
}

// Refuses each deletion with a cause that is neither missing file nor denied access. Other calls
// reach the real files, so attribute changes made around the deletion really take place.
class FailingDeleteEnv : public platform::EnvWrapper {
 public:
  FailingDeleteEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::Status DeleteFile(std::u16string_view) override {
    return platform::Status(platform::ErrorCause::kOther, 5);
  }
};

TEST_F(FileSystemTest, FailedDeleteRestoresTheAttributes) {
  Write(u"ro", "data");
  ASSERT_EQ(KvFileName::SetFileReadOnly(Path(u"ro").c_str(), true), Status::Ok);
  FailingDeleteEnv env;
  platform::Env::SetCurrentForTesting(&env);
  // A read-only file can be deleted only after its attribute is cleared. When the deletion then
  // fails, the attribute has to be set again, or the file would be left writable.
  EXPECT_EQ(KvFileName::KvDeleteFile(Path(u"ro").c_str()), Status::DeleteFailed);
  // The default Env is put back so that the following checks see the disk without the wrapper.
  platform::Env::SetCurrentForTesting(nullptr);
  EXPECT_TRUE(Exists(u"ro"));
  EXPECT_TRUE(KvFileName::IsFileReadOnly(Path(u"ro").c_str()));
}

TEST_F(FileSystemTest, SizesAndTimes) {
  Write(u"f", "12345");
  uint64_t size = 0;
  EXPECT_EQ(KvFileName::GetFileSize(size, Path(u"f").c_str()), Status::Ok);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(KvFileName::GetFileSize(size, Path(u"missing").c_str()), Status::NotFound);

  const int64_t written = 1577836800;  // 2020-01-01 00:00:00 UTC
  // 100 seconds after the write time, so that swapped arguments or results would show.
  const int64_t accessed = 1577836900;
  EXPECT_EQ(KvFileName::SetFileTime(Path(u"f").c_str(), &accessed, &written), Status::Ok);
  int64_t readAccess = 0;
  int64_t readWrite = 0;
  EXPECT_EQ(KvFileName::GetFileTime(nullptr, &readAccess, &readWrite, Path(u"f").c_str()),
            Status::Ok);
  EXPECT_EQ(readWrite, written);
  EXPECT_EQ(readAccess, accessed);
  // A null time stays as it was.
  const int64_t later = written + 60;
  EXPECT_EQ(KvFileName::SetFileTime(Path(u"f").c_str(), nullptr, &later), Status::Ok);
  EXPECT_EQ(KvFileName::GetFileTime(nullptr, &readAccess, &readWrite, Path(u"f").c_str()),
            Status::Ok);
  EXPECT_EQ(readAccess, accessed);
  EXPECT_EQ(readWrite, later);
  // With no output requested the call still looks for the file and reports that it is missing.
  EXPECT_EQ(KvFileName::GetFileTime(nullptr, nullptr, nullptr, Path(u"missing").c_str()),
            Status::NotFound);
  EXPECT_EQ(KvFileName::SetFileTime(Path(u"missing").c_str(), &accessed, nullptr),
            Status::NotFound);
}

// The member forms act on the name's own text.
TEST_F(FileSystemTest, MemberFormsUseTheNamesOwnText) {
  Write(u"f", "123");
  KvFileName file;
  file.SetName(Path(u"f").c_str());
  EXPECT_FALSE(file.IsDirectory());
  EXPECT_FALSE(file.IsSymbolicLink());
  uint64_t size = 0;
  EXPECT_EQ(file.GetFileSize(size), Status::Ok);
  EXPECT_EQ(size, 3u);
  const int64_t written = 1577836800;
  EXPECT_EQ(file.SetFileTime(nullptr, &written), Status::Ok);
  int64_t readWrite = 0;
  EXPECT_EQ(file.GetFileTime(nullptr, nullptr, &readWrite), Status::Ok);
  EXPECT_EQ(readWrite, written);
  EXPECT_EQ(file.SetFileReadOnly(true), Status::Ok);
  EXPECT_TRUE(file.IsFileReadOnly());
  EXPECT_EQ(file.CheckAccess(KvFileNameAccess::Write), Status::AccessDenied);
  // The file was made read-only above, and the member form deletes it all the same.
  EXPECT_EQ(file.KvDeleteFile(), Status::Ok);
  EXPECT_EQ(file.CheckAccess(KvFileNameAccess::Exists), Status::NotFound);

  KvFileName folder;
  folder.SetName(root_.c_str());
  EXPECT_TRUE(folder.IsDirectory());
  KvFileName relative;
  relative.SetName(u"kv_relative_name");
  // The member form replaces the name by its full path. No file of that name is needed, since only
  // the text is completed.
  EXPECT_EQ(relative.KvGetFullPathName(), Status::Ok);
  EXPECT_TRUE(relative.IsAbsolutePath());
  EXPECT_NE(relative.find(u"kv_relative_name"), WString::npos);
}

TEST_F(FileSystemTest, SymbolicLinks) {
  Write(u"target", "123");
  Folder(u"dir");
  Write(u"dir\\inner", "1234567");
  Link(u"abs", Path(u"target"));
  Link(u"chain", Path(u"abs"));
  Link(u"dir\\rel", u"inner");  // relative: from the link's own folder
  Link(u"dirlink", Path(u"dir"));
  Link(u"broken", Path(u"nothing"));
  Link(u"loop1", Path(u"loop2"));
  Link(u"loop2", Path(u"loop1"));

  EXPECT_TRUE(KvFileName::IsSymbolicLink(Path(u"abs").c_str()));
  EXPECT_FALSE(KvFileName::IsSymbolicLink(Path(u"target").c_str()));

  KvFileName target;
  // By default the chain is followed to its end: `chain` leads to `abs` and that to `target`. With
  // false, as in the next call, it stops after one step.
  EXPECT_EQ(KvFileName::GetTargetOfSymbolicLink(target, Path(u"chain").c_str()),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(target, Path(u"target"));
  EXPECT_EQ(KvFileName::GetTargetOfSymbolicLink(target, Path(u"chain").c_str(), false),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(target, Path(u"abs"));
  EXPECT_EQ(KvFileName::GetTargetOfSymbolicLink(target, Path(u"dir\\rel").c_str()),
            KovraneStatus::SUCCESS);
  // The stored target is just `inner`; it is joined to the folder of the link, not to the working
  // folder.
  EXPECT_EQ(target, Path(u"dir\\inner"));
  // A path that exists but is no link is an error, not its own target.
  EXPECT_EQ(KvFileName::GetTargetOfSymbolicLink(target, Path(u"target").c_str()),
            KovraneStatus::ERROR);
  // A loop ends.
  EXPECT_EQ(KvFileName::GetTargetOfSymbolicLink(target, Path(u"loop1").c_str()),
            KovraneStatus::SUCCESS);

  uint64_t size = 0;
  // The size is that of the file at the end of the links: 3 bytes through `chain` and 7 through
  // the relative link. A broken link therefore counts as a missing file.
  EXPECT_EQ(KvFileName::GetFileSize(size, Path(u"chain").c_str()), Status::Ok);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(KvFileName::GetFileSize(size, Path(u"dir\\rel").c_str()), Status::Ok);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(KvFileName::GetFileSize(size, Path(u"broken").c_str()), Status::NotFound);

  struct Case {
    std::u16string path;
    bool folder;
  } cases[] = {{Path(u"dir"), true},     {Path(u"dir\\"), true},
               {Path(u"dirlink"), true}, {Path(u"target"), false},
               {Path(u"chain"), false},  {Path(u"missing"), false},
               {Path(u"loop1"), false},  {u"", false}};
  // Links are followed here as well, so a link to a folder is a folder, while a loop, a missing
  // path and an empty one are not.
  for (const Case& c : cases) {
    EXPECT_EQ(KvFileName::IsDirectory(c.path.c_str()), c.folder);
  }
}

TEST_F(FileSystemTest, CopyAndMove) {
  Write(u"src", "abc");
  // The source is made read-only to show that the attribute is not carried over to the copy.
  ASSERT_EQ(KvFileName::SetFileReadOnly(Path(u"src").c_str(), true), Status::Ok);
  EXPECT_EQ(KvFileName::KvCopyFile(Path(u"src").c_str(), Path(u"copy").c_str(), true), Status::Ok);
  EXPECT_FALSE(KvFileName::IsFileReadOnly(Path(u"copy").c_str()));
  // The last argument refuses an existing target; with false the copy replaces it.
  EXPECT_EQ(KvFileName::KvCopyFile(Path(u"src").c_str(), Path(u"copy").c_str(), true),
            Status::OtherError);
  EXPECT_EQ(KvFileName::KvCopyFile(Path(u"src").c_str(), Path(u"copy").c_str(), false), Status::Ok);
  EXPECT_EQ(KvFileName::KvCopyFile(Path(u"missing").c_str(), Path(u"x").c_str(), false),
            Status::NotFound);
  ASSERT_EQ(KvFileName::SetFileReadOnly(Path(u"copy").c_str(), true), Status::Ok);
  // Replacement stops at a read-only target, unlike KvDeleteFile, which removes such files.
  EXPECT_EQ(KvFileName::KvCopyFile(Path(u"src").c_str(), Path(u"copy").c_str(), false),
            Status::AccessDenied);

  // A move never replaces its target.
  EXPECT_EQ(KvFileName::KvMoveFile(Path(u"src").c_str(), Path(u"copy").c_str(), 0),
            Status::OtherError);
  // The source is still read-only, and that does not keep it from being moved.
  EXPECT_EQ(KvFileName::KvMoveFile(Path(u"src").c_str(), Path(u"moved").c_str(), 0), Status::Ok);
  EXPECT_FALSE(Exists(u"src"));
  EXPECT_TRUE(Exists(u"moved"));
}

// Counts the attempts and fails each one without touching the disk, so the paths given to it need
// not exist.
class CountingMoveEnv : public platform::EnvWrapper {
 public:
  CountingMoveEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::Status MoveFile(std::u16string_view, std::u16string_view) override {
    ++attempts;
    return platform::Status(platform::ErrorCause::kAccessDenied, 13);
  }
  int attempts = 0;
};

TEST_F(FileSystemTest, MoveRetries) {
  CountingMoveEnv env;
  platform::Env::SetCurrentForTesting(&env);
  EXPECT_EQ(KvFileName::KvMoveFile(Path(u"a").c_str(), Path(u"b").c_str(), 0), Status::OtherError);
  EXPECT_EQ(env.attempts, 1);
  // The last argument counts retries after the first try: 0 makes one attempt, and 1 makes two
  // more here, for a total of 3. No test clock is installed, so the wait before the retry takes
  // real time.
  EXPECT_EQ(KvFileName::KvMoveFile(Path(u"a").c_str(), Path(u"b").c_str(), 1), Status::OtherError);
  EXPECT_EQ(env.attempts, 3);
}

// The second between two tries is a sleep on the process's clock, one per retry.
TEST_F(FileSystemTest, MoveRetriesWaitOnTheClock) {
  CountingMoveEnv env;
  platform::Env::SetCurrentForTesting(&env);
  std::vector<int64_t> sleeps;
  // Each requested sleep is handed to the callback and recorded instead of being waited for.
  test_support::SleeplessClock clock(
      [&](const KvDuration& duration) { sleeps.push_back(duration.GetNanoseconds()); });
  // Declared last, so it is destroyed before the clock and the vector that the clock's callback
  // writes to.
  test_support::ScopedClock installed(clock);
  EXPECT_EQ(KvFileName::KvMoveFile(Path(u"a").c_str(), Path(u"b").c_str(), 3), Status::OtherError);
  // Three retries make four attempts with a pause of 1,000,000,000 ns before each retry; nothing
  // is waited for after the last failure.
  EXPECT_EQ(env.attempts, 4);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1000000000, 1000000000, 1000000000}));
}

TEST_F(FileSystemTest, EmptyingRemovesLinksWithoutFollowingThem) {
  // Lies beside the tree and is reachable from it only through links. If emptying followed them,
  // `keep` would be deleted.
  Folder(u"outside");
  Write(u"outside\\keep", "keep");
  Folder(u"tree");
  Folder(u"tree\\sub");
  Write(u"tree\\sub\\f", "x");
  Write(u"tree\\ro", "x");
  ASSERT_EQ(KvFileName::SetFileReadOnly(Path(u"tree\\ro").c_str(), true), Status::Ok);
  Link(u"tree\\folderlink", Path(u"outside"));
  Link(u"tree\\filelink", Path(u"outside\\keep"));
  Link(u"tree\\broken", Path(u"nothing"));

  EXPECT_EQ(KvFileName::EmptyDirectory(Path(u"tree").c_str()), Status::Ok);
  EXPECT_TRUE(Exists(u"tree"));
  platform::FolderListing listing;
  // Listing the folder would also reveal a leftover broken link, which a check that follows links
  // could report as missing.
  ASSERT_TRUE(HostEnv()->ListFolder(Path(u"tree"), &listing).ok());
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_TRUE(Exists(u"outside\\keep"));

  EXPECT_EQ(KvFileName::EmptyAndRemoveDirectory(Path(u"tree").c_str()), Status::Ok);
  EXPECT_FALSE(Exists(u"tree"));
  EXPECT_EQ(KvFileName::EmptyDirectory(Path(u"tree").c_str()), Status::NotFound);
  EXPECT_EQ(KvFileName::EmptyAndRemoveDirectory(Path(u"tree").c_str()), Status::NotFound);
}

TEST_F(FileSystemTest, EmptyingStopsAtTheFirstFailure) {
  Folder(u"tree");
  Write(u"tree\\a", "x");
  Write(u"tree\\b", "x");
  FailingDeleteEnv env;
  platform::Env::SetCurrentForTesting(&env);
  // The wrapper refuses each deletion, so the failure has to reach the caller and both files have
  // to remain.
  EXPECT_EQ(KvFileName::EmptyDirectory(Path(u"tree").c_str()), Status::DeleteFailed);
  platform::Env::SetCurrentForTesting(nullptr);
  EXPECT_TRUE(Exists(u"tree\\a"));
  EXPECT_TRUE(Exists(u"tree\\b"));
}

TEST_F(FileSystemTest, CloneDirectory) {
  Folder(u"from");
  Folder(u"from\\sub");
  Write(u"from\\a.txt", "a");
  Write(u"from\\sub\\b.txt", "b");

  // Without recursion only the files directly in the folder are copied, and subfolders are not
  // even created empty. The call makes the target folder itself.
  EXPECT_EQ(KvFileName::CloneDirectory(Path(u"from").c_str(), Path(u"flat").c_str(), false),
            Status::Ok);
  EXPECT_TRUE(Exists(u"flat\\a.txt"));
  EXPECT_FALSE(Exists(u"flat\\sub"));

  EXPECT_EQ(KvFileName::CloneDirectory(Path(u"from").c_str(), Path(u"deep").c_str(), true),
            Status::Ok);
  EXPECT_TRUE(Exists(u"deep\\sub\\b.txt"));

  Folder(u"existing");
  // An existing target is refused before anything is copied, so its content is never mixed with
  // that of the source.
  EXPECT_EQ(KvFileName::CloneDirectory(Path(u"from").c_str(), Path(u"existing").c_str(), true),
            Status::PathExists);
  EXPECT_FALSE(Exists(u"existing\\a.txt"));
  EXPECT_EQ(KvFileName::CloneDirectory(Path(u"missing").c_str(), Path(u"x").c_str(), true),
            Status::NotFound);
}

// Makes the working folder unavailable, which a test could otherwise bring about only by changing
// the state of the whole process.
class FailingWorkingFolderEnv : public platform::EnvWrapper {
 public:
  FailingWorkingFolderEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::Status GetWorkingFolder(std::u16string*) override {
    return platform::Status(platform::ErrorCause::kNotFound, 2);
  }
};

TEST_F(FileSystemTest, PlacesOfTheProcess) {
  WString cwd;
  ASSERT_EQ(Desktop::FileSystem::GetCwd(cwd), Status::Ok);
  EXPECT_EQ(cwd.substr(0, 3), u"C:\\");

  WString full;
  EXPECT_EQ(KvFileName::KvGetFullPathName(full, u"x\\..\\y.txt"), Status::Ok);
  // The relative text is joined to the working folder and normalised, so `x\..` disappears without
  // `x` having to exist.
  EXPECT_EQ(full, cwd + u"\\y.txt");
  KvFileName name;
  name.assign(u"z");
  EXPECT_EQ(KvFileName::KvGetFullPathName(name), Status::Ok);
  EXPECT_EQ(name, cwd + u"\\z");
  EXPECT_EQ(KvFileName::KvGetFullPathName(full, nullptr), Status::OtherError);
  EXPECT_TRUE(full.empty());

  FailingWorkingFolderEnv env;
  platform::Env::SetCurrentForTesting(&env);
  WString untouched = u"before";
  EXPECT_EQ(Desktop::FileSystem::GetCwd(untouched), Status::OtherError);
  // On failure GetCwd leaves its output alone. KvGetFullPathName does not: without a working
  // folder it reports OtherError but leaves the relative text in the output, and for a null path
  // it empties it.
  EXPECT_EQ(untouched, u"before");
  EXPECT_EQ(KvFileName::KvGetFullPathName(full, u"rel"), Status::OtherError);
  EXPECT_EQ(full, u"rel");
  platform::Env::SetCurrentForTesting(nullptr);

  KvFileName temp;
  ASSERT_EQ(Desktop::FileSystem::KvGetTempPath(temp), Status::Ok);
  EXPECT_EQ(temp.back(), u'\\');
  KvFileName file;
  // An empty folder name stands for the temporary folder, and of the prefix `kvtest` only the
  // first three characters are used.
  ASSERT_EQ(Desktop::FileSystem::KvGetTempFileName(file, KvFileName(), u"kvtest"), Status::Ok);
  EXPECT_EQ(file.substr(0, temp.size() + 3), temp + u"kvt");
  // The call creates the file and does not just invent a name, so the caller has to delete it.
  EXPECT_TRUE(KvFileName::DoesPathExist(file.c_str()));
  EXPECT_EQ(KvFileName::KvDeleteFile(file), Status::Ok);
  KvFileName here;
  here.SetName(root_.c_str());
  ASSERT_EQ(Desktop::FileSystem::KvGetTempFileName(file, here, u"a"), Status::Ok);
  // The folder was given without a trailing separator, so one is inserted: the two extra
  // characters compared are that separator and `a`.
  EXPECT_EQ(file.substr(0, root_.size() + 2), root_ + u"\\a");
  KvFileName missing;
  missing.SetName(Path(u"missing").c_str());
  EXPECT_EQ(Desktop::FileSystem::KvGetTempFileName(file, missing, u"a"), Status::CreateFailed);

  uint64_t freeBytes = 0;
  EXPECT_EQ(Desktop::FileSystem::KvGetDiskFreeSpace(freeBytes, root_.c_str()), Status::Ok);
  EXPECT_GT(freeBytes, 0u);
  EXPECT_EQ(Desktop::FileSystem::KvGetDiskFreeSpace(freeBytes, Path(u"missing\\x").c_str()),
            Status::OtherError);
}

// Needs no files of its own and therefore does not use the fixture.
TEST(FileSystemPlacesTest, ProgramAndLibraryFolders) {
  const KvFileName program = Desktop::FileSystem::GetExecutableDir(nullptr);
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.back(), u'\\');
  KvFileName unknown;
  unknown.assign(u"NoSuchModule.dll");
  // A module that is not loaded falls back to the program's folder, the same answer as for null.
  EXPECT_EQ(Desktop::FileSystem::GetExecutableDir(&unknown), program);
  KvFileName library;
  library.assign(u"KovraneR02.dll");
  // The tests run beside the base library.
  EXPECT_EQ(Desktop::FileSystem::GetExecutableDir(&library), program);
  EXPECT_EQ(Desktop::FileSystem::GetLibraryDir(), program);
  EXPECT_TRUE(KvFileName::DoesPathExist((program + u"KovraneR02.dll").c_str()));
}

}  // namespace
