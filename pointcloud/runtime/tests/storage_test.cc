/*
 * Checks file storage on real files in a temporary folder made for each test: cached readers,
 * range reads, renaming, output streams, positional outputs and chunked input. Data goes in
 * through put or an output stream and comes back through read, which pads past the end of the file
 * with zeros. Changing a file by name has to drop its cached reader first, or later reads could
 * show old bytes. Many cases run on both CppFS and a small FileStorage that inherits the base
 * class's general way, so the two must agree. Environments that wrap the files they open supply
 * the disk errors.
 */
#include <gtest/gtest.h>

#include "check_failure.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/strings.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/halvorn_system_storage/file_in_stream.h>
#include <kovrane/platform/env.h>

using namespace halvorn_system_storage;
using halvorn_system_runtime::Strings;
using halvorn_system_storage::FileInStream;

namespace {

// The buffer is exactly as long as the bytes, and zeros among them are kept. The caller owns it.
std::unique_ptr<ABuffer> bufferOf(const std::string& bytes) {
  auto b = std::make_unique<ABuffer>(static_cast<int>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) b->set(static_cast<int>(i), bytes[i]);
  return b;
}

// Takes the whole buffer and does not stop at a zero byte, so the tests can compare padding and
// untouched bytes too.
std::string textOf(const ABuffer* b) {
  std::string s;
  for (int i = 0; i < b->size(); ++i) s.push_back(static_cast<char>(b->get(i)));
  return s;
}

// A fresh folder under the temporary folder, removed with its files at the end.
class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Env* env = platform::Env::Default();
    ASSERT_TRUE(env->GetTempFolder(&folder_));
    // No separator is put in between, so the temporary folder's path has to end with one for the
    // new folder to lie inside it. The mask clears the top bit, which keeps the number from
    // turning negative in the cast to int.
    folder_ +=
        u"pc_storage_" + Strings::fromInt(static_cast<int>(std::random_device()() & 0x7FFFFFFF));
    ASSERT_TRUE(env->CreateFolder(folder_));
  }
  // Runs after the test's body has returned, when its storages and streams are already destroyed.
  // The clean-up goes one level deep: it does not look for files inside a subfolder.
  void TearDown() override {
    platform::Env* env = platform::Env::Default();
    platform::FolderListing listing;
    if (env->ListFolder(folder_, &listing)) {
      for (const auto& entry : listing.entries) {
        String path = folder_ + u"\\" + entry.name;
        if (entry.attributes.isFolder) {
          env->RemoveFolder(path);
        } else {
          env->DeleteFile(path);
        }
      }
    }
    env->RemoveFolder(folder_);
  }

  String path(const String& name) const { return folder_ + u"\\" + name; }

  void put(CppFS& fs, const String& name, const std::string& bytes) {
    // The temporary buffer lives until the end of this statement, so writeFile may use it only
    // during the call.
    fs.writeFile(path(name), bufferOf(bytes).get());
  }

  std::string read(CppFS& fs, const String& name, int64_t offset, int size) {
    // The buffer returned belongs to the caller and has the size asked for, however few bytes the
    // file had left.
    std::unique_ptr<ABuffer> b(fs.readFilePart(path(name), ALong(offset), size));
    return textOf(b.get());
  }

  String folder_;
};

TEST_F(StorageTest, ReaderCacheIsDroppedWholeAtOneHundred) {
  CppFS fs;
  for (int i = 0; i < 100; ++i) put(fs, u"f" + Strings::fromInt(i), "x");
  for (int i = 0; i < 100; ++i) read(fs, u"f" + Strings::fromInt(i), 0, 1);
  EXPECT_EQ(fs.getOpenReaderCount(), 100);
  EXPECT_EQ(read(fs, u"f7", 0, 1), "x");
  // The limit is checked before the name is looked up. Although f7 was among the 100 cached
  // readers, all of them are closed and f7 is opened again, which leaves one.
  EXPECT_EQ(fs.getOpenReaderCount(), 1);
  fs.closeAll();
  EXPECT_EQ(fs.getOpenReaderCount(), 0);
}

