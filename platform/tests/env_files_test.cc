/*
 * Exercises the platform file layer against the real file system. The fixture gives a test its own
 * temporary folder; a test typically prepares it with host calls, acts through Env with
 * Windows-form names, and looks at the outcome with host calls again, so the layer is not its own
 * witness. Wrapper classes override single calls to inject a failure or record steps, while the
 * rest passes through to the default Env. Threads and forked children cover locks, appends and
 * disjoint writes. Tests that need a mount or a second file system skip where the host offers
 * none.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/path_services.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/files.h"
#include "test_support/other_user.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;
using platform::Env;
using platform::ErrorCause;
using platform::FileAccess;
using platform::FileDisposition;
using platform::Status;

namespace {

// A fresh folder under the host's temporary folder, removed at the end.
class EnvFilesTest : public ::testing::Test {
 protected:
  // The Windows form of a name in the folder.
  std::u16string W(const std::string& name = "") const {
    // An empty name is kept apart because `host_ / ""` would end in a separator. W() is thus the
    // bare folder, and tests that want a trailing backslash add it themselves.
    return platform::FromHostPath((name.empty() ? host_ : host_ / name).string());
  }
  fs::path H(const std::string& name) const { return host_ / name; }
  void Write(const std::string& name, const std::string& content) const {
    test_support::WriteFile(H(name), content);
  }
  std::string Read(const std::string& name) const { return test_support::ReadFile(H(name)); }
  void MakeReadOnly(const std::string& name) const {
    // Takes away all three write bits and leaves the others, so a test can meet a read-only file
    // that did not become one through SetReadOnly.
    fs::permissions(H(name),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  Env* env_ = Env::Default();
  test_support::TempFolder folder_{"kv_env_"};
  // Initialised from folder_, so it has to stay declared after it: members are built in the order
  // of their declaration.
  fs::path host_ = folder_.path();
};

// Tries the five listed dispositions on a file that exists and on one that does not. The error
// alone is not enough: kOpenAlways and kCreateAlways both succeed on an existing file, and just
// the content afterwards ("old" against "") tells them apart.
TEST_F(EnvFilesTest, OpenDispositions) {
  struct Case {
    FileDisposition disposition;
    bool exists;
    ErrorCause expected;
    const char* contentAfter;  // null: no file afterwards
  };
  const Case cases[] = {
      {FileDisposition::kOpenExisting, true, ErrorCause::kNone, "old"},
      {FileDisposition::kOpenExisting, false, ErrorCause::kNotFound, nullptr},
      {FileDisposition::kCreateNew, true, ErrorCause::kAlreadyExists, "old"},
      {FileDisposition::kCreateNew, false, ErrorCause::kNone, ""},
      {FileDisposition::kCreateAlways, true, ErrorCause::kNone, ""},
      {FileDisposition::kCreateAlways, false, ErrorCause::kNone, ""},
      {FileDisposition::kOpenAlways, true, ErrorCause::kNone, "old"},
      {FileDisposition::kOpenAlways, false, ErrorCause::kNone, ""},
      {FileDisposition::kTruncateExisting, true, ErrorCause::kNone, ""},
      {FileDisposition::kTruncateExisting, false, ErrorCause::kNotFound, nullptr},
  };
  int i = 0;
  // Each row works on a name of its own, f0 to f9, so what one row leaves behind cannot be the
  // existing file of another. Row 3, kCreateNew without a file, therefore finds f3 absent although
  // row 2 wrote f2.
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    std::string name = "f" + std::to_string(i++);
    if (c.exists) Write(name, "old");
    std::unique_ptr<platform::File> file;
    Status s = env_->OpenFile(W(name), FileAccess::kReadWrite, c.disposition, &file);
    EXPECT_EQ(s.cause(), c.expected) << s.ToString();
    // The out pointer and the status must agree: a file comes back exactly when the open
    // succeeded.
    EXPECT_EQ(s.ok(), file != nullptr);
    file.reset();
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(fs::exists(H(name)));
    } else {
      EXPECT_EQ(Read(name), c.contentAfter);
    }
  }
}

// Follows one position through a file of 11 bytes. The steps depend on each other: reads and seeks
// move the position, ReadAt does not need it, and Truncate cuts wherever the last Seek left it.
TEST_F(EnvFilesTest, FileReadWriteSeekTruncate) {
  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(
      env_->OpenFile(W("data.bin"), FileAccess::kReadWrite, FileDisposition::kCreateNew, &file));
  ASSERT_TRUE(file->Write("hello world", 11));
  uint64_t size = 0, pos = 0;
  ASSERT_TRUE(file->GetSize(&size));
  EXPECT_EQ(size, 11u);
  // Five back from the end of 11 bytes is offset 6, the "w". The read below asks for 16 bytes and
  // gets the 5 that are left, which counts as success.
  ASSERT_TRUE(file->Seek(-5, platform::SeekOrigin::kEnd, &pos));
  EXPECT_EQ(pos, 6u);
  char buf[16] = {};
  size_t got = 0;
  ASSERT_TRUE(file->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "world");
  // At the end of the file a read succeeds with a count of 0; callers have to look at the count,
  // not the status, to find the end.
  ASSERT_TRUE(file->Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(file->ReadAt(2, buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "llo");
  // Offset 9 leaves two bytes of the 11, so a request for 10 returns "ld" and succeeds, the same
  // short count that Read gives.
  ASSERT_TRUE(file->ReadAt(9, buf, 10, &got));
  EXPECT_EQ(std::string(buf, got), "ld");
  // Truncate takes no length; it cuts at the current position. Seeking to 5 first is what leaves
  // "hello".
  ASSERT_TRUE(file->Seek(5, platform::SeekOrigin::kBegin, nullptr));
  ASSERT_TRUE(file->Truncate());
  ASSERT_TRUE(file->Flush());
  // From position 5, ten back would be offset -5. The seek is refused instead of stopping at the
  // start.
  EXPECT_FALSE(file->Seek(-10, platform::SeekOrigin::kCurrent, nullptr));
  ASSERT_TRUE(file->Close());
  // Closing again is harmless and reports success, whereas a write after the close is an error.
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->Write("x", 1));
  EXPECT_EQ(Read("data.bin"), "hello");

  // A file opened for reading only refuses writes.
  ASSERT_TRUE(
      env_->OpenFile(W("data.bin"), FileAccess::kRead, FileDisposition::kOpenExisting, &file));
  EXPECT_FALSE(file->Write("x", 1));
}

// `count` bytes of a pattern that differs at every offset of a piece.
std::string Pattern(size_t count, char seed) {
  std::string bytes(count, '\0');
  // Multiplying by 7 steps through all 256 byte values before repeating, and `i >> 12` adds one
  // more for each 4096 bytes. With seed 'a', offset 0 gives 'a', offset 256 gives 'a' again, and
  // offset 4096 gives 'b', so data that slipped by one such block is noticed.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 12));
  return bytes;
}

// A file whose positional reads fail from `failFrom` on; a copy from it reads through ReadAt.
class FailingReads : public platform::FileWrapper {
 public:
  FailingReads(std::unique_ptr<platform::File> file, uint64_t failFrom)
      : FileWrapper(std::move(file)), failFrom_(failFrom) {}
  Status ReadAt(uint64_t offset, void* buffer, size_t count, size_t* bytesRead) override {
    // Judges the end of the range, so a read that merely crosses failFrom_ fails whole and
    // delivers nothing. With a limit of 1 MiB + 7, a read of the first MiB passes and a second one
    // of the same length fails. UINT64_MAX as the limit lets ordinary reads through.
    if (offset + count > failFrom_) {
      *bytesRead = 0;
      return Status(ErrorCause::kOther, EIO);
    }
    return FileWrapper::ReadAt(offset, buffer, count, bytesRead);
  }

 private:
  uint64_t failFrom_;
};

// WriteAt must put bytes at its offset and leave the file's own position alone. Writing "z" at 8
// into six bytes makes a file of nine, where bytes 6 and 7 are zeros. An empty write changes
// nothing, and a file opened for reading refuses with its content intact.
TEST_F(EnvFilesTest, PositionalWrites) {
  const struct Case {
    const char* name;
    uint64_t offset;
    std::string data;
    FileAccess access;
    std::string after;  // the file afterwards
    ErrorCause cause;
  } cases[] = {
      {"at 0", 0, "ab", FileAccess::kWrite, "ab2345", ErrorCause::kNone},
      {"inside", 4, "xy", FileAccess::kReadWrite, "0123xy", ErrorCause::kNone},
      {"across the end", 5, "xyz", FileAccess::kWrite, "01234xyz", ErrorCause::kNone},
      {"past the end, a hole", 8, "z", FileAccess::kWrite, std::string("012345\0\0z", 9),
       ErrorCause::kNone},
      {"nothing", 3, "", FileAccess::kWrite, "012345", ErrorCause::kNone},
      {"a file open for reading", 0, "ab", FileAccess::kRead, "012345", ErrorCause::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, because the rows before have changed the content and the length.
    Write("p", "012345");
    std::unique_ptr<platform::File> file;
    ASSERT_TRUE(env_->OpenFile(W("p"), c.access, FileDisposition::kOpenExisting, &file));
    uint64_t position = 0;
    // Position 2 is neither the start nor the end of any row's write, nor the end of the file, so
    // a WriteAt that moved the position would show up below.
    ASSERT_TRUE(file->Seek(2, platform::SeekOrigin::kBegin, nullptr));
    EXPECT_EQ(file->WriteAt(c.offset, c.data.data(), c.data.size()).cause(), c.cause);
    // The position stays where it was.
    ASSERT_TRUE(file->Seek(0, platform::SeekOrigin::kCurrent, &position));
    EXPECT_EQ(position, 2u);
    file.reset();
    EXPECT_EQ(Read("p"), c.after);
  }
}

TEST_F(EnvFilesTest, RangeCopies) {
  // Three MiB and five bytes, so that a copy made in pieces of 1 MiB needs three whole ones and a
  // short last one.
  const std::string source = Pattern(3 * (1 << 20) + 5, 'a');  // more than one piece
  // `copied` counts what reached the target even when the copy fails. In the last row the limit
  // lies 7 bytes into the second piece: the first piece goes over, the second read fails whole,
  // and the count is 1 << 20, not 7 more. `sourceFailed` tells a failed read apart from a failed
  // write, as with the target open for reading.
  const struct Case {
    const char* name;
    uint64_t from, at, count;
    FileAccess targetAccess;
    uint64_t failFrom;  // the source's reads fail from here on (only through a wrapper)
    uint64_t copied;
    ErrorCause cause;
    bool sourceFailed;
  } cases[] = {
      {"at 0", 0, 0, 10, FileAccess::kWrite, UINT64_MAX, 10, ErrorCause::kNone, false},
      {"the whole source", 0, 3, source.size(), FileAccess::kWrite, UINT64_MAX, source.size(),
       ErrorCause::kNone, false},
      {"past the target's end, a hole", 5, 40, 6, FileAccess::kWrite, UINT64_MAX, 6,
       ErrorCause::kNone, false},
      {"a short source", source.size() - 4, 1, 10, FileAccess::kWrite, UINT64_MAX, 4,
       ErrorCause::kNone, false},
      {"from past the source's end", source.size() + 8, 1, 10, FileAccess::kWrite, UINT64_MAX, 0,
       ErrorCause::kNone, false},
      {"nothing", 0, 2, 0, FileAccess::kWrite, UINT64_MAX, 0, ErrorCause::kNone, false},
      {"into a file open for reading", 0, 0, 10, FileAccess::kRead, UINT64_MAX, 0,
       ErrorCause::kOther, false},
      {"a source that fails in the second piece", 0, 0, source.size(), FileAccess::kWrite,
       (1 << 20) + 7, 1 << 20, ErrorCause::kOther, true},
  };
  Write("source", source);
  // Runs the rows twice, since a copy from a plain file and one from a wrapped file may take
  // different ways; the wrapper's override of ReadAt counts just in the second.
  for (const bool throughWrapper : {false, true}) {
    for (const Case& c : cases) {
      // Without the wrapper nothing makes the source's reads fail, so a row that expects it has no
      // meaning in the first pass.
      if (c.failFrom != UINT64_MAX && !throughWrapper) continue;
      SCOPED_TRACE(std::string(c.name) + (throughWrapper ? ", through a wrapper" : ""));
      const std::string before = "0123456789";
      Write("target", before);
      std::unique_ptr<platform::File> in, out;
      ASSERT_TRUE(
          env_->OpenFile(W("source"), FileAccess::kRead, FileDisposition::kOpenExisting, &in));
      if (throughWrapper) in = std::make_unique<FailingReads>(std::move(in), c.failFrom);
      ASSERT_TRUE(
          env_->OpenFile(W("target"), c.targetAccess, FileDisposition::kOpenExisting, &out));
      platform::RangeCopy result;
      // A value that no row expects: the call has to fill in the count itself, also when it copies
      // nothing or fails.
      result.copied = 99;
      EXPECT_EQ(out->CopyRangeFrom(in.get(), c.from, c.at, c.count, &result).cause(), c.cause);
      EXPECT_EQ(result.copied, c.copied);
      EXPECT_EQ(result.sourceFailed, c.sourceFailed);
      out.reset();
      std::string expected = before;
      // Builds the wanted target by hand. For 6 bytes at 40 the ten bytes grow to 46, with zeros
      // from 10 to 39, and then 40 to 45 are replaced. With nothing copied the target must not
      // grow; the guard also keeps `substr` from throwing for a start past the source's end.
      if (c.copied > 0) {
        if (expected.size() < c.at + c.copied) expected.resize(c.at + c.copied, '\0');
        expected.replace(c.at, c.copied, source.substr(c.from, c.copied));
      }
      // Compared as a bool on purpose: EXPECT_EQ would print megabytes of pattern when the two
      // differ.
      EXPECT_TRUE(Read("target") == expected) << "the target differs";
    }
  }
}

TEST_F(EnvFilesTest, PositionalCallsAfterAFailedOneStillWork) {
  Write("source", "abcdef");
  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which a lambda returning a file
  // cannot do.
  auto openSource = [&] {
    std::unique_ptr<platform::File> file;
    EXPECT_TRUE(
        env_->OpenFile(W("source"), FileAccess::kRead, FileDisposition::kOpenExisting, &file));
    return file;
  };
  std::unique_ptr<platform::File> in = openSource(), out;
  // With a limit of 0 any read of at least one byte fails, so copies from this source break at the
  // first piece.
  FailingReads failingIn(openSource(), 0);
  ASSERT_TRUE(env_->OpenFile(W("t"), FileAccess::kWrite, FileDisposition::kCreateNew, &out));
  platform::RangeCopy result;
  // Three rounds on the same open files show that a failure leaves no lasting state behind. Round
  // r writes "x" at offset r and copies "abcdef" to offset 4, so after rounds 0, 1 and 2 the file
  // is "xxx", an untouched zero at offset 3, and the six letters.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Past the largest offset a file may have, and from a source that fails.
    EXPECT_FALSE(out->WriteAt(uint64_t{1} << 63, "x", 1));
    // The two failing copies are told apart by sourceFailed: here the read breaks, below the
    // target offset 1 << 63 does, which is one more than a signed 64-bit offset can hold.
    EXPECT_FALSE(out->CopyRangeFrom(&failingIn, 0, 0, 4, &result));
    EXPECT_TRUE(result.sourceFailed);
    EXPECT_FALSE(out->CopyRangeFrom(in.get(), 0, uint64_t{1} << 63, 4, &result));
    EXPECT_FALSE(result.sourceFailed);
    ASSERT_TRUE(out->WriteAt(static_cast<uint64_t>(round), "x", 1));
    ASSERT_TRUE(out->CopyRangeFrom(in.get(), 0, 4, 6, &result));
    EXPECT_EQ(result.copied, 6u);
  }
  out.reset();
  EXPECT_EQ(Read("t"), std::string("xxx\0abcdef", 10));
}

// Eight threads share one File for the target and one for the source. This works because WriteAt
// and CopyRangeFrom carry their own offsets; calls that go through the shared position would mix
// the threads up.
TEST_F(EnvFilesTest, ManyThreadsWriteDisjointRangesOfOneFile) {
  constexpr int kThreads = 8;
  // A multiple of the 1000 bytes that the even threads write at a time, so 200 writes fill a range
  // exactly and do not touch the neighbour's. Eight ranges make 1,600,000 bytes.
  constexpr size_t kRange = 200000;
  const std::string source = Pattern(kThreads * kRange, 'k');
  Write("source", source);
  std::unique_ptr<platform::File> in, out;
  ASSERT_TRUE(env_->OpenFile(W("source"), FileAccess::kRead, FileDisposition::kOpenExisting, &in));
  ASSERT_TRUE(env_->OpenFile(W("t"), FileAccess::kWrite, FileDisposition::kCreateNew, &out));
  std::vector<std::thread> threads;
  // Even ranges written from memory in small pieces, odd ones copied from the source, from the
  // far end first, so the file grows with holes that later writes fill.
  for (int t = kThreads - 1; t >= 0; --t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs; the
    // files and the source string are shared by reference and live until the joins below.
    threads.emplace_back([&, t] {
      const uint64_t at = static_cast<uint64_t>(t) * kRange;
      if (t % 2 == 0) {
        for (size_t done = 0; done < kRange; done += 1000) {
          EXPECT_TRUE(out->WriteAt(at + done, source.data() + at + done, 1000));
        }
      } else {
        platform::RangeCopy result;
        EXPECT_TRUE(out->CopyRangeFrom(in.get(), at, at, kRange, &result));
        EXPECT_EQ(result.copied, kRange);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The target is closed after all threads are joined and before its content is read back by name.
  out.reset();
  EXPECT_TRUE(Read("t") == source) << "the file differs";
}

// On a POSIX host the write bits of a file do not stop its deletion, which is a matter of its
// folder, and root may write regardless. The refusals below therefore have to come from the
// layer's own look at the file, as Windows programs expect of the read-only attribute.
TEST_F(EnvFilesTest, ReadOnlyFilesAreCheckedByTheLayer) {
  Write("ro.txt", "keep");
  Write("src.txt", "new");
  ASSERT_TRUE(env_->SetReadOnly(W("ro.txt"), true));
  platform::FileAttributes a;
  ASSERT_TRUE(env_->GetAttributes(W("ro.txt"), &a));
  EXPECT_TRUE(a.readOnly);

  std::unique_ptr<platform::File> file;
  // kCreateNew is left out because the file exists and would be refused for that reason. The open
  // for reading with kCreateAlways further down is refused as well, since it would empty the file.
  const FileDisposition writeDispositions[] = {
      FileDisposition::kOpenExisting, FileDisposition::kCreateAlways, FileDisposition::kOpenAlways,
      FileDisposition::kTruncateExisting};
  for (auto d : writeDispositions) {
    EXPECT_EQ(env_->OpenFile(W("ro.txt"), FileAccess::kWrite, d, &file).cause(),
              ErrorCause::kAccessDenied);
  }
  EXPECT_EQ(
      env_->OpenFile(W("ro.txt"), FileAccess::kRead, FileDisposition::kCreateAlways, &file).cause(),
      ErrorCause::kAccessDenied);
  EXPECT_TRUE(
      env_->OpenFile(W("ro.txt"), FileAccess::kRead, FileDisposition::kOpenExisting, &file));
  file.reset();
  EXPECT_EQ(env_->DeleteFile(W("ro.txt")).cause(), ErrorCause::kAccessDenied);
  EXPECT_EQ(env_->CopyFile(W("src.txt"), W("ro.txt"), false).cause(), ErrorCause::kAccessDenied);
  // The numbers are the modes of the C runtime's access call: 2 asks for writing, 4 for reading, 6
  // for both and 0 for mere existence. A read-only file fails whichever includes 2.
  EXPECT_EQ(env_->CheckAccess(W("ro.txt"), 2).cause(), ErrorCause::kAccessDenied);
  EXPECT_EQ(env_->CheckAccess(W("ro.txt"), 6).cause(), ErrorCause::kAccessDenied);
  EXPECT_TRUE(env_->CheckAccess(W("ro.txt"), 4));
  EXPECT_TRUE(env_->CheckAccess(W("ro.txt"), 0));
  EXPECT_EQ(Read("ro.txt"), "keep");

  // Clearing the attribute lifts the refusals again, so that writing and deleting work without any
  // other step.
  ASSERT_TRUE(env_->SetReadOnly(W("ro.txt"), false));
  EXPECT_TRUE(env_->CheckAccess(W("ro.txt"), 2));
  EXPECT_TRUE(env_->DeleteFile(W("ro.txt")));
  EXPECT_FALSE(fs::exists(H("ro.txt")));
}

TEST_F(EnvFilesTest, ErrorCauses) {
  fs::create_directory(H("dir"));
  Write("dir/inner", "x");
  Write("file", "x");
  std::unique_ptr<platform::File> file;
  // Pairs the portable cause with the Windows error number that callers see. A missing last name
  // gives 2, while a missing or unfit folder on the way gives 3: "none" is not found, but
  // "nodir/x" and "file/x" have no path to look in.
  struct Case {
    const char* what;
    Status status;
    ErrorCause expected;
    uint32_t windows;
  };
  // The calls run while the table is being built, in the order of its rows, so the files above
  // must exist first and a row may not rely on the loop below. The row with the embedded null
  // passes the length 4 explicitly, because the literal would otherwise end at the null.
  const Case cases[] = {
      {"open missing",
       env_->OpenFile(W("none"), FileAccess::kRead, FileDisposition::kOpenExisting, &file),
       ErrorCause::kNotFound, 2},
      {"open under missing folder",
       env_->OpenFile(W("nodir/x"), FileAccess::kWrite, FileDisposition::kCreateAlways, &file),
       ErrorCause::kPathNotFound, 3},
      {"open a folder",
       env_->OpenFile(W("dir"), FileAccess::kRead, FileDisposition::kOpenExisting, &file),
       ErrorCause::kIsFolder, 5},
      {"open under a file",
       env_->OpenFile(W("file/x"), FileAccess::kRead, FileDisposition::kOpenExisting, &file),
       ErrorCause::kPathNotFound, 3},
      {"create existing folder", env_->CreateFolder(W("dir")), ErrorCause::kAlreadyExists, 183},
      {"create folder over file", env_->CreateFolder(W("file")), ErrorCause::kAlreadyExists, 183},
      {"create folder, parent missing", env_->CreateFolder(W("a/b")), ErrorCause::kPathNotFound, 3},
      {"remove non-empty folder", env_->RemoveFolder(W("dir")), ErrorCause::kNotEmpty, 145},
      {"remove missing folder", env_->RemoveFolder(W("none")), ErrorCause::kNotFound, 2},
      {"remove a file as folder", env_->RemoveFolder(W("file")), ErrorCause::kInvalidName, 123},
      {"delete a folder", env_->DeleteFile(W("dir")), ErrorCause::kIsFolder, 5},
      {"delete missing", env_->DeleteFile(W("none")), ErrorCause::kNotFound, 2},
      {"attributes missing",
       [&] {
         // GetAttributes needs somewhere to put its answer, so this row is a lambda called on the
         // spot whose value is the status.
         platform::FileAttributes a;
         return env_->GetAttributes(W("nodir/none"), &a);
       }(),
       ErrorCause::kPathNotFound, 3},
      {"access missing", env_->CheckAccess(W("none"), 0), ErrorCause::kNotFound, 2},
      {"unmapped share", env_->CreateFolder(u"\\\\server\\share\\x"), ErrorCause::kPathNotFound, 3},
      {"embedded null", env_->CreateFolder(W() + std::u16string(u"\\a\0b", 4)),
       ErrorCause::kInvalidName, 123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.cause(), c.expected) << c.what << ": " << c.status.ToString();
    EXPECT_EQ(c.status.windowsError(), c.windows) << c.what;
  }
  // None of the failed opens may have left a file behind in the shared pointer, and the refused
  // removal of "dir" must not have emptied it.
  EXPECT_FALSE(file);
  EXPECT_TRUE(fs::exists(H("dir/inner")));
}

// Extended attributes belong to the open file: kept across a rename, read from a file whose name
// now leads elsewhere, replaced whole, and told apart from a file system that keeps none.
TEST_F(EnvFilesTest, ExtendedAttributes) {
  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(env_->OpenFile(W("a"), FileAccess::kReadWrite, FileDisposition::kCreateNew, &file));
  // Starts with junk so that the missing attribute is seen to clear the string. An attribute that
  // exists with no bytes gives the same empty string but succeeds, so the status is what tells the
  // two apart.
  std::string value = "junk";
  Status s = file->GetExtendedAttribute("user.kv.test", &value);
  EXPECT_EQ(s.cause(), ErrorCause::kNotFound) << s.ToString();
  EXPECT_EQ(value, "");
  // Eight bytes with a zero in the middle and a last one that is not valid UTF-8: values are raw
  // bytes with a length, not text.
  const std::string binary("rec\0ord\xff", 8);
  ASSERT_TRUE(file->SetExtendedAttribute("user.kv.test", binary.data(), binary.size()));
  ASSERT_TRUE(file->SetExtendedAttribute("user.kv.empty", "", 0));
  ASSERT_TRUE(file->GetExtendedAttribute("user.kv.empty", &value));
  EXPECT_EQ(value, "");
  // After the rename a different file takes the old name. If the open file looked its attributes
  // up by name, the read below would find this newcomer, which has none.
  ASSERT_TRUE(env_->RenameOver(W("a"), W("b")));
  Write("a", "another file at the old name");
  ASSERT_TRUE(file->GetExtendedAttribute("user.kv.test", &value));
  EXPECT_EQ(value, binary);
  ASSERT_TRUE(file->SetExtendedAttribute("user.kv.test", "v2", 2));
  std::unique_ptr<platform::File> again;
  ASSERT_TRUE(env_->OpenFile(W("b"), FileAccess::kRead, FileDisposition::kOpenExisting, &again));
  ASSERT_TRUE(again->GetExtendedAttribute("user.kv.test", &value));
  EXPECT_EQ(value, "v2");
  // Larger than a file system keeps.
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(file->SetExtendedAttribute("user.kv.huge", huge.data(), huge.size()).cause(),
            ErrorCause::kDiskFull);
  // Like reads and writes, the attribute calls fail once the file is closed.
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->GetExtendedAttribute("user.kv.test", &value));
  EXPECT_FALSE(file->SetExtendedAttribute("user.kv.test", "x", 1));

  // ramfs keeps none.
  fs::create_directories(H("ramfs"));
  if (std::system(("mount -t ramfs none '" + H("ramfs").string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting is not allowed here";
  }
  // Unmounts when the test ends, also when an ASSERT leaves early. It has to be declared before
  // `plain`: locals are destroyed in reverse, so the file is closed first and does not keep the
  // mount busy.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{H("ramfs")};
  std::unique_ptr<platform::File> plain;
  ASSERT_TRUE(
      env_->OpenFile(W("ramfs/c"), FileAccess::kReadWrite, FileDisposition::kCreateNew, &plain));
  EXPECT_EQ(plain->SetExtendedAttribute("user.kv.test", "x", 1).cause(), ErrorCause::kNotSupported);
  // The status differs from the kNotFound that a capable file system gives for a missing
  // attribute, so a caller can stop asking. 50 is the Windows number for a request that is not
  // supported.
  s = plain->GetExtendedAttribute("user.kv.test", &value);
  EXPECT_EQ(s.cause(), ErrorCause::kNotSupported);
  EXPECT_EQ(s.windowsError(), 50u);
  EXPECT_EQ(s.ToString().rfind("not supported", 0), 0u) << s.ToString();
}

// A file's version stays while nothing changes it (another open) and moves on with a write of the
// same size and with an attribute; another file has another.
TEST_F(EnvFilesTest, FileVersions) {
  Write("v", "12345678");
  Write("w", "12345678");
  // Opens the file anew for each look, which shows that opening and reading the version do not
  // themselves change it.
  auto versionOf = [&](const char* name) {
    std::unique_ptr<platform::File> file;
    platform::FileVersion version;
    EXPECT_TRUE(env_->OpenFile(W(name), FileAccess::kRead, FileDisposition::kOpenExisting, &file));
    EXPECT_TRUE(file != nullptr && file->GetVersion(&version));
    return version;
  };
  const platform::FileVersion first = versionOf("v");
  EXPECT_EQ(first.size, 8u);
  EXPECT_NE(first.changed, 0);
  EXPECT_EQ(versionOf("v"), first);
  // "w" has the same eight bytes as "v", so the version must hold something that belongs to the
  // file and not to its content.
  EXPECT_NE(versionOf("w"), first);

  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(
      env_->OpenFile(W("v"), FileAccess::kReadWrite, FileDisposition::kOpenExisting, &file));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the file clock's step
  // Replaces one byte in place, which keeps the size at 8. A version made of the size alone would
  // miss this; both times have to move on.
  ASSERT_TRUE(file->WriteAt(0, "x", 1));
  platform::FileVersion written;
  ASSERT_TRUE(file->GetVersion(&written));
  EXPECT_EQ(written.size, first.size);
  EXPECT_GT(written.changed, first.changed);
  EXPECT_GT(written.written, first.written);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An attribute changes the file's record but not its data, so `changed` moves while `written`
  // stays. The second pause is needed for the same reason as the first: two changes within one
  // clock step would look alike.
  ASSERT_TRUE(file->SetExtendedAttribute("user.kv.test", "x", 1));
  platform::FileVersion attributed;
  ASSERT_TRUE(file->GetVersion(&attributed));
  EXPECT_GT(attributed.changed, written.changed);
  EXPECT_EQ(attributed.written, written.written);
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->GetVersion(&attributed));
}

// A name leads to an open file while it names that very regular file, whichever open made it
// and whatever became of the name since; the look at it then gives the file's version.
TEST_F(EnvFilesTest, AnOpenFileKnowsWhetherANameLeadsToIt) {
  // `at` is the answer expected after `change` has run. The row with the link matters most: the
  // name still leads to the very same file when followed, yet the answer is no, so the name itself
  // is looked at and links are not followed.
  struct Case {
    const char* what;
    std::function<void()> change;  // done to the name "f.kmx" after the open
    bool at;
  };
  const Case cases[] = {
      {"unchanged", [] {}, true},
      {"bytes written in place", [&] { Write("f.kmx", "other bytes"); }, true},
      {"moved away", [&] { fs::rename(H("f.kmx"), H("moved.kmx")); }, false},
      {"deleted", [&] { fs::remove(H("f.kmx")); }, false},
      {"replaced by another file",
       [&] {
         Write("other.kmx", "bytes");
         fs::rename(H("other.kmx"), H("f.kmx"));
       },
       false},
      {"moved away, a link to it at the name",
       [&] {
         fs::rename(H("f.kmx"), H("moved.kmx"));
         fs::create_symlink(H("moved.kmx"), H("f.kmx"));
       },
       false},
      {"a folder in its place",
       [&] {
         fs::remove(H("f.kmx"));
         fs::create_directory(H("f.kmx"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool noFollow : {false, true}) {
      // Rows may leave a folder, a link or a moved file under these names, so both are removed
      // whatever they are before the file is made again for the next open.
      fs::remove_all(H("f.kmx"));
      fs::remove_all(H("moved.kmx"));
      Write("f.kmx", "bytes");
      std::unique_ptr<platform::File> file;
      ASSERT_TRUE(noFollow ? env_->OpenFileNoFollow(W("f.kmx"), FileAccess::kRead,
                                                    FileDisposition::kOpenExisting, &file)
                           : env_->OpenFile(W("f.kmx"), FileAccess::kRead,
                                            FileDisposition::kOpenExisting, &file));
      c.change();
      // Set to the opposite of what is expected, so a call that forgets to write its answer fails
      // the check. The call itself succeeds even when the name is gone: "not there" is an answer
      // and no error.
      bool at = !c.at;
      EXPECT_TRUE(file->IsAt(W("f.kmx"), &at));
      EXPECT_EQ(at, c.at);
      // The same look tells the version, which is the open file's own.
      platform::FileVersion version, own;
      at = !c.at;
      EXPECT_TRUE(file->VersionAt(W("f.kmx"), &version, &at));
      EXPECT_EQ(at, c.at);
      ASSERT_TRUE(file->GetVersion(&own));
      // Where the name leads elsewhere or nowhere there is no version to compare, so the value is
      // looked at just when the answer is yes.
      if (c.at) {
        EXPECT_EQ(version, own);
      }
    }
  }
  fs::remove_all(H("f.kmx"));
}

// RemoveFolder also takes the name with a trailing backslash, a form in which Windows programs
// often hold folders.
TEST_F(EnvFilesTest, FoldersCreateAndRemove) {
  ASSERT_TRUE(env_->CreateFolder(W("new")));
  EXPECT_TRUE(fs::is_directory(H("new")));
  EXPECT_TRUE(env_->PathExists(W("new")));
  EXPECT_TRUE(env_->RemoveFolder(W("new") + u"\\"));
  EXPECT_FALSE(env_->PathExists(W("new")));
}

// A move onto an existing file fails and leaves both as they were; callers that want to overwrite
// use ReplaceFile instead. After "a" has become "c", moving "a" again reports the missing source,
// while a missing folder on the target's side reports the path.
TEST_F(EnvFilesTest, MoveNeverReplaces) {
  Write("a", "A");
  Write("b", "B");
  EXPECT_EQ(env_->MoveFile(W("a"), W("b")).cause(), ErrorCause::kAlreadyExists);
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
  EXPECT_TRUE(env_->MoveFile(W("a"), W("c")));
  EXPECT_FALSE(fs::exists(H("a")));
  EXPECT_EQ(Read("c"), "A");
  EXPECT_EQ(env_->MoveFile(W("a"), W("d")).cause(), ErrorCause::kNotFound);
  EXPECT_EQ(env_->MoveFile(W("c"), W("nodir/d")).cause(), ErrorCause::kPathNotFound);
  // Folders move too.
  fs::create_directory(H("dir"));
  Write("dir/x", "X");
  EXPECT_TRUE(env_->MoveFile(W("dir"), W("dir2")));
  EXPECT_EQ(Read("dir2/x"), "X");
}

// A rename cannot cross file systems, so where /dev/shm is a separate one the layer has to copy
// and then delete the source. From outside this must look like any other move: source gone,
// content and permissions kept, an existing target refused.
TEST_F(EnvFilesTest, MoveAcrossFileSystemsCopies) {
  std::error_code ec;
  fs::path other = "/dev/shm";
  if (!fs::is_directory(other, ec)) GTEST_SKIP() << "no second file system";
  std::random_device rd;
  // /dev/shm is shared with other processes, so the name gets a random number. It also lies
  // outside the fixture's folder and is therefore removed by hand at the end.
  fs::path target = other / ("kv_move_" + std::to_string(rd()));
  Write("moved", "content");
  // Narrower than the permissions a new file usually gets, so a copy that did not carry them over
  // would be noticed.
  fs::permissions(H("moved"), fs::perms::owner_read | fs::perms::owner_write);
  Status s = env_->MoveFile(W("moved"), platform::FromHostPath(target.string()));
  ASSERT_TRUE(s) << s.ToString();
  EXPECT_FALSE(fs::exists(H("moved")));
  EXPECT_EQ(test_support::ReadFile(target), "content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // And it never replaces there either.
  Write("again", "x");
  EXPECT_EQ(env_->MoveFile(W("again"), platform::FromHostPath(target.string())).cause(),
            ErrorCause::kAlreadyExists);
  EXPECT_TRUE(fs::exists(H("again")));
  fs::remove(target, ec);
}

// Unlike MoveFile, an existing target is overwritten and the source's name disappears. Folders are
// refused on either side, as is a read-only target, and the refused calls leave source and target
// untouched.
TEST_F(EnvFilesTest, ReplaceFileReplacesInOneStep) {
  Write("new", "NEW");
  Write("old", "OLD");
  ASSERT_TRUE(env_->ReplaceFile(W("new"), W("old")));
  EXPECT_FALSE(fs::exists(H("new")));
  EXPECT_EQ(Read("old"), "NEW");
  // A missing target is just a move.
  Write("n2", "2");
  ASSERT_TRUE(env_->ReplaceFile(W("n2"), W("fresh")));
  EXPECT_EQ(Read("fresh"), "2");

  EXPECT_EQ(env_->ReplaceFile(W("gone"), W("old")).cause(), ErrorCause::kNotFound);
  Write("src", "S");
  Write("locked", "L");
  MakeReadOnly("locked");
  EXPECT_EQ(env_->ReplaceFile(W("src"), W("locked")).cause(), ErrorCause::kAccessDenied);
  fs::create_directory(H("dir"));
  EXPECT_EQ(env_->ReplaceFile(W("src"), W("dir")).cause(), ErrorCause::kIsFolder);
  EXPECT_EQ(env_->ReplaceFile(W("dir"), W("old")).cause(), ErrorCause::kIsFolder);
  EXPECT_EQ(Read("src"), "S");
  EXPECT_EQ(Read("locked"), "L");
}

// The same fallback to a copy as for moves, but here the target exists beforehand and must end
// with the new content while the source goes.
TEST_F(EnvFilesTest, ReplaceAcrossFileSystemsCopies) {
  std::error_code ec;
  fs::path other = "/dev/shm";
  if (!fs::is_directory(other, ec)) GTEST_SKIP() << "no second file system";
  std::random_device rd;
  fs::path target = other / ("kv_replace_" + std::to_string(rd()));
  std::ofstream(target, std::ios::binary) << "before";
  Write("moved", "after");
  Status s = env_->ReplaceFile(W("moved"), platform::FromHostPath(target.string()));
  ASSERT_TRUE(s) << s.ToString();
  EXPECT_FALSE(fs::exists(H("moved")));
  EXPECT_EQ(test_support::ReadFile(target), "after");
  fs::remove(target, ec);
}

// The last argument chooses what an existing target means: with true the copy fails and the old
// content stays, with false it is overwritten. Permissions and the write time travel with the
// content.
TEST_F(EnvFilesTest, CopyFile) {
  Write("src", "source");
  fs::permissions(H("src"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A time well in the past, so a copy stamped with the moment of copying could not pass for one
  // that kept the source's time.
  const int64_t written = 1600000000;
  ASSERT_TRUE(env_->SetFileTimes(W("src"), nullptr, &written));

  ASSERT_TRUE(env_->CopyFile(W("src"), W("copy"), true));
  EXPECT_EQ(Read("copy"), "source");
  EXPECT_EQ(fs::status(H("copy")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  platform::FileAttributes a;
  ASSERT_TRUE(env_->GetAttributes(W("copy"), &a));
  EXPECT_EQ(a.written, written);

  Write("existing", "old");
  EXPECT_EQ(env_->CopyFile(W("src"), W("existing"), true).cause(), ErrorCause::kAlreadyExists);
  EXPECT_EQ(Read("existing"), "old");
  ASSERT_TRUE(env_->CopyFile(W("src"), W("existing"), false));
  EXPECT_EQ(Read("existing"), "source");

  // A copy that fails half way (this source cannot be read) leaves the target as it was.
  EXPECT_FALSE(env_->CopyFile(u"C:\\proc\\self\\mem", W("existing"), false));
  EXPECT_EQ(Read("existing"), "source");
  // The same failing source towards a name that does not exist: the failure must not leave an
  // empty or partial file there.
  EXPECT_FALSE(env_->CopyFile(u"C:\\proc\\self\\mem", W("fresh"), true));
  EXPECT_FALSE(fs::exists(H("fresh")));

  EXPECT_EQ(env_->CopyFile(W("none"), W("x"), false).cause(), ErrorCause::kNotFound);
  EXPECT_EQ(env_->CopyFile(W("src"), W("nodir/x"), false).cause(), ErrorCause::kPathNotFound);
  fs::create_directory(H("dir"));
  EXPECT_EQ(env_->CopyFile(W("dir"), W("x"), false).cause(), ErrorCause::kIsFolder);
  EXPECT_EQ(env_->CopyFile(W("src"), W("dir"), false).cause(), ErrorCause::kIsFolder);
  // No leftovers of the copies in the folder.
  int count = 0;
  // Adds one for each name that begins with a dot. The test makes none itself, so any such name
  // would be a temporary file that one of the copies, failed ones included, had not removed.
  for (auto& e : fs::directory_iterator(host_)) count += e.path().filename().string()[0] == '.';
  EXPECT_EQ(count, 0);
}

// Times are whole seconds since 1970. A null pointer in SetFileTimes leaves that time alone, which
// is why setting one of them is followed by a check of the other.
TEST_F(EnvFilesTest, AttributesAndTimes) {
  Write("f", "12345");
  // Written at 2020-01-01 00:00:00.999 UTC: the fraction is dropped.
  auto t = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1577836800)) + std::chrono::milliseconds(999));
  fs::last_write_time(H("f"), t);
  platform::FileAttributes a;
  ASSERT_TRUE(env_->GetAttributes(W("f"), &a));
  EXPECT_FALSE(a.isFolder);
  EXPECT_FALSE(a.isLink);
  EXPECT_FALSE(a.readOnly);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.written, 1577836800);
  EXPECT_GT(a.created, 1577836800);  // made now, whatever its write time says

  // The write time is negative, 100 seconds before 1970, and has to come back as it was set; it is
  // not clamped to zero or taken for an error.
  const int64_t accessed = 1000000000, written = -100;
  ASSERT_TRUE(env_->SetFileTimes(W("f"), &accessed, nullptr));
  ASSERT_TRUE(env_->GetAttributes(W("f"), &a));
  EXPECT_EQ(a.accessed, accessed);
  EXPECT_EQ(a.written, 1577836800);
  ASSERT_TRUE(env_->SetFileTimes(W("f"), nullptr, &written));
  ASSERT_TRUE(env_->GetAttributes(W("f"), &a));
  EXPECT_EQ(a.accessed, accessed);
  EXPECT_EQ(a.written, written);
  EXPECT_EQ(env_->SetFileTimes(W("none"), &accessed, &written).cause(), ErrorCause::kNotFound);

  // A folder reports size 0 here, whatever size the host gives for its directory entry.
  ASSERT_TRUE(env_->GetAttributes(W(), &a));
  EXPECT_TRUE(a.isFolder);
  EXPECT_EQ(a.size, 0u);
}

// Links can hold a full Windows path, a plain relative name or a relative path with backslashes.
// The dangling one shows the conversion both ways: "..\nowhere" is stored on the host with a slash
// and read back with a backslash.
TEST_F(EnvFilesTest, SymbolicLinks) {
  Write("target.txt", "abc");
  fs::create_directory(H("dir"));
  Write("dir/inner", "x");
  ASSERT_TRUE(env_->CreateSymbolicLink(W("file.lnk"), W("target.txt")));
  ASSERT_TRUE(env_->CreateSymbolicLink(W("dir.lnk"), u"dir"));
  ASSERT_TRUE(env_->CreateSymbolicLink(W("dangling.lnk"), u"..\\nowhere"));

  std::u16string target;
  ASSERT_TRUE(env_->ReadSymbolicLink(W("file.lnk"), &target));
  EXPECT_EQ(target, W("target.txt"));
  EXPECT_EQ(fs::read_symlink(H("dangling.lnk")).string(), "../nowhere");
  ASSERT_TRUE(env_->ReadSymbolicLink(W("dangling.lnk"), &target));
  EXPECT_EQ(target, u"..\\nowhere");
  EXPECT_FALSE(env_->ReadSymbolicLink(W("target.txt"), &target));
  EXPECT_EQ(env_->ReadSymbolicLink(W("none"), &target).cause(), ErrorCause::kNotFound);

  platform::FileAttributes a;
  ASSERT_TRUE(env_->GetAttributes(W("file.lnk"), &a));
  EXPECT_TRUE(a.isLink);
  EXPECT_FALSE(a.isFolder);
  // The attributes describe the link, but isFolder comes from what it leads to: the link to "dir"
  // is both link and folder. The dangling one has nothing behind it and is a link alone, and
  // PathExists, which follows links, says it is not there.
  ASSERT_TRUE(env_->GetAttributes(W("dir.lnk"), &a));
  EXPECT_TRUE(a.isLink);
  EXPECT_TRUE(a.isFolder);
  ASSERT_TRUE(env_->GetAttributes(W("dangling.lnk"), &a));
  EXPECT_TRUE(a.isLink);
  EXPECT_FALSE(a.isFolder);
  EXPECT_FALSE(env_->PathExists(W("dangling.lnk")));
  EXPECT_TRUE(env_->PathExists(W("file.lnk")));

  // Removing a link never touches its target.
  EXPECT_TRUE(env_->RemoveFolder(W("dir.lnk")));
  EXPECT_TRUE(fs::exists(H("dir/inner")));
  // As on Windows, the kind of the link decides which call removes it: RemoveFolder takes a link
  // to a folder and refuses one to a file, which belongs to DeleteFile.
  EXPECT_EQ(env_->RemoveFolder(W("file.lnk")).cause(), ErrorCause::kInvalidName);
  EXPECT_TRUE(env_->DeleteFile(W("file.lnk")));
  EXPECT_EQ(Read("target.txt"), "abc");
  // The name is taken by the dangling link even though PathExists denies it, so creating over it
  // fails.
  EXPECT_EQ(env_->CreateSymbolicLink(W("dangling.lnk"), u"x").cause(), ErrorCause::kAlreadyExists);
}

// The full listing and the listing of kinds alone agree on names, order, skipped names and kinds.
TEST_F(EnvFilesTest, ListingOrderAndSkippedNames) {
  for (const char* name : {"b", "A", "a", "_x", "Z", "caf\xc3\xa9", "CAFF", "[1]", "~"}) {
    Write(name, "");
  }
  fs::create_directory(H("sub"));
  fs::create_directory_symlink(H("sub"), H("sub.lnk"));
  fs::create_symlink(H("b"), H("f.lnk"));
  fs::create_symlink(H("nowhere"), H("gone.lnk"));
  // A FIFO is neither folder nor link; the listing has to name it as an ordinary entry and must
  // not open it to find out its kind, since that could block.
  ASSERT_EQ(::mkfifo(H("pipe").c_str(), 0600), 0);
  // These two have no Windows form: a backslash inside a name would read as a separator, and the
  // byte ff is not valid UTF-8. They belong in the skipped names and must not make the whole
  // listing fail.
  Write("bad\\name", "");
  Write("bad\xff", "");

  // Each listing as (name, isFolder, isLink) in its order, and its skipped names.
  struct Listed {
    std::vector<std::tuple<std::u16string, bool, bool>> entries;
    std::vector<std::string> skipped;
    Status status;
  };
  // Brings the two listing calls to one shape, so that the same checks run on both and any
  // difference in names, order or kinds appears as a failure of one of them.
  const std::function<Listed(const std::u16string&)> listings[] = {
      [&](const std::u16string& path) {
        platform::FolderListing listing;
        Listed out;
        out.status = env_->ListFolder(path, &listing);
        for (const auto& e : listing.entries) {
          out.entries.emplace_back(e.name, e.attributes.isFolder, e.attributes.isLink);
        }
        out.skipped = listing.skippedHostNames;
        return out;
      },
      [&](const std::u16string& path) {
        platform::FolderKinds listing;
        Listed out;
        out.status = env_->ListFolderKinds(path, &listing);
        for (const auto& e : listing.entries) {
          // The entries of this listing do not carry a string; NameOf finds the name through the
          // listing, so it is copied out while the listing still exists.
          out.entries.emplace_back(std::u16string(listing.NameOf(e)), e.isFolder, e.isLink);
        }
        out.skipped = listing.skippedHostNames;
        return out;
      },
  };
  for (const auto& list : listings) {
    Listed listed = list(W());
    ASSERT_TRUE(listed.status);
    std::vector<std::u16string> names;
    for (const auto& [name, isFolder, isLink] : listed.entries) {
      names.push_back(name);
      // The names are chosen so that the expected kind can be read off them: links end in ".lnk",
      // and "sub" and "sub.lnk" are the folders. The links to a file and to nothing are thus
      // expected not to be folders.
      EXPECT_EQ(isLink, name.ends_with(u".lnk")) << platform::Utf16ToUtf8(name);
      EXPECT_EQ(isFolder, name == u"sub" || name == u"sub.lnk") << platform::Utf16ToUtf8(name);
    }
    // Ordinal after upper-casing: "[" and "_" sort after the letters, "~" last; "É" above "F".
    const std::vector<std::u16string> expected = {
        u"A",    u"a",   u"b",       u"CAFF", u"caf\u00e9", u"f.lnk", u"gone.lnk",
        u"pipe", u"sub", u"sub.lnk", u"Z",    u"[1]",       u"_x",    u"~"};
    EXPECT_EQ(names, expected);
    // The skipped names are compared without regard to their order, unlike the entries, whose
    // order is part of the check.
    std::sort(listed.skipped.begin(), listed.skipped.end());
    EXPECT_EQ(listed.skipped, (std::vector<std::string>{"bad\\name", "bad\xff"}));

    listed = list(W("sub") + u"\\");
    ASSERT_TRUE(listed.status);
    EXPECT_TRUE(listed.entries.empty());
    EXPECT_EQ(list(W("none")).status.cause(), ErrorCause::kNotFound);
    // A file in the place of a folder gives kPathNotFound, where a missing name gives kNotFound.
    EXPECT_EQ(list(W("b")).status.cause(), ErrorCause::kPathNotFound);
  }
}

// Names that differ in case, at either side of the letters' ranges, beyond a non-ASCII unit, and
// at every place of their first nine units, in the order of LessInListingOrder.
TEST_F(EnvFilesTest, ListingOrderOfManyNames) {
  // Takes the letters at both ends of the alphabet and their direct neighbours in ASCII: "@" and
  // "[" around the capitals, "`" and "{" around the small ones. An upper-casing that is off by one
  // at a boundary would put one of these in the wrong place.
  const std::vector<std::u16string> units = {u"a",      u"A",      u"z",      u"Z",      u"`",
                                             u"{",      u"@",      u"[",      u"_",      u"0",
                                             u"\u00e9", u"\u00c9", u"\u00df", u"\u03c9", u"\u4e2d"};
  std::vector<std::u16string> names;
  // The prefixes have 0, 1, 3, 4 and 7 units, so the varied unit lands at different places, and
  // with the second one as far as the ninth. "bcd" and "BcDe" differ in case as well, which makes
  // the order depend on later units. This gives 5 * 15 * 4 = 300 combinations.
  for (const std::u16string prefix : {u"", u"b", u"bcd", u"BcDe", u"bcdefgh"}) {
    for (const std::u16string& first : units) {
      names.push_back(prefix + first);
      for (const char16_t* second : {u"a", u"Y", u"\u00e9"}) {
        names.push_back(prefix + first + second);
      }
    }
  }
  std::sort(names.begin(), names.end());
  // A name that came out twice would still be one file, but would count twice in the expected
  // list.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::u16string& name : names) Write(platform::Utf16ToUtf8(name), "");

  std::vector<std::u16string> expected = names;
  // The comparison function itself gives the wanted order, so this test shows that both listings
  // agree with it on names where a shortcut could differ. The fixed list in
  // ListingOrderAndSkippedNames is what pins the order down.
  std::sort(expected.begin(), expected.end(), platform::LessInListingOrder);
  platform::FolderListing full;
  ASSERT_TRUE(env_->ListFolder(W(), &full));
  platform::FolderKinds kinds;
  ASSERT_TRUE(env_->ListFolderKinds(W(), &kinds));
  std::vector<std::u16string> listed, listedKinds;
  for (const auto& e : full.entries) listed.push_back(e.name);
  for (const auto& e : kinds.entries) listedKinds.emplace_back(kinds.NameOf(e));
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listedKinds, expected);
}

// A wrapper that fails ListFolder fails the listing of kinds as well.
class FailingListing : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Status ListFolder(std::u16string_view, platform::FolderListing*) override {
    return Status(ErrorCause::kAccessDenied, EACCES);
  }
};

TEST_F(EnvFilesTest, WrappedListingsOfKindsGoThroughListFolder) {
  Write("a", "");
  // Overrides nothing but ListFolder. If the wrapper's ListFolderKinds went straight to the
  // wrapped Env, it would succeed here and an injected failure would go unnoticed by code that
  // lists kinds.
  FailingListing failing(env_);
  platform::FolderKinds listing;
  EXPECT_EQ(failing.ListFolderKinds(W(), &listing).cause(), ErrorCause::kAccessDenied);
  platform::EnvWrapper plain(env_);
  ASSERT_TRUE(plain.ListFolderKinds(W(), &listing));
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.NameOf(listing.entries[0]), u"a");
}

// The prefix is cut to three letters, as on Windows: "kovrane" becomes "kov". Four capital hex
// digits and ".tmp" follow, so the name is 3 + 4 + 4 units longer than the folder with its
// backslash. The folder may be given with or without that backslash.
TEST_F(EnvFilesTest, TemporaryFiles) {
  std::u16string first, second;
  ASSERT_TRUE(env_->CreateTempFile(W(), u"kovrane", &first));
  ASSERT_TRUE(env_->CreateTempFile(W() + u"\\", u"kv", &second));
  EXPECT_NE(first, second);
  const std::u16string folder = W() + u"\\";
  ASSERT_TRUE(first.starts_with(folder + u"kov"));
  EXPECT_EQ(first.size(), folder.size() + 3 + 4 + 4);
  EXPECT_TRUE(first.ends_with(u".tmp"));
  for (char16_t c : first.substr(folder.size() + 3, 4)) {
    EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
  }
  EXPECT_TRUE(fs::exists(platform::ToHostPath(first)));
  // The call does not just choose a name, it creates the empty file, which is what reserves the
  // name against others.
  EXPECT_EQ(fs::file_size(platform::ToHostPath(second)), 0u);
  EXPECT_EQ(env_->CreateTempFile(W("none"), u"x", &first).cause(), ErrorCause::kPathNotFound);

  std::u16string temp;
  ASSERT_TRUE(env_->GetTempFolder(&temp));
  EXPECT_TRUE(temp.starts_with(u"C:\\"));
  EXPECT_TRUE(temp.ends_with(u"\\"));
}

TEST_F(EnvFilesTest, WorkingFolderAndDiskSpace) {
  std::u16string before, now;
  ASSERT_TRUE(env_->GetWorkingFolder(&before));
  // The working folder belongs to the whole process, so it must be put back below, before the
  // fixture removes its folder and other tests run.
  ASSERT_TRUE(env_->SetWorkingFolder(W()));
  ASSERT_TRUE(env_->GetWorkingFolder(&now));
  // Compared with the canonical path because the host reports the working folder with symbolic
  // links resolved, and the temporary folder may be reached through one.
  EXPECT_EQ(now, platform::FromHostPath(fs::canonical(host_).string()));
  Write("here.txt", "x");
  EXPECT_TRUE(env_->PathExists(u"here.txt"));
  EXPECT_EQ(env_->SetWorkingFolder(W("none")).cause(), ErrorCause::kNotFound);
  ASSERT_TRUE(env_->SetWorkingFolder(before));

  uint64_t free = 0;
  ASSERT_TRUE(env_->GetFreeDiskSpace(W(), &free));
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(env_->GetFreeDiskSpace(W("none"), &free));
}

// A disk that fills up after a few bytes, through the wrapper.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Status OpenFile(std::u16string_view path, FileAccess access, FileDisposition disposition,
                  std::unique_ptr<platform::File>* result) override {
    Status s = target()->OpenFile(path, access, disposition, result);
    // Wraps the file just when the open succeeded; after a failure there is nothing to wrap, and
    // the status goes back unchanged.
    if (s) *result = std::make_unique<FullFile>(std::move(*result));
    return s;
  }

 private:
  class FullFile : public platform::FileWrapper {
   public:
    using FileWrapper::FileWrapper;
    // Fails at once without writing. The 28 is Linux's number for a device with no space left; the
    // Windows number 112 seen by the test is derived by Status.
    Status Write(const void*, size_t) override { return Status(ErrorCause::kDiskFull, 28); }
  };
};

// Shows what a wrapper promises: overriding one call changes that call alone. The write fails, yet
// the file was really created and can be moved through the same wrapper.
TEST_F(EnvFilesTest, WrapperReplacesOneCall) {
  FullDiskEnv env(Env::Default());
  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(env.OpenFile(W("f"), FileAccess::kWrite, FileDisposition::kCreateNew, &file));
  Status s = file->Write("x", 1);
  EXPECT_EQ(s.cause(), ErrorCause::kDiskFull);
  EXPECT_EQ(s.windowsError(), 112u);
  EXPECT_NE(s.ToString().find("disk full"), std::string::npos);
  // Everything else still reaches the real file system.
  EXPECT_TRUE(env.PathExists(W("f")));
  EXPECT_TRUE(env.MoveFile(W("f"), W("g")));
  EXPECT_TRUE(fs::exists(H("g")));
}

}  // namespace

namespace {

// Records the steps of a replace and fails the one named `failing` (kDiskFull); with `fake` set
// no step reaches the disk.
class ReplaceStepsEnv : public platform::EnvWrapper {
 public:
  // ReplaceFile is not overridden, so the inherited one runs and its steps arrive at the three
  // overrides below; that is how its order becomes visible.
  ReplaceStepsEnv(std::string failing, bool fake)
      : EnvWrapper(Env::Default()), failing_(std::move(failing)), fake_(fake) {}
  Status RenameOver(std::u16string_view from, std::u16string_view to) override {
    return Step("rename " + platform::Utf16ToUtf8(from) + " " + platform::Utf16ToUtf8(to),
                [&] { return EnvWrapper::RenameOver(from, to); });
  }
  Status SyncFile(std::u16string_view path) override {
    return Step("sync-file " + platform::Utf16ToUtf8(path),
                [&] { return EnvWrapper::SyncFile(path); });
  }
  Status SyncFolder(std::u16string_view path) override {
    return Step("sync-folder " + platform::Utf16ToUtf8(path),
                [&] { return EnvWrapper::SyncFolder(path); });
  }
  std::vector<std::string> steps;

 private:
  template <typename F>
  Status Step(const std::string& step, F forward) {
    // Recorded before the decision to fail, so the failing step is the last one in the list.
    steps.push_back(step);
    // The added space makes the match one of whole step names. With an empty `failing_` the
    // pattern is a single space, which no step begins with, so nothing fails.
    if (step.starts_with(failing_ + " ")) return Status(ErrorCause::kDiskFull, 28);
    return fake_ ? Status() : forward();
  }
  std::string failing_;
  bool fake_;
};

}  // namespace

// The data must be on disk before the new name leads to it; otherwise a crash after the rename
// could leave "old" naming a file without its content. The folder is synced last because the
// rename itself is a change to the folder.
TEST_F(EnvFilesTest, ReplaceSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  const std::string from = platform::Utf16ToUtf8(W("new"));
  const std::string to = platform::Utf16ToUtf8(W("old"));
  const std::string folder = platform::Utf16ToUtf8(W());
  struct Case {
    const char* failing;  // the step that fails, "" for none
    size_t stepsRun;      // of sync-file, rename, sync-folder
    const char* contentOfOld;
  };
  const Case cases[] = {
      {"", 3, "NEW"},
      {"sync-file", 1, "OLD"},
      {"rename", 2, "OLD"},
      // The rename has happened; only its lasting is in doubt, and the caller hears of it.
      {"sync-folder", 3, "NEW"},
  };
  // Both files are written anew for each row, since a successful rename has used up "new" and
  // replaced "old".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Write("new", "NEW");
    Write("old", "OLD");
    ReplaceStepsEnv env(c.failing, false);
    const Status s = env.ReplaceFile(W("new"), W("old"));
    EXPECT_EQ(s.cause(), *c.failing ? ErrorCause::kDiskFull : ErrorCause::kNone);
    const std::vector<std::string> all = {"sync-file " + from, "rename " + from + " " + to,
                                          "sync-folder " + folder};
    // A failing step ends the replace, so the steps seen must be the first stepsRun of the full
    // list. With "rename" failing that is the sync of the file and the rename, and no sync of the
    // folder.
    EXPECT_EQ(env.steps, std::vector<std::string>(all.begin(), all.begin() + c.stepsRun));
    EXPECT_EQ(Read("old"), c.contentOfOld);
    // "new" is still there exactly when "old" was not replaced, so no outcome loses the new
    // content.
    EXPECT_EQ(fs::exists(H("new")), std::string(c.contentOfOld) == "OLD");
  }
}

// The folder is cut out of the target's text, including the awkward forms: a root keeps its
// backslash, a bare name means ".", a slash separates like a backslash, and a share stays whole.
// The steps are faked because none of these paths exists.
TEST_F(EnvFilesTest, ReplaceSyncsTheFolderOfTheTarget) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"C:\\a\\b", "C:\\a"}, {u"C:\\b", "C:\\"},
      {u"\\b", "\\"},         {u"b", "."},
      {u"a/b", "a"},          {u"\\\\srv\\share\\b", "\\\\srv\\share"},
  };
  for (const auto& [target, folder] : cases) {
    SCOPED_TRACE(folder);
    ReplaceStepsEnv env("", true);
    ASSERT_TRUE(env.ReplaceFile(u"x", target));
    ASSERT_EQ(env.steps.size(), 3u);
    EXPECT_EQ(env.steps[2], "sync-folder " + folder);
  }
}

// The failures follow the pattern of the other calls: a missing last name is kNotFound, a missing
// folder before it kPathNotFound. A file handed to SyncFolder is refused.
TEST_F(EnvFilesTest, SyncFileAndFolder) {
  Write("f", "x");
  fs::create_directory(H("d"));
  fs::create_symlink(H("none"), H("dangling"));
  EXPECT_TRUE(env_->SyncFile(W("f")));
  EXPECT_TRUE(env_->SyncFile(W("dangling")));  // a link has no data of its own
  EXPECT_TRUE(env_->SyncFolder(W("d")));
  EXPECT_TRUE(env_->SyncFolder(W()));
  EXPECT_EQ(env_->SyncFile(W("none")).cause(), ErrorCause::kNotFound);
  EXPECT_EQ(env_->SyncFile(W("no\\f")).cause(), ErrorCause::kPathNotFound);
  EXPECT_EQ(env_->SyncFolder(W("none")).cause(), ErrorCause::kNotFound);
  EXPECT_FALSE(env_->SyncFolder(W("f")));
}

// The lock is the lifetime of the FileLock object: resetting it releases the lock and deletes the
// file. What counts is the lock held on the file and not the file's existence, so a leftover file
// does not block the next taker.
TEST_F(EnvFilesTest, LockFileIsExclusiveAndDeletedOnRelease) {
  const std::u16string lockFile = W("out.lock");
  std::unique_ptr<platform::FileLock> first, second;
  ASSERT_TRUE(env_->LockFile(lockFile, &first).ok());
  EXPECT_TRUE(fs::exists(H("out.lock")));
  // A second holder in this process is refused, and again after its failure.
  for (int i = 0; i < 3; ++i) {
    // Tried three times because a refused attempt also touches the lock file; it must neither
    // loosen the first holder's lock nor leave something behind that changes the next answer. 33
    // is the Windows number for a lock violation.
    const Status refused = env_->LockFile(lockFile, &second);
    EXPECT_EQ(refused.cause(), ErrorCause::kLocked);
    EXPECT_EQ(refused.windowsError(), 33u);
    EXPECT_EQ(second, nullptr);
  }
  first.reset();
  EXPECT_FALSE(fs::exists(H("out.lock")));
  // Many takes in a row; a lock file nobody holds (left by a process that died) is taken over.
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 1) Write("out.lock", "");
    ASSERT_TRUE(env_->LockFile(lockFile, &first).ok()) << i;
    first.reset();
    EXPECT_FALSE(fs::exists(H("out.lock"))) << i;
  }
  EXPECT_EQ(env_->LockFile(W("missing/out.lock"), &first).cause(), ErrorCause::kPathNotFound);
}

// Release deletes the file while others are trying to open and lock it, so a thread may get hold
// of a file that has just lost its name. If that counted as a lock, two threads would hold at once
// and `most` would reach 2. Eight threads with 200 tries each give this race many chances.
TEST_F(EnvFilesTest, LockFileHasOneHolderAmongManyThreads) {
  const std::u16string lockFile = W("out.lock");
  std::atomic<int> holders{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::unique_ptr<platform::FileLock> lock;
        const Status status = env_->LockFile(lockFile, &lock);
        if (!status) {
          EXPECT_EQ(status.cause(), ErrorCause::kLocked);
          continue;
        }
        const int now = ++holders;
        int seen = most.load();
        // Raises `most` to `now` without a mutex: when another thread changed it first, the failed
        // exchange reloads `seen` and the comparison is made again.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        // Has to come before the release. The other way round, the next holder could count itself
        // in while this one is still counted, and the test would report two holders that never
        // overlapped.
        --holders;
        lock.reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
  EXPECT_FALSE(fs::exists(H("out.lock")));
}

// A killed process runs no destructor, so its lock file stays but the kernel drops the lock with
// the process. The next taker must be able to tell this from a file that is still held.
TEST_F(EnvFilesTest, LockFileOfAProcessKilledIsTakenOver) {
  const std::u16string lockFile = W("out.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<platform::FileLock> lock;
    // The child reports through the pipe and makes no test assertions, since a failure recorded in
    // its copy of the test state would not reach the parent.
    const char answer = env_->LockFile(lockFile, &lock).ok() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child has tried to take the lock. The parent has closed its own writing end,
  // so if the child died early this read would return 0 instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  std::unique_ptr<platform::FileLock> lock;
  EXPECT_EQ(env_->LockFile(lockFile, &lock).cause(), ErrorCause::kLocked);
  ::kill(child, SIGKILL);
  int status = 0;
  // The child must be gone before the lock is tried again: the signal is merely sent above, and
  // the lock falls when the process has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's lock file stays behind, unheld.
  EXPECT_TRUE(fs::exists(H("out.lock")));
  EXPECT_TRUE(env_->LockFile(lockFile, &lock).ok());
}

namespace {

// Makes what stands at a name in the tests of the calls for folders that others may write.
void MakeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }
void MakeSocket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address holds the path in a small fixed array. Strictly less leaves room for the
  // terminating null that strcpy writes; a long temporary folder fails here and does not overrun
  // the array.
  ASSERT_LT(p.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, p.c_str());
  // Binding creates the name in the file system, and closing the descriptor afterwards does not
  // remove it, so a socket without a listener stays at the path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace

// What stands under a lock file's name that is no lock file: each is refused with its reason,
// and stays as it was (nothing created where a link points, nothing deleted).
TEST_F(EnvFilesTest, LockFileRefusesWhatIsNoEmptyRegularFile) {
  fs::create_directory(H("victim"));
  Write("victim/existing.txt", "kept");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ErrorCause cause;
    const char* detail;  // null: none expected
  };
  // A folder has its own cause and carries no detail; the others share kUnusableFile and are told
  // apart by the detail text. Links are refused for being links, whether they lead to a device, a
  // file or nothing.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ErrorCause::kIsFolder,
       nullptr},
      {"fifo", MakeFifo, ErrorCause::kUnusableFile, "a FIFO"},
      {"socket", MakeSocket, ErrorCause::kUnusableFile, "a socket"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"link to missing",
       [this](const fs::path& p) { fs::create_symlink(H("victim/created.txt"), p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"link to existing",
       [this](const fs::path& p) { fs::create_symlink(H("victim/existing.txt"), p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"content", [](const fs::path& p) { test_support::WriteFile(p, "data"); },
       ErrorCause::kUnusableFile, "a file with content"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "l" + std::to_string(i++) + ".lock";
    c.make(H(name));
    // symlink_status looks at the name itself and does not follow it, so a link that was replaced
    // by a regular file would show as a change of type.
    const fs::file_status before = fs::symlink_status(H(name));
    // Refused the same way again and again.
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<platform::FileLock> lock;
      const Status status = env_->LockFile(W(name), &lock);
      EXPECT_EQ(status.cause(), c.cause) << status.ToString();
      EXPECT_EQ(lock, nullptr);
      if (c.detail != nullptr) {
        ASSERT_NE(status.detail(), nullptr);
        EXPECT_STREQ(status.detail(), c.detail);
        EXPECT_EQ(status.ToString(), std::string("unusable file (") + c.detail + ")");
      }
    }
    EXPECT_EQ(fs::symlink_status(H(name)).type(), before.type());
  }
  // The link to the missing file must not have been followed by a creating open, which would have
  // made the victim's file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(H("victim/created.txt"))));
  EXPECT_EQ(Read("victim/existing.txt"), "kept");
  // "content" is the seventh row, index 6, hence l6.lock. Its bytes must survive, because a
  // release or an emptying open would have destroyed what was not a lock file.
  EXPECT_EQ(Read(std::string("l6.lock")), "data");
  // A character device reached by its own name.
  std::unique_ptr<platform::FileLock> lock;
  const Status device = env_->LockFile(platform::FromHostPath("/dev/null"), &lock);
  EXPECT_EQ(device.cause(), ErrorCause::kUnusableFile);
  EXPECT_STREQ(device.detail(), "a device");
  EXPECT_TRUE(fs::exists("/dev/null"));
}

// A file under the lock's name that this user may not open (planted by another user in a folder
// that everyone may write) is refused; so is the folder's own refusal to make the file.
TEST_F(EnvFilesTest, LockFileRefusesWhatThisUserMayNotOpen) {
  // Prepares two refusals: in "shared" the folder allows everything but the lock file there grants
  // no access at all, and in "closed" no file can be made because the folder lacks the write bits.
  fs::create_directory(H("shared"));
  fs::permissions(H("shared"), fs::perms::all | fs::perms::sticky_bit);
  Write("shared/out.lock", "");
  fs::permissions(H("shared/out.lock"), fs::perms::none);
  fs::create_directory(H("closed"));
  fs::permissions(H("closed"), fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::others_read |
                                   fs::perms::group_exec | fs::perms::others_exec);
  // Root opens any file: the refusal is tried as a user who is not root where this runs as root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first: after setuid the process is no longer root and could not change
    // it. The separate exit code 3 keeps a failed change of user apart from a wrong answer, which
    // ends with 1. The child leaves by _exit in any case, so it does not run the fixture's cleanup
    // and remove the folder under the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::unique_ptr<platform::FileLock> lock;
    const Status planted = env_->LockFile(W("shared/out.lock"), &lock);
    const Status closed = env_->LockFile(W("closed/out.lock"), &lock);
    ::_exit(planted.cause() == ErrorCause::kAccessDenied &&
                    closed.cause() == ErrorCause::kAccessDenied && lock == nullptr
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused attempts must leave the folders as they were: the planted file still there, and
  // none made in "closed".
  EXPECT_TRUE(fs::exists(H("shared/out.lock")));
  EXPECT_FALSE(fs::exists(H("closed/out.lock")));
}

// Release deletes the name only while it leads to the file that was locked: a file that another
// holder, or anyone, put under the name meanwhile stays.
TEST_F(EnvFilesTest, LockFileReleaseLeavesAFileThatReplacedIt) {
  const std::u16string lockFile = W("o.tzv.lock");
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"renamed over",
       [this] {
         Write("o.tzv.lock.new", "output");
         fs::rename(H("o.tzv.lock.new"), H("o.tzv.lock"));
       }},
      {"deleted and made again",
       [this] {
         fs::remove(H("o.tzv.lock"));
         Write("o.tzv.lock", "");
       }},
      {"a link now",
       [this] {
         fs::remove(H("o.tzv.lock"));
         fs::create_symlink(H("elsewhere"), H("o.tzv.lock"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::FileLock> lock;
    // The lock is taken first and the name is changed under it, so at the release the name leads
    // to something other than the locked file.
    ASSERT_TRUE(env_->LockFile(lockFile, &lock).ok());
    c.replace();
    lock.reset();
    // Asked through symlink_status because the last row leaves a link to nothing, which a
    // following check would call missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(H("o.tzv.lock"))));
    fs::remove(H("o.tzv.lock"));
  }
  // A second holder of the empty file that replaced it holds its own lock, which is released
  // (and its name deleted) by that holder alone.
  std::unique_ptr<platform::FileLock> first, second;
  // The lock sits on the file and not on the name. Once the name is removed, a second taker makes
  // a new file and locks it while `first` still holds the old one.
  ASSERT_TRUE(env_->LockFile(lockFile, &first).ok());
  fs::remove(H("o.tzv.lock"));
  ASSERT_TRUE(env_->LockFile(lockFile, &second).ok());
  first.reset();
  EXPECT_TRUE(fs::exists(H("o.tzv.lock")));
  std::unique_ptr<platform::FileLock> third;
  // After the first holder's release the second lock must still be in force, so a third taker is
  // refused and not let in by a name that was deleted too early.
  EXPECT_EQ(env_->LockFile(lockFile, &third).cause(), ErrorCause::kLocked);
  second.reset();
  EXPECT_FALSE(fs::exists(H("o.tzv.lock")));
}

// A name that leads to no regular file is refused with its reason for every access and
// disposition, without waiting on a FIFO, and nothing is created, emptied or written through a
// link; the same calls succeed again on a regular file.
TEST_F(EnvFilesTest, OpenFileNoFollowRefusesWhatIsNoRegularFile) {
  fs::create_directory(H("victim"));
  Write("victim/existing.txt", "kept");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ErrorCause cause;
    const char* detail;  // null: none expected
  };
  // The links lead to a file, to nothing, to a FIFO and to a device, and all give the same answer:
  // the link itself is the reason and what lies behind it is not examined.
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ErrorCause::kIsFolder,
       nullptr},
      {"fifo", MakeFifo, ErrorCause::kUnusableFile, "a FIFO"},
      {"socket", MakeSocket, ErrorCause::kUnusableFile, "a socket"},
      {"link to existing",
       [this](const fs::path& p) { fs::create_symlink(H("victim/existing.txt"), p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"link to missing",
       [this](const fs::path& p) { fs::create_symlink(H("victim/created.txt"), p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"link to a fifo",
       [this](const fs::path& p) {
         MakeFifo(H("victim/fifo"));
         fs::create_symlink(H("victim/fifo"), p);
       },
       ErrorCause::kUnusableFile, "a symbolic link"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       ErrorCause::kUnusableFile, "a symbolic link"},
  };
  struct Open {
    FileAccess access;
    FileDisposition disposition;
  };
  // Mixes accesses that read, write and append with dispositions that open, create and empty. With
  // a FIFO a plain open for reading or writing alone would wait for the other end, so the test
  // would hang here if the refusal came too late.
  const Open opens[] = {
      {FileAccess::kRead, FileDisposition::kOpenExisting},
      {FileAccess::kWrite, FileDisposition::kOpenExisting},
      {FileAccess::kReadWrite, FileDisposition::kOpenAlways},
      {FileAccess::kWrite, FileDisposition::kCreateAlways},
      {FileAccess::kRead, FileDisposition::kCreateAlways},
      {FileAccess::kWrite, FileDisposition::kTruncateExisting},
      {FileAccess::kAppend, FileDisposition::kOpenAlways},
      {FileAccess::kAppend, FileDisposition::kCreateAlways},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "n" + std::to_string(i++);
    c.make(H(name));
    const fs::file_status before = fs::symlink_status(H(name));
    // The types, the victim's file and the missing target are checked after all the opens, so harm
    // done by any one of them, such as emptying through a link, still shows.
    for (const Open& o : opens) {
      std::unique_ptr<platform::File> file;
      const Status status = env_->OpenFileNoFollow(W(name), o.access, o.disposition, &file);
      EXPECT_EQ(status.cause(), c.cause) << status.ToString();
      EXPECT_EQ(file, nullptr);
      if (c.detail != nullptr) {
        ASSERT_NE(status.detail(), nullptr);
        EXPECT_STREQ(status.detail(), c.detail);
      }
      // Made exclusively: whatever stands at the name already exists.
      EXPECT_EQ(
          env_->OpenFileNoFollow(W(name), FileAccess::kWrite, FileDisposition::kCreateNew, &file)
              .cause(),
          ErrorCause::kAlreadyExists);
    }
    EXPECT_EQ(fs::symlink_status(H(name)).type(), before.type());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(H("victim/created.txt"))));
  EXPECT_EQ(Read("victim/existing.txt"), "kept");
  std::unique_ptr<platform::File> file;
  const Status device =
      env_->OpenFileNoFollow(platform::FromHostPath("/dev/null"), FileAccess::kRead,
                             FileDisposition::kOpenExisting, &file);
  EXPECT_EQ(device.cause(), ErrorCause::kUnusableFile);
  EXPECT_STREQ(device.detail(), "a device");

  // A regular file opens as OpenFile opens it, once again after all those refusals.
  Write("regular.txt", "content");
  ASSERT_TRUE(env_->OpenFileNoFollow(W("regular.txt"), FileAccess::kRead,
                                     FileDisposition::kOpenExisting, &file));
  char buffer[16];
  size_t got = 0;
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got));  // an ordinary, waiting read
  EXPECT_EQ(std::string(buffer, got), "content");
  file.reset();
  // Emptying works on a regular file: "content" has seven bytes, and after writing "new" nothing
  // of it may be left.
  ASSERT_TRUE(env_->OpenFileNoFollow(W("regular.txt"), FileAccess::kWrite,
                                     FileDisposition::kCreateAlways, &file));
  ASSERT_TRUE(file->Write("new", 3));
  file.reset();
  EXPECT_EQ(Read("regular.txt"), "new");
  ASSERT_TRUE(env_->OpenFileNoFollow(W("made.txt"), FileAccess::kWrite, FileDisposition::kCreateNew,
                                     &file));
  file.reset();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(H("made.txt"))));
  EXPECT_EQ(env_->OpenFileNoFollow(W("missing.txt"), FileAccess::kRead,
                                   FileDisposition::kOpenExisting, &file)
                .cause(),
            ErrorCause::kNotFound);
  EXPECT_EQ(env_->OpenFileNoFollow(W("none/x.txt"), FileAccess::kWrite,
                                   FileDisposition::kCreateAlways, &file)
                .cause(),
            ErrorCause::kPathNotFound);
  // The remaining refusals match those of OpenFile: a read-only regular file gives kAccessDenied
  // and not kUnusableFile, and it keeps its content although the disposition would have emptied
  // it.
  MakeReadOnly("regular.txt");
  EXPECT_EQ(env_->OpenFileNoFollow(W("regular.txt"), FileAccess::kWrite,
                                   FileDisposition::kCreateAlways, &file)
                .cause(),
            ErrorCause::kAccessDenied);
  EXPECT_EQ(Read("regular.txt"), "new");
}

// Opened for appending, every write of every opener goes to the end of the file, after what was
// there; writes of several threads through their own opens stay whole, and the file is not
// readable through such an open.
TEST_F(EnvFilesTest, AppendAccessWritesAtTheEndOfTheFile) {
  Write("shared.log", "old\n");
  std::unique_ptr<platform::File> first;
  std::unique_ptr<platform::File> second;
  ASSERT_TRUE(env_->OpenFileNoFollow(W("shared.log"), FileAccess::kAppend,
                                     FileDisposition::kOpenAlways, &first));
  ASSERT_TRUE(
      env_->OpenFile(W("shared.log"), FileAccess::kAppend, FileDisposition::kOpenAlways, &second));
  ASSERT_TRUE(first->Write("a\n", 2));
  ASSERT_TRUE(second->Write("b\n", 2));
  // Starts as true so that WriteWhole has to clear it. The pointer may also be null, as in the
  // write of "d" below, when the caller does not care.
  bool partLeft = true;
  ASSERT_TRUE(first->WriteWhole("c\n", 2, &partLeft));
  EXPECT_FALSE(partLeft);
  // Moving to the start has no effect on where an append lands: "d" still comes after "c" in the
  // content checked below.
  ASSERT_TRUE(first->Seek(0, platform::SeekOrigin::kBegin, nullptr));
  ASSERT_TRUE(first->WriteWhole("d\n", 2, nullptr));
  char buffer[8];
  size_t got = 0;
  EXPECT_FALSE(first->Read(buffer, sizeof buffer, &got));
  first.reset();
  second.reset();
  EXPECT_EQ(Read("shared.log"), "old\na\nb\nc\nd\n");

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::unique_ptr<platform::File> file;
      // Each thread opens the file for itself, and whichever comes first creates it. A thread
      // whose open fails just returns; its 300 lines are then missing from the count at the end.
      if (!env_->OpenFileNoFollow(W("lines.log"), FileAccess::kAppend, FileDisposition::kOpenAlways,
                                  &file)) {
        return;
      }
      // 5000 copies of the thread's own letter and a newline in the last place. If two writes were
      // mixed, a line would have a wrong length or contain a second letter, and both are looked
      // for below.
      std::string line(5001, static_cast<char>('a' + t));
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) file->WriteWhole(line.data(), line.size(), nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(Read("lines.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 5000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  // Four threads with 300 lines each make 1200; a lower number would mean that a write had landed
  // on top of another one.
  EXPECT_EQ(count, kThreads * kLines);
}

// In a folder that its group or others may write, an open for appending takes only a file of this
// user, and leaves another user's file as it was; where only its owner may write, the folder's
// files are opened whoever owns them.
TEST_F(EnvFilesTest, AppendAccessInASharedFolderTakesOnlyAFileOfThisUser) {
  struct Case {
    const char* folder;
    fs::perms mode;
    bool refused;
  };
  // The folder's write bits decide. "sticky" and "group" can be written by others, so a file there
  // may have been put in the way; in "private" just the owner can place files, so the same foreign
  // file is accepted.
  const Case cases[] = {
      {"sticky", fs::perms::all | fs::perms::sticky_bit, true},
      {"group",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
           fs::perms::others_exec,
       true},
      {"private",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directory(H(c.folder));
    // The other user's file is made where that user may write, then moved into the folder.
    fs::permissions(H(c.folder), fs::perms::all);
    const fs::path theirs = H(c.folder) / "theirs.log";
    // The file is made writable for everybody, so the permission bits would let this user append.
    // A refusal therefore has to come from the ownership.
    ASSERT_EQ(test_support::RunAsOtherUser([&] {
                return test_support::WriteFile(theirs, "their line\n") &&
                               ::chmod(theirs.c_str(), 0666) == 0
                           ? 0
                           : 1;
              }),
              0);
    // The mode under test is set after the other user is done, because in the "private" folder
    // that user could not have created the file.
    fs::permissions(H(c.folder), c.mode);
    // kCreateAlways is tried as well since it would empty the file; the check of the content shows
    // that the owner is examined before anything is changed.
    for (FileDisposition disposition :
         {FileDisposition::kOpenAlways, FileDisposition::kCreateAlways}) {
      std::unique_ptr<platform::File> file;
      const Status status = env_->OpenFileNoFollow(platform::FromHostPath(theirs.string()),
                                                   FileAccess::kAppend, disposition, &file);
      if (c.refused) {
        EXPECT_EQ(status.cause(), ErrorCause::kUnusableFile) << status.ToString();
        EXPECT_STREQ(status.detail(), "a file of another user");
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(test_support::ReadFile(theirs), "their line\n");
      } else {
        EXPECT_TRUE(status) << status.ToString();
      }
    }
    // A file of this user in the same folder takes the lines.
    std::unique_ptr<platform::File> own;
    ASSERT_TRUE(env_->OpenFileNoFollow(platform::FromHostPath((H(c.folder) / "own.log").string()),
                                       FileAccess::kAppend, FileDisposition::kOpenAlways, &own));
    ASSERT_TRUE(own->WriteWhole("mine\n", 5, nullptr));
  }
}

// On a full disk a write that fits only in part is taken back whole, so the file ends where it
// ended before; once there is room the same write goes through.
TEST_F(EnvFilesTest, WriteWholeTakesBackThePartThatFitted) {
  test_support::SmallTmpfs disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // 15 of the 16 pages are taken: the log file gets one page of 4096 bytes.
  ASSERT_TRUE(test_support::WriteFile(disk / "filler", std::string(15 * 4096, 'f')));
  std::unique_ptr<platform::File> file;
  ASSERT_TRUE(env_->OpenFileNoFollow(platform::FromHostPath((disk / "run.log").string()),
                                     FileAccess::kAppend, FileDisposition::kOpenAlways, &file));
  // Fills 4000 of the page's 4096 bytes. The line that follows has 200, so 96 of them fit before
  // the disk is full, and the file would end at 4096 if that part were left.
  const std::string start(4000, 's');
  ASSERT_TRUE(file->WriteWhole(start.data(), start.size(), nullptr));
  const std::string line = std::string(199, 'l') + "\n";
  bool partLeft = true;
  const Status full = file->WriteWhole(line.data(), line.size(), &partLeft);
  EXPECT_EQ(full.cause(), ErrorCause::kDiskFull) << full.ToString();
  // False says that nothing of the failed write stayed in the file, so the log has no torn line
  // and the caller may simply try again.
  EXPECT_FALSE(partLeft);
  EXPECT_EQ(test_support::ReadFile(disk / "run.log"), start);
  // Frees 15 pages, after which the same 200 bytes go in directly behind the 4000, with no gap
  // where the failed attempt had been.
  fs::remove(disk / "filler");
  ASSERT_TRUE(file->WriteWhole(line.data(), line.size(), &partLeft));
  EXPECT_EQ(test_support::ReadFile(disk / "run.log"), start + line);
}

// Unique files: new names of the promised form, never the same twice, made in a row and from many
// threads at once; a missing folder is refused, and the next call works.
TEST_F(EnvFilesTest, CreateUniqueFileMakesNamesNoOneCanGuess) {
  const std::u16string prefix = W("copy.bin.");
  // The promised form is the prefix as given, 16 small hex digits and the suffix: 20 units more
  // than the prefix with ".tmp". The length is checked before the digits are cut out.
  auto isOfTheForm = [&](const std::u16string& path) {
    if (!path.starts_with(prefix) || !path.ends_with(u".tmp")) return false;
    if (path.size() != prefix.size() + 16 + 4) return false;
    for (char16_t c : path.substr(prefix.size(), 16)) {
      if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
  };
  std::vector<std::u16string> names;
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<platform::File> file;
    std::u16string path;
    ASSERT_TRUE(env_->CreateUniqueFile(prefix, u".tmp", &file, &path));
    EXPECT_TRUE(isOfTheForm(path)) << platform::ToHostPath(path);
    ASSERT_TRUE(file->Write("x", 1));  // open for writing and reading
    uint64_t position = 0;
    ASSERT_TRUE(file->Seek(0, platform::SeekOrigin::kBegin, &position));
    char c = 0;
    size_t got = 0;
    ASSERT_TRUE(file->Read(&c, 1, &got));
    EXPECT_EQ(got, 1u);
    names.push_back(path);
  }
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::unique_ptr<platform::File> file;
        std::u16string path;
        if (!env_->CreateUniqueFile(prefix, u".tmp", &file, &path)) {
          ++failures;
          continue;
        }
        // Guards just the shared list. The files are made before it is taken, so the calls of the
        // threads really overlap.
        std::lock_guard<std::mutex> guard(mutex);
        names.push_back(path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::sort(names.begin(), names.end());
  // After sorting, equal names stand side by side, and `unique` returns the end exactly when there
  // were none among the 150.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  for (const std::u16string& name : names) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(platform::ToHostPath(name))));
  }

  std::unique_ptr<platform::File> file;
  std::u16string path;
  EXPECT_EQ(env_->CreateUniqueFile(W("none/x."), u".tmp", &file, &path).cause(),
            ErrorCause::kPathNotFound);
  EXPECT_EQ(file, nullptr);
  // An empty suffix is allowed and leaves the prefix and the 16 digits.
  EXPECT_TRUE(env_->CreateUniqueFile(prefix, u"", &file, &path));
  EXPECT_EQ(path.size(), prefix.size() + 16);
}

// The Env a test installs is the one Current() gives, on every thread, until the previous one
// is put back; null stands for the host's.
TEST(CurrentEnvTest, ATestEnvStandsInUntilReplaced) {
  platform::Env* host = platform::Env::Default();
  ASSERT_EQ(platform::Env::Current(), host);
  platform::EnvWrapper first(host);
  platform::EnvWrapper second(&first);
  // The setter returns what was installed before, and null stands for none, although Current()
  // gave the host at that time. Callers keep this value to put it back.
  EXPECT_EQ(platform::Env::SetCurrentForTesting(&first), nullptr);
  EXPECT_EQ(platform::Env::Current(), &first);
  EXPECT_EQ(platform::Env::SetCurrentForTesting(&second), &first);
  platform::Env* seen = nullptr;
  // Read on a fresh thread to show that the setting is not bound to the one that made it; the join
  // comes before `seen` is looked at.
  std::thread([&] { seen = platform::Env::Current(); }).join();
  EXPECT_EQ(seen, &second);
  EXPECT_EQ(platform::Env::SetCurrentForTesting(&first), &second);
  // The wrappers are locals of this test, so null must be back in place before they go out of
  // scope, or later tests would reach a destroyed Env.
  EXPECT_EQ(platform::Env::SetCurrentForTesting(nullptr), &first);
  EXPECT_EQ(platform::Env::Current(), host);
}
