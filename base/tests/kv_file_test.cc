/*
 * Checks binary and text file access against real files in a randomly named temporary folder that
 * the fixture makes before each test and clears afterwards. A test writes through one object and
 * closes it, then ReadBack opens the same name with a fresh KvFile and returns the raw bytes for
 * comparison. FullDiskEnv stands between the file classes and the default environment to make
 * writes fail on demand; a test passes it to the KvFile constructor or as the last argument of
 * KvTextFile::Open.
 */
#include <kovrane/base/kv_file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>

namespace {

using std::u16string;

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
constexpr KovraneStatus kError = KovraneStatus::ERROR;

// Fails every write with a full disk once `writesLeft` writes have gone through.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  FullDiskEnv() : EnvWrapper(platform::Env::Default()) {}
  // One budget shared by all files opened through this environment. It counts Write calls, not
  // bytes, and at its initial 0 the very first write fails.
  int writesLeft = 0;

  // Opening is left to the real environment and its status is passed on unchanged. Only a file
  // that did open is wrapped, so a failed open leaves `*result` untouched.
  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    std::unique_ptr<platform::File> inner;
    platform::Status status = target()->OpenFile(path, access, disposition, &inner);
    if (status.ok()) *result = std::make_unique<FullDiskFile>(std::move(inner), this);
    return status;
  }

 private:
  class FullDiskFile : public platform::FileWrapper {
   public:
    FullDiskFile(std::unique_ptr<platform::File> inner, FullDiskEnv* env)
        : FileWrapper(std::move(inner)), env_(env) {}
    platform::Status Write(const void* data, size_t count) override {
      // The budget is tested before it is spent: with writesLeft at 1 the first write goes through
      // and lowers it to 0, and the second returns kDiskFull without anything reaching the real
      // file.
      if (env_->writesLeft <= 0) return platform::Status(platform::ErrorCause::kDiskFull, 28);
      --env_->writesLeft;
      return target()->Write(data, count);
    }

   private:
    // Not owned: the environment must outlive the files it opened, since each write reads and
    // changes its counter.
    FullDiskEnv* env_;
  };
};

class KvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    u16string temp;
    // A fatal failure here keeps the test body from running without its folder.
    ASSERT_TRUE(env_->GetTempFolder(&temp).ok());
    std::random_device random;
    const std::string unique = "kvfile_" + std::to_string(random()) + std::to_string(random());
    // Widening byte by byte is correct only because the name is plain ASCII. The name is appended
    // directly to the temporary path, with no separator added.
    folder_ = temp + u16string(unique.begin(), unique.end());
    ASSERT_TRUE(env_->CreateFolder(folder_).ok());
  }
  // Empties the folder one level deep, which is enough because the tests create no subfolders. The
  // results of the deletions are ignored, so cleaning up cannot fail a test.
  void TearDown() override {
    platform::FolderListing listing;
    if (env_->ListFolder(folder_, &listing).ok()) {
      for (const auto& entry : listing.entries) env_->DeleteFile(folder_ + u"\\" + entry.name);
    }
    env_->RemoveFolder(folder_);
  }

  u16string Path(const u16string& name) const { return folder_ + u"\\" + name; }

  std::string ReadBack(const u16string& name) {
    KvFile file;
    std::vector<uint8_t> bytes;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the caller still gets a string to compare.
    EXPECT_EQ(file.Open(Path(name).c_str(), KvFile::AccessRead), kOk);
    EXPECT_EQ(file.ReadEntireFile(bytes), kOk);
    return std::string(bytes.begin(), bytes.end());
  }

  platform::Env* env_ = platform::Env::Default();
  u16string folder_;
};

