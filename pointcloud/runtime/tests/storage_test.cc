#include <gtest/gtest.h>

#include "check_failure.h"

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvorn_system_io/streams.h"
#include "halvorn_system_runtime/strings.h"
#include "halvorn_system_storage/cpp_fs.h"
#include "halvorn_system_storage/file_in_stream.h"
#include "platform/env.h"

using namespace halvorn_system_storage;
using halvorn_system_storage::FileInStream;
using halvorn_system_runtime::Strings;

namespace {


std::unique_ptr<ABuffer> bufferOf(const std::string& bytes) {
  auto b = std::make_unique<ABuffer>(static_cast<int>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) b->set(static_cast<int>(i), bytes[i]);
  return b;
}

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
    folder_ += u"pc_storage_" + Strings::fromInt(static_cast<int>(std::random_device()() & 0x7FFFFFFF));
    ASSERT_TRUE(env->CreateFolder(folder_));
  }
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
    fs.writeFile(path(name), bufferOf(bytes).get());
  }

  std::string read(CppFS& fs, const String& name, int64_t offset, int size) {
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
  EXPECT_EQ(fs.getOpenReaderCount(), 1);
  fs.closeAll();
  EXPECT_EQ(fs.getOpenReaderCount(), 0);
}

TEST_F(StorageTest, RewrittenFileIsReadAfresh) {
  CppFS fs;
  put(fs, u"a", "old!");
  EXPECT_EQ(read(fs, u"a", 0, 4), "old!");
  put(fs, u"a", "new?");
  EXPECT_EQ(read(fs, u"a", 0, 4), "new?");

  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"a"), false));
  out->write('z');
  out->close();
  EXPECT_EQ(read(fs, u"a", 0, 2), std::string("z\0", 2));
  EXPECT_EQ(fs.getFileLength(path(u"a")).value(), 1);
}

TEST_F(StorageTest, AppendKeepsBytesAndTruncateEmpties) {
  CppFS fs;
  put(fs, u"a", "abc");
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
  read(fs, u"a", 0, 1);
  read(fs, u"b", 0, 1);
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
  EXPECT_EQ(fs.getFileLength(path(u"old")).value(), 5);
  EXPECT_EQ(read(fs, u"old", 0, 5), "fresh");
  EXPECT_FALSE(fs.replaceFile(path(u"missing"), path(u"old")));
  EXPECT_EQ(read(fs, u"old", 0, 5), "fresh");
}

// The plain storage's fallback: delete, then rename.
TEST_F(StorageTest, ReplaceFallbackDeletesThenRenames) {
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
  plain.inner = &fs;
  for (FileStorage* storage : {static_cast<FileStorage*>(&fs), static_cast<FileStorage*>(&plain)}) {
    ABuffer target(8);
    target.set(7, 'z');
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(2), 4, &target, 1), 4);
    EXPECT_EQ(textOf(&target), std::string("\0002345\0\0z", 8));
    // Short at the end of the file; the rest of the target stays as it was.
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(8), 5, &target, 2), 2);
    EXPECT_EQ(textOf(&target), std::string("\0" "2895" "\0\0z", 8));
    EXPECT_EQ(storage->readFilePartInto(path(u"a"), ALong(10), 3, &target, 0), 0);
    EXPECT_EQ(failure([&] { storage->readFilePartInto(path(u"a"), ALong(-1), 1, &target, 0); }),
              "Cannot read file '" + Strings::toUtf8(path(u"a")) + "' part offset -1 size 1");
    EXPECT_NE(failure([&] { storage->readFilePartInto(path(u"a"), ALong(0), 4, &target, 5); }),
              "<no error>");
  }
}

TEST_F(StorageTest, LengthsAndExistence) {
  CppFS fs;
  put(fs, u"empty", "");
  EXPECT_EQ(fs.getFileLength(path(u"missing")).value(), -1);
  EXPECT_EQ(fs.getFileLength(path(u"empty")).value(), 0);
  EXPECT_FALSE(fs.fileExists(path(u"missing")));
  EXPECT_TRUE(fs.fileExists(path(u"empty")));
  // A folder does not open as a file.
  EXPECT_EQ(fs.getFileLength(folder_).value(), -1);
  EXPECT_FALSE(fs.fileExists(folder_));
  EXPECT_EQ(failure([&] { fs.readFilePart(folder_, ALong(0), 1); }),
            "Failed to open file '" + Strings::toUtf8(folder_) + "'");
  EXPECT_EQ(fs.getOpenReaderCount(), 0);
}