TEST_F(StorageTest, RewrittenFileIsReadAfresh) {
  CppFS fs;
  put(fs, u"a", "old!");
  // This read leaves a cached reader on the file. The write that follows has to close it, or the
  // next read could still see the old content.
  EXPECT_EQ(read(fs, u"a", 0, 4), "old!");
  put(fs, u"a", "new?");
  EXPECT_EQ(read(fs, u"a", 0, 4), "new?");

  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"a"), false));
  out->write('z');
  out->close();
  // The file now holds one byte. The second byte is padding and not what is left of "new?".
  EXPECT_EQ(read(fs, u"a", 0, 2), std::string("z\0", 2));
  EXPECT_EQ(fs.getFileLength(path(u"a")).value(), 1);
}

TEST_F(StorageTest, AppendKeepsBytesAndTruncateEmpties) {
  CppFS fs;
  put(fs, u"a", "abc");
  // The flag chooses between appending (true) and emptying the file (false). Appending to a file
  // that does not exist creates it, as the last stream here shows.
  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"a"), true));
  auto more = bufferOf("de");
  out->writeRange(more.get(), 0, 2);
  out->close();
  EXPECT_EQ(read(fs, u"a", 0, 5), "abcde");
  std::unique_ptr<OutStream> fresh(fs.createOutputStream(path(u"a"), false));
  fresh->close();
  EXPECT_EQ(fs.getFileLength(path(u"a")).value(), 0);
  std::unique_ptr<OutStream> created(fs.createOutputStream(path(u"new"), true));
  created->close();
  EXPECT_TRUE(fs.fileExists(path(u"new")));
}

TEST_F(StorageTest, DeleteAndRename) {
  CppFS fs;
  put(fs, u"a", "aaa");
  put(fs, u"b", "bb");
  // These reads leave a cached reader on both files, so the renames and the deletion below meet
  // files that the storage itself holds open.
  read(fs, u"a", 0, 1);
  read(fs, u"b", 0, 1);
  // A rename does not overwrite: with b present it is refused and both files keep their content.
  // Use replaceFile to take the place of an existing file.
  EXPECT_FALSE(fs.renameFile(path(u"a"), path(u"b")));
  EXPECT_EQ(read(fs, u"a", 0, 3), "aaa");
  EXPECT_EQ(read(fs, u"b", 0, 2), "bb");
  EXPECT_TRUE(fs.renameFile(path(u"a"), path(u"c")));
  EXPECT_FALSE(fs.fileExists(path(u"a")));
  EXPECT_EQ(read(fs, u"c", 0, 3), "aaa");
  EXPECT_TRUE(fs.deleteFile(path(u"c")));  // its cached reader is closed first
  EXPECT_FALSE(fs.fileExists(path(u"c")));
  EXPECT_FALSE(fs.deleteFile(path(u"c")));
  EXPECT_FALSE(fs.renameFile(path(u"missing"), path(u"d")));
}

TEST_F(StorageTest, ReplaceTakesTheTargetsPlace) {
  CppFS fs;
  put(fs, u"new", "fresh");
  put(fs, u"old", "stale!");
  read(fs, u"old", 0, 1);  // a cached reader of the target is closed first
  EXPECT_TRUE(fs.replaceFile(path(u"new"), path(u"old")));
  EXPECT_FALSE(fs.fileExists(path(u"new")));
  // The length is 5, so nothing of the six bytes of "stale!" is left behind the new content.
  EXPECT_EQ(fs.getFileLength(path(u"old")).value(), 5);
  EXPECT_EQ(read(fs, u"old", 0, 5), "fresh");
  // A missing source must be noticed before the target is touched; the read below shows that the
  // target survives.
  EXPECT_FALSE(fs.replaceFile(path(u"missing"), path(u"old")));
  EXPECT_EQ(read(fs, u"old", 0, 5), "fresh");
}