TEST_F(KvFileTest, CreateWriteSizeReadBack) {
  const u16string path = Path(u"data.bin");
  KvFile file;
  ASSERT_EQ(file.Create(path.c_str(), false), kOk);
  // The explicit length keeps the embedded NUL: a, NUL, b, CR, LF and c make 6 bytes. The line
  // ending would also reveal any text translation.
  const std::string data("a\0b\r\nc", 6);
  ASSERT_EQ(file.Write(data.data(), data.size()), kOk);
  uint64_t size = 0;
  ASSERT_EQ(file.GetSize(&size), kOk);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(file.Close(), kOk);
  // Closing a file that is already closed still reports success.
  EXPECT_EQ(file.Close(), kOk);
  EXPECT_EQ(ReadBack(u"data.bin"), data);

  // An existing file: refused without replace, emptied with it.
  EXPECT_EQ(file.Create(path.c_str(), false), kError);
  // The new content is shorter than the old, 2 bytes against 6, so a file that was not emptied
  // would show its old tail in the read below.
  ASSERT_EQ(file.Create(path.c_str(), true), kOk);
  ASSERT_EQ(file.Write("xy", 2), kOk);
  file.Close();
  EXPECT_EQ(ReadBack(u"data.bin"), "xy");
}

TEST_F(KvFileTest, ReadEntireFileOfEmptyAndLargeFiles) {
  KvFile file;
  ASSERT_EQ(file.Create(Path(u"empty").c_str(), true), kOk);
  file.Close();
  EXPECT_EQ(ReadBack(u"empty"), "");

  // Larger than one read chunk.
  std::string big(200 * 1024 + 7, 'q');
  // Scatters differing values through the 204807 bytes, so that a lost, repeated or misplaced
  // chunk changes the comparison. The odd length means the last chunk is a partial one for any
  // even chunk size.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 251);
  ASSERT_EQ(file.Create(Path(u"big").c_str(), true), kOk);
  ASSERT_EQ(file.Write(big.data(), big.size()), kOk);
  file.Close();
  EXPECT_EQ(ReadBack(u"big"), big);
}

// A whole read holds at most a 32-bit count of bytes: a larger (sparse) file is an error at once,
// without reading it into memory, and the same object then reads other files again.
TEST_F(KvFileTest, AFileLargerThanAWholeReadHoldsIsAnError) {
  KvFile file;
  ASSERT_EQ(file.Create(Path(u"small").c_str(), true), kOk);
  ASSERT_EQ(file.Write("small", 5), kOk);
  file.Close();
  ASSERT_EQ(file.Create(Path(u"huge").c_str(), true), kOk);
  file.Close();
  std::error_code error;
  // One byte over the limit is the smallest size that must be refused. The standard library needs
  // the host form of the path, and growing a file this way writes no data from here.
  std::filesystem::resize_file(platform::ToHostPath(Path(u"huge")), KvFile::kMaxEntireFile + 1,
                               error);
  if (error) GTEST_SKIP() << "no sparse file of 4 GiB here: " << error.message();

  for (int round = 0; round < 3; ++round) {
    // Filled beforehand, so that finding it empty proves the failed read cleared it.
    std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_EQ(file.Open(Path(u"huge").c_str(), KvFile::AccessRead), kOk);
    EXPECT_EQ(file.ReadEntireFile(bytes), kError);
    EXPECT_TRUE(bytes.empty());
    // Asking again without reopening must fail as well, not return a part of the file.
    EXPECT_EQ(file.ReadEntireFile(bytes), kError);
    file.Close();
    EXPECT_EQ(ReadBack(u"small"), "small");
    ASSERT_EQ(file.Open(Path(u"small").c_str(), KvFile::AccessRead), kOk);
    EXPECT_EQ(file.ReadEntireFile(bytes), kOk);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "small");
    file.Close();
  }
}

TEST_F(KvFileTest, FailuresAreErrors) {
  KvFile file;
  std::vector<uint8_t> bytes{1, 2};
  uint64_t size = 0;
  EXPECT_EQ(file.Open(Path(u"missing").c_str(), KvFile::AccessRead), kError);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Open(folder_.c_str(), KvFile::AccessRead), kError);
  EXPECT_EQ(file.Open(nullptr, KvFile::AccessRead), kError);
  // The opens above failed, so there is no file behind the object: reading, writing and asking for
  // the size all have to report that. The read also clears what the caller's vector held.
  EXPECT_EQ(file.ReadEntireFile(bytes), kError);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(file.Write("x", 1), kError);
  EXPECT_EQ(file.GetSize(&size), kError);
  // A missing parent folder is not created on the way.
  EXPECT_EQ(file.Create(Path(u"nofolder\\x").c_str(), true), kError);

  ASSERT_EQ(file.Create(Path(u"f").c_str(), true), kOk);
  file.Close();
  // The file exists by now, so the error can come only from the access value.
  EXPECT_EQ(file.Open(Path(u"f").c_str(), 7), kError);

  FullDiskEnv full;
  KvFile onFull(&full);
  ASSERT_EQ(onFull.Create(Path(u"full").c_str(), true), kOk);
  // The creation above succeeds because it needs no Write call. The first write then reports the
  // full disk itself instead of leaving it to Close.
  EXPECT_EQ(onFull.Write("x", 1), kError);
}