TEST_F(StorageTest, RangeReads) {
  CppFS fs;
  put(fs, u"f", "0123456789");
  EXPECT_EQ(read(fs, u"f", 0, 0), "");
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
  std::unique_ptr<ABuffer> taken(answers->get(0)->takeContent());
  EXPECT_TRUE(answers->get(0)->isTaken());
  EXPECT_EQ(answers->get(0)->getContent(), nullptr);
  for (FileContent* c : answers->elements()) delete c;

  AList<FileRange*> empty;
  std::unique_ptr<AList<FileContent*>> none(fs.readFileParts(&empty));
  EXPECT_EQ(none->size(), 0);

  // A failing read in the middle hands out nothing (and leaks nothing).
  FileRange bad(path(u"missing"), ALong(0), 1);
  ranges.add(&bad);
  ranges.add(&r1);
  EXPECT_NE(failure([&] { delete fs.readFileParts(&ranges); }), "<no error>");
}

TEST(FileRangeTest, Equality) {
  FileRange a(u"C:\\x\\f", ALong(4), 2);
  FileRange same(u"C:\\x\\f", ALong(4), 2);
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
  EXPECT_EQ(failure([&] { out->writeRange(bytes.get(), 1, 2); }),
            "Non zero buffer offset when streaming to file '" + Strings::toUtf8(path(u"o")) + "'");
  out->close();
  EXPECT_EQ(fs.getFileLength(path(u"o")).value(), 0);
  EXPECT_EQ(failure([&] { delete fs.createOutputStream(path(u"nofolder\\o"), false); }),
            "Error when creating output stream to file '" +
                Strings::toUtf8(path(u"nofolder\\o")) + "'");
}

// Files whose writes fail as on a full disk.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  FullDiskEnv() : EnvWrapper(platform::Env::Default()) {}
  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    platform::Status s = target()->OpenFile(path, access, disposition, result);
    if (s && access != platform::FileAccess::kRead) *result = std::make_unique<FullFile>(std::move(*result));
    return s;
  }

 private:
  struct FullFile : platform::FileWrapper {
    using FileWrapper::FileWrapper;
    platform::Status Write(const void*, size_t) override {
      return platform::Status(platform::ErrorCause::kDiskFull, 28);
    }
  };
};

TEST_F(StorageTest, FullDiskRaisesWriteErrors) {
  FullDiskEnv env;
  CppFS fs(&env);
  const std::string name = Strings::toUtf8(path(u"o"));
  auto big = std::make_unique<ABuffer>(1 << 20);
  std::unique_ptr<OutStream> out(fs.createOutputStream(path(u"o"), false));
  EXPECT_EQ(failure([&] { out->writeRange(big.get(), 0, big->size()); }),
            "Error when writing output stream buffer to file '" + name + "'");
  EXPECT_EQ(failure([&] { out->write(1); }),
            "Error when writing output stream byte to file '" + name + "'");

  std::unique_ptr<OutStream> small(fs.createOutputStream(path(u"p"), false));
  small->write(1);  // waits in the stream's buffer
  EXPECT_EQ(failure([&] { small->close(); }),
            "Error when closing output stream to file '" + Strings::toUtf8(path(u"p")) + "'");
  EXPECT_NE(failure([&] { put(fs, u"q", "abc"); }), "<no error>");
}

// Counts the range reads that reach the storage.
class CountingFS : public CppFS {
 public:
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
    EXPECT_EQ(in.readRange(&target, 0, 10), 4);
    EXPECT_EQ(in.readRange(&target, 4, 10), 4);
    EXPECT_EQ(in.read(), '8');
    EXPECT_EQ(in.readRange(&target, 8, 10), 1);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.readRange(&target, 0, 10), -1);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(textOf(&target), "012345679" + std::string(1, '\0'));
    EXPECT_EQ(fs.sizes, (std::vector<int>{4, 4, 2}));
  }
  fs.sizes.clear();
  {
    FileInStream in(&fs, path(u"eight"), 4);
    std::string all;
    for (int b; (b = in.read()) != -1;) all.push_back(static_cast<char>(b));
    EXPECT_EQ(all, "01234567");
    EXPECT_EQ(fs.sizes, (std::vector<int>{4, 4}));
  }
  {
    FileInStream in(&fs, path(u"empty"), 4);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.read(), -1);
  }
  EXPECT_EQ(failure([&] { FileInStream in(&fs, path(u"missing"), 4); }),
            "Cannot read from file '" + Strings::toUtf8(path(u"missing")) +
                "' (negative file length)");
}

}  // namespace