// The plain storage's fallback: delete, then rename.
TEST_F(StorageTest, ReplaceFallbackDeletesThenRenames) {
  // Records the calls in order and reports success without touching any file, so only the base
  // class's replaceFile is under test.
  struct Recording : FileStorage {
    std::vector<std::string> calls;
    bool exists = true;
    bool fileExists(const String&) override { return exists; }
    bool deleteFile(const String& name) override {
      calls.push_back("delete " + Strings::toUtf8(name));
      return true;
    }
    bool renameFile(const String& from, const String& to) override {
      calls.push_back("rename " + Strings::toUtf8(from) + " " + Strings::toUtf8(to));
      return true;
    }
  } storage;
  EXPECT_TRUE(storage.replaceFile(u"a", u"b"));
  // With no target present the deletion is left out, so the second replacement adds only a rename
  // to the record.
  storage.exists = false;
  EXPECT_TRUE(storage.replaceFile(u"c", u"d"));
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"delete b", "rename a b", "rename c d"}));
}

TEST_F(StorageTest, ReadIntoTheCallersBuffer) {
  CppFS fs;
  put(fs, u"a", "0123456789");
  // The plain storage's way: through readFilePart.
  struct Plain : FileStorage {
    CppFS* inner;
    ALong getFileLength(const String& name) override { return inner->getFileLength(name); }
    ABuffer* readFilePart(const String& name, ALong offset, int size) override {
      return inner->readFilePart(name, offset, size);
    }
  } plain;
  // Both storages read the same files. Plain does not override readFilePartInto, so its calls take
  // the base class's route, while fs uses its own.
  plain.inner = &fs;
  for (FileStorage* storage : {static_cast<FileStorage*>(&fs), static_cast<FileStorage*>(&plain)}) {
    // The z in the last place shows whether a read writes beyond its range.
    ABuffer target(8);
    target.set(7, 'z');
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(2), 4, &target, 1), 4);
    // Bytes 2 to 5 of the file land at places 1 to 4 of the target. An octal escape takes at most
    // three digits, so "\000" ends before the 2.
    EXPECT_EQ(textOf(&target), std::string("\0002345\0\0z", 8));
    // Short at the end of the file; the rest of the target stays as it was.
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(8), 5, &target, 2), 2);
    // Of the five bytes asked for, only 8 and 9 exist. They replace the 3 and 4 at places 2 and 3,
    // while the 2 and 5 on either side stay. The literal is split because "\02" would be read as
    // one escape.
    EXPECT_EQ(textOf(&target), std::string("\0"
                                           "2895"
                                           "\0\0z",
                                           8));
    // An offset exactly at the end is not an error: it reads 0 bytes.
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(10), 3, &target, 0), 0);
    EXPECT_EQ(failure([&] { storage->readFilePartInto(path(u"a"), ALong(-1), 1, &target, 0); }),
              "Cannot read file '" + Strings::toUtf8(path(u"a")) + "' part offset -1 size 1");
    // Four bytes from place 5 would end at 9, past the target's 8. The text is left open here;
    // only the failure matters.
    EXPECT_NE(failure([&] { storage->readFilePartInto(path(u"a"), ALong(0), 4, &target, 5); }),
              "<no error>");
  }
}

TEST_F(StorageTest, LengthsAndExistence) {
  CppFS fs;
  put(fs, u"empty", "");
  // A length of -1 means that there is no such file, which keeps a missing file apart from an
  // empty one.
  EXPECT_EQ(fs.getFileLength(path(u"missing")).value(), -1);
  EXPECT_EQ(fs.getFileLength(path(u"empty")).value(), 0);
  EXPECT_FALSE(fs.fileExists(path(u"missing")));
  EXPECT_TRUE(fs.fileExists(path(u"empty")));
  // A folder does not open as a file.
  EXPECT_EQ(fs.getFileLength(folder_).value(), -1);
  EXPECT_FALSE(fs.fileExists(folder_));
  EXPECT_EQ(failure([&] { fs.readFilePart(folder_, ALong(0), 1); }),
            "Failed to open file '" + Strings::toUtf8(folder_) + "'");
  // Failed openings leave no entry in the cache.
  EXPECT_EQ(fs.getOpenReaderCount(), 0);
}