TEST_F(KvFileTest, TextFileWritesUtf8WithoutMark) {
  const u16string path = Path(u"bridges.txt");
  std::unique_ptr<KvTextFile> text = KvTextFile::Open(path.c_str(), 1, 1, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->PrintfTo(false, u"%ls;%ls;%d\n", u"Plx\u00e9", u"C:\\a b\\\U0001F600.plx", 1),
            kOk);
  EXPECT_EQ(text->PrintfTo(true, u"%ls;%ls;%ls\n", u"x", u"", u""), kOk);
  EXPECT_EQ(text->Close(), kOk);
  EXPECT_EQ(text->Close(), kOk);
  // A write after closing is refused, and the read below shows that it added nothing.
  EXPECT_EQ(text->PrintfTo(false, u"late\n"), kError);
  EXPECT_EQ(ReadBack(u"bridges.txt"), "Plx\xc3\xa9;C:\\a b\\\xf0\x9f\x98\x80.plx;1\nx;;\n");

  // Reopening replaces the old content.
  text = KvTextFile::Open(path.c_str(), 1, 1, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Close(), kOk);
  EXPECT_EQ(ReadBack(u"bridges.txt"), "");
}

TEST_F(KvFileTest, TextFileFailures) {
  const u16string path = Path(u"t.txt");
  // Each row spoils one argument of a call that otherwise succeeds, so a null result can be traced
  // to that argument.
  struct Case {
    const WChar* path;
    uint32_t type, options, encoding;
  } refused[] = {
      {Path(u"nofolder\\t.txt").c_str(), 1, 1, 1},
      {nullptr, 1, 1, 1},
      {path.c_str(), 2, 1, 1},
      {path.c_str(), 1, 0, 1},
      {path.c_str(), 1, 1, 2},
  };
  // The paths above point into temporaries: build each again where it is used.
  const u16string missingFolder = Path(u"nofolder\\t.txt");
  refused[0].path = missingFolder.c_str();
  for (const Case& c : refused) {
    EXPECT_EQ(KvTextFile::Open(c.path, c.type, c.options, c.encoding), nullptr);
  }

  // A rejected format fails the write and the close.
  std::unique_ptr<KvTextFile> text = KvTextFile::Open(path.c_str(), 1, 1, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->PrintfTo(false, u"%n"), kError);
  // The error is remembered: this later write succeeds, yet Close still reports the earlier
  // failure.
  EXPECT_EQ(text->PrintfTo(false, u"ok\n"), kOk);
  EXPECT_EQ(text->Close(), kError);

  // A full disk: the buffered text fails at close, the flushed text at once.
  FullDiskEnv full;
  text = KvTextFile::Open(path.c_str(), 1, 1, 1, &full);
  ASSERT_NE(text, nullptr);
  // Without the flush the text only reaches the buffer, so success here says nothing about the
  // disk.
  EXPECT_EQ(text->PrintfTo(false, u"a\n"), kOk);
  EXPECT_EQ(text->Close(), kError);

  // The first flushed line uses up the one permitted write. The second fails at once, Close
  // reports the error again, and the file keeps only the first line.
  full.writesLeft = 1;
  text = KvTextFile::Open(path.c_str(), 1, 1, 1, &full);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->PrintfTo(true, u"first\n"), kOk);
  EXPECT_EQ(text->PrintfTo(true, u"second\n"), kError);
  EXPECT_EQ(text->Close(), kError);
  EXPECT_EQ(ReadBack(u"t.txt"), "first\n");
}

}  // namespace