TEST_F(StorageTest, RangeReads) {
  CppFS fs;
  put(fs, u"f", "0123456789");
  EXPECT_EQ(read(fs, u"f", 0, 0), "");
  // Four bytes remain from offset 6, so six zeros follow them. Starting beyond the end gives only
  // zeros and raises nothing; a negative offset or size does raise.
  EXPECT_EQ(read(fs, u"f", 6, 10), std::string("6789\0\0\0\0\0\0", 10));
  EXPECT_EQ(read(fs, u"f", 0, 4), "0123");
  EXPECT_EQ(read(fs, u"f", 100, 2), std::string("\0\0", 2));
  const std::string name = Strings::toUtf8(path(u"f"));
  EXPECT_EQ(failure([&] { read(fs, u"f", -1, 4); }),
            "Cannot read file '" + name + "' part offset -1 size 4");
  EXPECT_EQ(failure([&] { read(fs, u"f", 0, -2); }),
            "Cannot read file '" + name + "' part offset 0 size -2");
  EXPECT_EQ(failure([&] { fs.readFilePart(Strings::NULL_STRING, ALong(0), 1); }),
            "Cannot read file part with a null filename");
  EXPECT_EQ(failure([&] { read(fs, u"missing", 0, 1); }),
            "Failed to open file '" + Strings::toUtf8(path(u"missing")) + "'");
}

TEST_F(StorageTest, BatchedReads) {
  CppFS fs;
  put(fs, u"f", "abcdef");
  AList<FileRange*> ranges;
  // The two ranges are equal, yet each gets an answer with content of its own. Taking the content
  // of the first below must not disturb the second.
  FileRange r1(path(u"f"), ALong(1), 3), r2(path(u"f"), ALong(1), 3);
  ranges.add(&r1);
  ranges.add(&r2);
  std::unique_ptr<AList<FileContent*>> answers(fs.readFileParts(&ranges));
  ASSERT_EQ(answers->size(), 2);
  for (FileContent* c : answers->elements()) {
    EXPECT_EQ(textOf(c->getContent()), "bcd");
    EXPECT_EQ(c->getOffset().value(), 1);
    EXPECT_EQ(c->getFileName(), path(u"f"));
  }
  // Taking the content passes its ownership to the caller; afterwards the answer reports null, so
  // the bytes are not freed twice.
  std::unique_ptr<ABuffer> taken(answers->get(0)->takeContent());
  EXPECT_TRUE(answers->get(0)->isTaken());
  EXPECT_EQ(answers->get(0)->getContent(), nullptr);
  // The list does not own its elements, so they are deleted one by one before the list itself
  // goes.
  for (FileContent* c : answers->elements()) delete c;

  AList<FileRange*> empty;
  // No ranges give an empty list, not null.
  std::unique_ptr<AList<FileContent*>> none(fs.readFileParts(&empty));
  EXPECT_EQ(none->size(), 0);

  // A failing read in the middle hands out nothing (and leaks nothing).
  FileRange bad(path(u"missing"), ALong(0), 1);
  ranges.add(&bad);
  ranges.add(&r1);
  // The delete frees the result should the call succeed against expectation.
  EXPECT_NE(failure([&] { delete fs.readFileParts(&ranges); }), "<no error>");
}

TEST(FileRangeTest, Equality) {
  FileRange a(u"C:\\x\\f", ALong(4), 2);
  FileRange same(u"C:\\x\\f", ALong(4), 2);
  // Paths compare with their case, although Windows would normally open the same file for both
  // spellings.
  const FileRange upper(u"C:\\X\\F", ALong(4), 2);
  const FileRange offset(u"C:\\x\\f", ALong(5), 2);
  const FileRange size(u"C:\\x\\f", ALong(4), 3);
  EXPECT_TRUE(a.equals(&same));
  for (const FileRange* other : {static_cast<const FileRange*>(nullptr), &upper, &offset, &size}) {
    EXPECT_FALSE(a.equals(other));
  }
}

TEST_F(StorageTest, OutputStreamErrors) {
  CppFS fs;
  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"o"), false));
  auto bytes = bufferOf("abc");
  // The stream takes buffers only from their start. The range is refused before anything is
  // written, as the length of 0 after closing confirms.
  EXPECT_EQ(failure([&] { out->writeRange(bytes.get(), 1, 2); }),
            "Non zero buffer offset when streaming to file '" + Strings::toUtf8(path(u"o")) + "'");
  out->close();
  EXPECT_EQ(fs.getFileLength(path(u"o")).value(), 0);
  EXPECT_EQ(
      failure([&] { delete fs.createOutputStream(path(u"nofolder\\o"), false); }),
      "Error when creating output stream to file '" + Strings::toUtf8(path(u"nofolder\\o")) + "'");
}

// Wraps each file it opens for reading (kReads) or else for writing in a Wrapped.
template <typename Wrapped, bool kReads>
class WrappingEnv : public platform::EnvWrapper {
 public:
  WrappingEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    // The real file is opened first and wrapped only on success, so an error in opening passes
    // through unchanged.
    platform::Status s = target()->OpenFile(path, access, disposition, result);
    // The comparison picks one side. With kReads false, a file opened for anything but plain
    // reading is wrapped and readers stay real; with kReads true it is the other way round.
    if (s && (access == platform::FileAccess::kRead) == kReads) {
      *result = std::make_unique<Wrapped>(std::move(*result));
    }
    return s;
  }
};

// Writes that fail as on a full disk.
struct FullFile : platform::FileWrapper {
  using FileWrapper::FileWrapper;
  // Plain writes, positional writes and range copies all fail, so the storage meets the full disk
  // whichever of them it uses.
  platform::Status Write(const void*, size_t) override {
    return platform::Status(platform::ErrorCause::kDiskFull, 28);
  }
  platform::Status WriteAt(uint64_t, const void*, size_t) override {
    return platform::Status(platform::ErrorCause::kDiskFull, 28);
  }
  // The result is reset as well, so a caller that looks at it finds no count left from before.
  platform::Status CopyRangeFrom(platform::File*, uint64_t, uint64_t, uint64_t,
                                 platform::RangeCopy* result) override {
    *result = platform::RangeCopy();
    return platform::Status(platform::ErrorCause::kDiskFull, 28);
  }
};
using FullDiskEnv = WrappingEnv<FullFile, false>;

// Positional reads that fail.
struct FailingReads : platform::FileWrapper {
  using FileWrapper::FileWrapper;
  // Only the positional read fails. Opening the file and asking for its length still work, so the
  // error arrives in the middle of an operation.
  platform::Status ReadAt(uint64_t, void*, size_t, size_t* bytesRead) override {
    *bytesRead = 0;
    return platform::Status(platform::ErrorCause::kOther, 5);
  }
};
using FailingReadsEnv = WrappingEnv<FailingReads, true>;

TEST_F(StorageTest, FullDiskRaisesWriteErrors) {
  FullDiskEnv env;
  CppFS fs(&env);
  const std::string name = Strings::toUtf8(path(u"o"));
  // One mebibyte is more than the stream holds back, so the error shows in writeRange itself and
  // not only at closing.
  auto big = std::make_unique<ABuffer>(1 << 20);
  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"o"), false));
  EXPECT_EQ(failure([&] { out->writeRange(big.get(), 0, big->size()); }),
            "Error when writing output stream buffer to file '" + name + "'");
  // Once a write has failed, even a single byte raises at once instead of waiting in the buffer.
  EXPECT_EQ(failure([&] { out->write(1); }),
            "Error when writing output stream byte to file '" + name + "'");

  std::unique_ptr<OutStream> small(fs.createOutputStream(path(u"p"), false));
  small->write(1);  // waits in the stream's buffer
  // Closing writes out the waiting byte, so this is where its error first appears. A caller that
  // leaves out close would not hear of it here.
  EXPECT_EQ(failure([&] { small->close(); }),
            "Error when closing output stream to file '" + Strings::toUtf8(path(u"p")) + "'");
  EXPECT_NE(failure([&] { put(fs, u"q", "abc"); }), "<no error>");

  // The source is made through a second storage on the real environment, because fs cannot write
  // it.
  CppFS plain;
  put(plain, u"part", "abc");
  std::unique_ptr<PositionalOutput> positional(fs.createPositionalOutput(path(u"r")));
  // Positional outputs report errors by their answer, false here and -1 for a copy, where the
  // streams above raise.
  EXPECT_FALSE(positional->writeAt(ALong(0), big.get(), 10));
  EXPECT_EQ(fs.copyFilePart(path(u"part"), ALong(0), ALong(3), positional.get(), ALong(0)).value(),
            -1);
}

// The plain storage's way of copying: through readFilePartInto and writeAt, in pieces.
struct PlainCopies : FileStorage {
  // Only reading is passed on to the inner storage. copyFilePart is not overridden, so the base
  // class's version runs.
  explicit PlainCopies(CppFS* fs) : inner(fs) {}
  CppFS* inner;
  int readFilePartInto(const String& name, ALong offset, int size, ABuffer* target,
                       int targetOffset) override {
    return inner->readFilePartInto(name, offset, size, target, targetOffset);
  }
};

TEST_F(StorageTest, PositionalOutputsTakeWritesAndCopies) {
  CppFS fs;
  PlainCopies plain(&fs);
  std::string big(5 * 1024 * 1024 + 3, '\0');  // more than one piece of the plain copy
  // The first term alone repeats every 256 bytes. The second changes every 64 KiB, so pieces put
  // in the wrong place or copied twice show up as differences.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 16));
  put(fs, u"big", big);
  put(fs, u"src", "abcdefgh");
  // Each case copies size bytes from the source at from to the output at at, and copied is the
  // answer expected. "Inside" puts cde at 4, giving 0123cde789. "A short source" finds only gh
  // from offset 6 and answers 2, giving 0gh3456789. Starting past the source's end answers 0,
  // which is not the -1 of an error.
  const struct Case {
    const char* name;
    const char16_t* source;
    int64_t from, size, at;
    int64_t copied;
  } cases[] = {
      {"at 0", u"src", 0, 8, 0, 8},
      {"inside", u"src", 2, 3, 4, 3},
      {"past the end, a hole", u"src", 0, 2, 20, 2},
      {"a short source", u"src", 6, 10, 1, 2},
      {"from past the source's end", u"src", 9, 4, 0, 0},
      {"nothing", u"src", 0, 0, 3, 0},
      {"a large source", u"big", 1, int64_t(big.size()), 2, int64_t(big.size()) - 1},
  };
  for (FileStorage* storage : {static_cast<FileStorage*>(&fs), static_cast<FileStorage*>(&plain)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (storage == &fs ? "" : ", plain"));
      // Making the output again under the same name empties it, so nothing of the case before is
      // left.
      std::unique_ptr<PositionalOutput> out(fs.createPositionalOutput(path(u"out")));
      EXPECT_EQ(out->getFileName(), path(u"out"));
      EXPECT_TRUE(out->writeAt(ALong(0), bufferOf("0123456789").get(), 10));
      EXPECT_EQ(
          storage
              ->copyFilePart(path(c.source), ALong(c.from), ALong(c.size), out.get(), ALong(c.at))
              .value(),
          c.copied);
      // The output is closed before its length and bytes are read back through the storage.
      EXPECT_TRUE(out->close());
      std::string expected = "0123456789";
      const std::string& source =
          c.source == std::u16string(u"big") ? big : std::string("abcdefgh");
      if (c.copied > 0) {
        // The expected text grows only when the copy reaches past its end. For two bytes at 20 it
        // becomes 22 long, and the ten places from 10 to 19 are the hole, which must read as
        // zeros.
        expected.resize(std::max<size_t>(expected.size(), size_t(c.at + c.copied)), '\0');
        expected.replace(size_t(c.at), size_t(c.copied),
                         source.substr(size_t(c.from), size_t(c.copied)));
      }
      const int64_t length = fs.getFileLength(path(u"out")).value();
      EXPECT_EQ(length, int64_t(expected.size()));
      // A plain comparison is used because EXPECT_EQ would print both texts, some 5 MiB each, on a
      // failure.
      EXPECT_TRUE(read(fs, u"out", 0, int(length)) == expected) << "the output differs";
    }
  }
  // The output is made empty, and its name's cached reader is dropped first.
  EXPECT_EQ(read(fs, u"src", 0, 2), "ab");
  // Nothing is written: creating the output is enough to empty the file. The read before it had
  // cached a reader with the old content.
  delete fs.createPositionalOutput(path(u"src"));
  EXPECT_EQ(fs.getFileLength(path(u"src")).value(), 0);
  EXPECT_EQ(read(fs, u"src", 0, 2), std::string(2, '\0'));
}

TEST_F(StorageTest, PositionalOutputFailuresAreAnsweredAndLeaveItWorking) {
  // The two failing storages cover both routes: failing copies by its own method, and plain by
  // reading through failing into a buffer. The output itself comes from fs and works.
  FailingReadsEnv env;
  CppFS failing(&env);
  CppFS fs;
  PlainCopies plain(&failing);
  put(fs, u"src", "abcd");
  const String src = path(u"src");
  // A positional output that cannot be opened is answered with null, unlike createOutputStream,
  // which raises.
  EXPECT_EQ(fs.createPositionalOutput(path(u"nofolder\\o")), nullptr);
  std::unique_ptr<PositionalOutput> out(fs.createPositionalOutput(path(u"out")));
  auto copy = [&](FileStorage& storage, const String& name, int64_t from, int64_t size,
                  int64_t at = 0) {
    return storage.copyFilePart(name, ALong(from), ALong(size), out.get(), ALong(at)).value();
  };
  // The second round repeats the errors after successful writes, to show that neither order spoils
  // the output.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(copy(fs, path(u"missing"), 0, 1), -1);
    EXPECT_EQ(copy(fs, Strings::NULL_STRING, 0, 1), -1);
    EXPECT_EQ(copy(fs, src, -1, 4), -1);
    EXPECT_EQ(copy(fs, src, 0, -4), -1);
    EXPECT_EQ(copy(fs, src, 0, 4, -2), -1);
    EXPECT_EQ(copy(failing, src, 1, 3), -1);
    EXPECT_EQ(copy(plain, src, 1, 3), -1);  // what the read raised is answered
    EXPECT_FALSE(out->writeAt(ALong(-1), bufferOf("x").get(), 1));
    // Two bytes are asked of a buffer that holds one, so the write is refused instead of reading
    // past the buffer.
    EXPECT_FALSE(out->writeAt(ALong(0), bufferOf("x").get(), 2));
    // The output and the storage still work.
    EXPECT_EQ(copy(fs, src, 0, 4), 4);
    // The first round writes at 4 and the second at 5. Each round also copies abcd over the start,
    // which leaves "abcd!!".
    EXPECT_TRUE(out->writeAt(ALong(4 + round), bufferOf("!").get(), 1));
  }
  EXPECT_TRUE(out->close());
  EXPECT_EQ(read(fs, u"out", 0, 6), "abcd!!");
}

// Several threads read many files (more than the cache keeps) through one storage at once, while
// another drops cached readers; every read gets its file's bytes.
TEST_F(StorageTest, ManyThreadsReadThroughOneStorage) {
  // With more files than the cache may hold, it reaches its limit and is dropped while other
  // threads are in the middle of reading.
  constexpr int kFiles = CppFS::kMaxOpenReaders + 30;
  constexpr int kThreads = 8;
  CppFS fs;
  auto contentOf = [](int file) {
    std::string bytes(512, '\0');
    // Because 31 is odd, two files whose numbers differ by less than 256 differ at every offset,
    // so bytes read from the wrong file are noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(file * 31 + i);
    return bytes;
  };
  for (int i = 0; i < kFiles; ++i) put(fs, u"f" + Strings::fromInt(i), contentOf(i));
  std::unique_ptr<PositionalOutput> out(fs.createPositionalOutput(path(u"out")));
  std::atomic<int> wrong{0};
  std::atomic<bool> reading{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's number gives each thread its own sequence, and the same one in
      // each run.
      std::mt19937 random(static_cast<unsigned>(t));
      ABuffer target(64);
      // An exception that leaves a thread's function ends the whole program, so it is caught here
      // and recorded as a failure.
      try {
        for (int n = 0; n < 1500; ++n) {
          const int file = static_cast<int>(random() % kFiles);
          const String name = path(u"f" + Strings::fromInt(file));
          // Offsets stay below 448, so 64 bytes always fit in the 512 of the file and no padding
          // enters the comparison.
          const int offset = static_cast<int>(random() % 448);
          const std::string expected = contentOf(file).substr(size_t(offset), 64);
          // The turns go round three ways of reading: into a new buffer, into the caller's buffer,
          // and by a copy into the shared output.
          if (n % 3 == 0) {
            std::unique_ptr<ABuffer> part(fs.readFilePart(name, ALong(offset), 64));
            if (textOf(part.get()) != expected) ++wrong;
          } else if (n % 3 == 1) {
            fs.readFilePartInto(name, ALong(offset), 64, &target, 0);
            if (textOf(&target) != expected) ++wrong;
          } else {
            // Each thread copies into a range of the output of its own.
            const int64_t at = int64_t{t} * 64;
            if (fs.copyFilePart(name, ALong(offset), ALong(64), out.get(), ALong(at)).value() !=
                64) {
              ++wrong;
            }
            // The output is read by name while it is still open for writing, so a finished copy
            // has to be visible at once to a reader that may be cached.
            std::unique_ptr<ABuffer> copied(fs.readFilePart(path(u"out"), ALong(at), 64));
            if (textOf(copied.get()) != expected) ++wrong;
          }
          if (fs.getFileLength(name).value() != 512) ++wrong;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  std::thread dropping([&] {
    for (int n = 0; reading; ++n) {
      if (n % 2 == 0) fs.closeAll();
      // The limit has to hold at each moment and not only at the end, so it is checked while the
      // readers are busy.
      if (fs.getOpenReaderCount() > CppFS::kMaxOpenReaders) ++wrong;
      std::this_thread::yield();
    }
  });
  // The order matters: the readers end first, then the flag stops the dropping thread, and only
  // then is that thread joined. Joined before the flag is cleared, it would loop for ever. The
  // output is closed once no thread can still copy into it.
  for (std::thread& thread : threads) thread.join();
  reading = false;
  dropping.join();
  out->close();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(fs.getOpenReaderCount(), CppFS::kMaxOpenReaders);
}

// Counts the range reads that reach the storage.
class CountingFS : public CppFS {
 public:
  // The size is noted before the read, so a failing read would count too. The vector has no lock,
  // so this storage is for one thread.
  ABuffer* readFilePart(const String& fileName, ALong offset, int size) override {
    sizes.push_back(size);
    return CppFS::readFilePart(fileName, offset, size);
  }
  std::vector<int> sizes;
};

TEST_F(StorageTest, FileInStreamServesChunks) {
  CountingFS fs;
  put(fs, u"ten", "0123456789");
  put(fs, u"eight", "01234567");
  put(fs, u"empty", "");
  {
    FileInStream in(&fs, path(u"ten"), 4);
    ABuffer target(10);
    // A range read stops at the end of the chunk: ten bytes are asked for and four come back.
    // Callers have to loop until they get -1.
    EXPECT_EQ(in.readRange(&target, 0, 10), 4);
    EXPECT_EQ(in.readRange(&target, 4, 10), 4);
    EXPECT_EQ(in.read(), '8');
    // The single read above fetched the last chunk, 8 and 9, and took the 8. Only the 9 is left
    // for this call, and it goes to place 8 of the target.
    EXPECT_EQ(in.readRange(&target, 8, 10), 1);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.readRange(&target, 0, 10), -1);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(textOf(&target), "012345679" + std::string(1, '\0'));
    // Ten bytes make chunks of 4, 4 and 2. The last request is cut to what the file has left, and
    // the reads at the end cause no further request.
    EXPECT_EQ(fs.sizes, (std::vector<int>{4, 4, 2}));
  }
  fs.sizes.clear();
  {
    FileInStream in(&fs, path(u"eight"), 4);
    std::string all;
    for (int b; (b = in.read()) != -1;) all.push_back(static_cast<char>(b));
    EXPECT_EQ(all, "01234567");
    // The length is an exact multiple of the chunk, so the end has to be known from the length,
    // without a third, empty request.
    EXPECT_EQ(fs.sizes, (std::vector<int>{4, 4}));
  }
  {
    FileInStream in(&fs, path(u"empty"), 4);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.read(), -1);
  }
  EXPECT_EQ(
      failure([&] { FileInStream in(&fs, path(u"missing"), 4); }),
      "Cannot read from file '" + Strings::toUtf8(path(u"missing")) + "' (negative file length)");
}

}  // namespace
