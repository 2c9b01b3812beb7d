/*
 * Checks how part files are joined into a container, how it reads back, and what a failure leaves
 * in the folder. The fixtures work in a temporary folder: put makes the part files,
 * ContainerFileWriter joins them into out.tzv by way of out.tzv.temp, and ContainerFile reads the
 * result. The assembly tests run the same parts once streamed and again on a worker pool, and
 * expect the same error, log, progress, files and bytes. Storages and a disk that fail on request
 * drive the error cases; other tests damage a well-formed container or check single parts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/env.h>
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/container_file_writer.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;
using halvorn_system_storage::CppFS;
using halvorn_system_storage::PositionalOutput;
using tzv_test::Bytes;
using tzv_test::consoleLog;

namespace {

class ContainerTest : public tzv_test::TempFolderTest {
 protected:
  // Writes the part files and assembles them into "out.tzv".
  void assemble(const std::vector<std::pair<String, std::string>>& parts, bool deleteParts) {
    AList<String> files;
    AList<String> names;
    for (const auto& [name, bytes] : parts) {
      // The file is named by its position, not by the part's name, so empty, repeated or
      // case-differing part names still get files of their own.
      const String file = u"part" + Strings::fromInt(files.size());
      put(file, bytes);
      files.add(path(file));
      names.add(name);
    }
    ContainerFileWriter::write(&fs_, &files, &names, deleteParts, path(u"out.tzv"), u"TZV3",
                               nullptr);
  }

  // Null when the reader rejects the file, so tests assert on the pointer before using it.
  std::unique_ptr<ContainerFile> readBack(const String& name = u"out.tzv") {
    return std::unique_ptr<ContainerFile>(ContainerFile::read(&fs_, path(name), u"TZV3"));
  }

  CppFS fs_;
};

TEST_F(ContainerTest, OnePartLayoutByteForByte) {
  const std::string content(68, 'x');
  assemble({{u"file", content}}, true);
  // H = 16 x 2 + 4 + 2 x 4 = 44; length 44 + 68 + 4 = 116.
  Bytes expected;
  // Twelve fixed bytes: the tag, version 2 with three reserved bytes after it, and the part count.
  expected.tag().u8(2).u8(0).u8(0).u8(0).i32(1);
  // The entry takes 8 + 8 + 4 + 4 x 2 = 28 bytes and the tag that ends the header 4, so the
  // content starts at 12 + 28 + 4 = 44.
  expected.i64(44).i64(68).str(u"file").tag();
  expected.raw(content).tag();
  EXPECT_EQ(get(u"out.tzv"), expected.data);
  EXPECT_EQ(expected.size(), 116u);
  // Only the container is left: the part file was copied and deleted, no ".temp" remains.
  EXPECT_EQ(names(), std::vector<String>{u"out.tzv"});
}

TEST_F(ContainerTest, OffsetsMatchWhereEachPartStarts) {
  const std::vector<std::pair<String, std::string>> parts = {
      {u"0.geometry.definition", std::string(96, 'g')},
      {u"", "abc"},  // an empty name takes 4 bytes in the table
      {u"empty", ""},
      {u"a\u00e9\u4e2d", std::string(1000, '\x7f')},
  };
  assemble(parts, false);
  const std::string file = get(u"out.tzv");
  std::unique_ptr<ContainerFile> container = readBack();
  ASSERT_NE(container, nullptr);
  ASSERT_EQ(container->getPartCount(), 4);
  // 16 bytes for each of the four entries and 16 for the fixed fields and closing tag, then each
  // name as a 4-byte count and 2 bytes a character: 80 + 46 + 4 + 14 + 10 = 154.
  int64_t expectedOffset = 16 * 5 + (4 + 2 * 21) + 4 + (4 + 10) + (4 + 2 * 3);
  for (int i = 0; i < 4; ++i) {
    ContainerFilePart* part = container->getParts()->get(i);
    const std::string& bytes = parts[static_cast<size_t>(i)].second;
    EXPECT_EQ(part->getName(), parts[static_cast<size_t>(i)].first);
    EXPECT_EQ(part->getOffset().value(), expectedOffset);
    // A zero-size part reads back with the table's size 0.
    EXPECT_EQ(part->getSize().value(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(part->getSizeText(), Strings::fromInt(static_cast<int>(bytes.size())));
    EXPECT_EQ(file.substr(static_cast<size_t>(expectedOffset), bytes.size()), bytes);
    EXPECT_EQ(file.substr(static_cast<size_t>(expectedOffset) + bytes.size(), 4), "TZV3");
    std::unique_ptr<ABuffer> content(part->readContent());
    EXPECT_EQ(tzv_test::textOf(content.get()), bytes);
    // A tag of 4 bytes follows each part, the empty one too: the second part starts at 154 + 96 +
    // 4 = 254.
    expectedOffset += static_cast<int64_t>(bytes.size()) + 4;
  }
  EXPECT_EQ(static_cast<int64_t>(file.size()), expectedOffset);
  EXPECT_EQ(container->getFileLength().value(), expectedOffset);
  EXPECT_EQ(container->getFormat(), u"TZV3");
  // Without deleteParts the part files stay.
  EXPECT_TRUE(exists(u"part2"));
}

TEST_F(ContainerTest, WriteRefusesBadInputBeforeTouchingAnyFile) {
  put(u"p", "1234");
  AList<String> none;
  AList<String> one;
  one.add(path(u"p"));
  AList<String> oneName;
  oneName.add(u"file");
  // The first file exists and the second does not, so all lengths have to be taken before any
  // copying; otherwise p would be copied and deleted before the gap is found.
  AList<String> missing;
  missing.add(path(u"p"));
  missing.add(path(u"gone"));
  AList<String> twoNames;
  twoNames.add(u"a");
  twoNames.add(u"b");
  // 3000 names of 20 units: 16 x 3001 + 3000 x 44 bytes of header, more than a reader reads.
  AList<String> manyFiles;
  AList<String> manyNames;
  // One real file listed 3000 times is enough, since the header's size depends on the names and
  // their number, not on the contents.
  for (int i = 0; i < 3000; ++i) {
    manyFiles.add(path(u"p"));
    manyNames.add(String(20, u'n'));
  }
  const std::string out = Strings::toUtf8(path(u"out.tzv"));
  struct Case {
    const AList<String>* files;
    const AList<String>* names;
    String format;
    std::string message;
  } cases[] = {
      {&none, &none, u"TZV3", "Cannot write container file '" + out + "' with 0 parts"},
      {&one, &oneName, u"TZV", "The container format 'TZV' should have 4 characters"},
      {&one, &oneName, u"TZV3x", "The container format 'TZV3x' should have 4 characters"},
      {&missing, &twoNames, u"TZV3",
       "Invalid length -1 for file '" + Strings::toUtf8(path(u"gone")) + "'"},
      {&one, &twoNames, u"TZV3",
       "Cannot write container file '" + out + "' with 1 part files and 2 part names"},
      {&manyFiles, &manyNames, u"TZV3",
       "The header of container file '" + out + "' would take 180016 bytes, more than 61440"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] {
                ContainerFileWriter::write(&fs_, c.files, c.names, true, path(u"out.tzv"), c.format,
                                           nullptr);
              }),
              c.message);
    // deleteParts is on in each case, so p being the only file left shows that the refusal came
    // before a part was deleted or a temp file stayed behind.
    EXPECT_EQ(names(), std::vector<String>{u"p"}) << c.message;
  }
}

// A taken target name is no error: the finished temp file replaces it, and neither the temp nor
// the part is left beside it.
TEST_F(ContainerTest, ExistingTargetIsReplaced) {
  put(u"out.tzv", "an older file");
  assemble({{u"file", "new"}}, true);
  std::unique_ptr<ContainerFile> container = readBack();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(
      tzv_test::textOf(std::unique_ptr<ABuffer>(container->findPart(u"file")->readContent()).get()),
      "new");
  EXPECT_EQ(names(), std::vector<String>{u"out.tzv"});
}

// A storage whose replace fails, or whose reads of some files fail.
class FaultyFS : public CppFS {
 public:
  using CppFS::CppFS;
  // Reports failure without trying the real replace, so the target and the temp both stay as they
  // were.
  bool replaceFails = false;
  // Holds full paths, as path() gives them; a bare file name would match nothing.
  std::set<String> unreadable;
  bool replaceFile(const String& from, const String& to) override {
    return replaceFails ? false : CppFS::replaceFile(from, to);
  }
  int readFilePartInto(const String& name, ALong offset, int size, ABuffer* target,
                       int targetOffset) override {
    // The two ways of reading fail differently: this one raises, while the range copy below
    // returns -1. The writer is still expected to end with the same error for both.
    if (unreadable.count(name) > 0) halvorn_system_runtime::Assert::fail(u"disk read failed");
    return CppFS::readFilePartInto(name, offset, size, target, targetOffset);
  }
  ALong copyFilePart(const String& name, ALong offset, ALong size, PositionalOutput* target,
                     ALong targetOffset) override {
    if (unreadable.count(name) > 0) return ALong::minusOne();
    return CppFS::copyFilePart(name, offset, size, target, targetOffset);
  }
};

TEST_F(ContainerTest, FailedRenameIsAnErrorAndKeepsTheFinishedTemp) {
  put(u"out.tzv", "older");
  put(u"part", "abc");
  FaultyFS faulty;
  faulty.replaceFails = true;
  AList<String> files;
  files.add(path(u"part"));
  AList<String> partNames;
  partNames.add(u"file");
  const std::string message = failure([&] {
    ContainerFileWriter::write(&faulty, &files, &partNames, true, path(u"out.tzv"), u"TZV3",
                               nullptr);
  });
  EXPECT_EQ(message, "Failed to rename temp container file '" +
                         Strings::toUtf8(path(u"out.tzv.temp")) + "' to '" +
                         Strings::toUtf8(path(u"out.tzv")) + "'");
  EXPECT_EQ(get(u"out.tzv"), "older");
  // With deleteParts on, the temp may hold the only copy of the parts by now, so it has to stay
  // and be a complete container.
  std::unique_ptr<ContainerFile> container = readBack(u"out.tzv.temp");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->getPartCount(), 1);
}

// Unlike a finished temp whose rename failed, a half-written one is of no use and must not be left
// in the folder.
TEST_F(ContainerTest, FailureWhileAppendingRemovesThePartialTemp) {
  put(u"out.tzv", "older");
  put(u"a", "first");
  put(u"b", "second");
  FaultyFS faulty;
  faulty.unreadable = {path(u"b")};
  AList<String> files;
  files.add(path(u"a"));
  files.add(path(u"b"));
  AList<String> partNames;
  partNames.add(u"a");
  partNames.add(u"b");
  EXPECT_EQ(failure([&] {
              ContainerFileWriter::write(&faulty, &files, &partNames, true, path(u"out.tzv"),
                                         u"TZV3", nullptr);
            }),
            "disk read failed");
  // The copied part is gone (deleteParts), the one that failed stays, the target is untouched.
  EXPECT_EQ(names(), (std::vector<String>{u"b", u"out.tzv"}));
  EXPECT_EQ(get(u"out.tzv"), "older");
}

// What an assembly gave: its error ("" for none), its log, the progress it reported, the files
// left in the folder and the container's bytes.
struct Outcome {
  std::string error;
  std::string log;
  std::vector<std::string> progress;
  std::vector<String> files;
  std::string container;
};

// Records the progress calls, with the thread that made them.
struct ProgressRecorder : ProgressListener {
  std::vector<std::string> calls;
  // Taken when the recorder is made, so it has to be made on the thread that then calls the
  // writer.
  std::thread::id caller = std::this_thread::get_id();
  // Stays true once a call has come from another thread.
  bool otherThread = false;
  int beginTask(const String& message, double, double maximum) override {
    note("begin " + Strings::toUtf8(message) + " " + std::to_string(int64_t(maximum)));
    // The number of calls so far, this one included, serves as the id. It differs for each task,
    // and the recorded progress and end lines show which begin they belong to.
    return static_cast<int>(calls.size());
  }
  int startTask(const String&) override { return 0; }
  void endTask(int id, const String&) override { note("end " + std::to_string(id)); }
  void setProgress(int id, double value, const String&) override {
    note("progress " + std::to_string(id) + " " + std::to_string(int64_t(value)));
  }
  bool isCancelled(int) override { return false; }
  void note(std::string call) {
    otherThread = otherThread || std::this_thread::get_id() != caller;
    calls.push_back(std::move(call));
  }
};

// A storage that streams its outputs (no positional ones), or that fails as a test asks: some
// files unreadable, some shorter than their length says, some gone once their length is taken.
class AssemblyFS : public FaultyFS {
 public:
  using FaultyFS::FaultyFS;
  bool streams = false;
  std::set<String> shorter, vanishing;
  PositionalOutput* createPositionalOutput(const String& name) override {
    // Without a positional output the writer has to stream, which gives the reference the pooled
    // runs are compared with.
    return streams ? nullptr : FaultyFS::createPositionalOutput(name);
  }
  ALong getFileLength(const String& name) override {
    const ALong length = FaultyFS::getFileLength(name);
    // The length has been taken already, so the writer gets a valid one and finds the file gone
    // when it copies. The erase makes this happen once for a name.
    if (vanishing.erase(name) > 0) deleteFile(name);
    // Claims 3 bytes too many: a part of 20 bytes is announced as 23, and its copy comes up short.
    return shorter.count(name) > 0 ? length.addInt(3) : length;
  }
};

// A disk full after `room` bytes of the files opened for writing whose names end in ".temp".
class FullTempDisk : public platform::EnvWrapper {
 public:
  explicit FullTempDisk(uint64_t room) : EnvWrapper(platform::Env::Default()), room_(room) {}
  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    platform::Status status = target()->OpenFile(path, access, disposition, result);
    // Only a successful open has a file to wrap. Part files and files opened for reading keep the
    // real disk, so the limit strikes the container's temp alone.
    if (status && access != platform::FileAccess::kRead && path.ends_with(u".temp")) {
      *result = std::make_unique<Full>(std::move(*result), room_);
    }
    return status;
  }

 private:
  struct Full : platform::FileWrapper {
    Full(std::unique_ptr<platform::File> file, uint64_t room)
        : FileWrapper(std::move(file)), room(room) {}
    static platform::Status full() { return platform::Status(platform::ErrorCause::kDiskFull, 28); }
    platform::Status Write(const void* data, size_t count) override {
      // A write that would cross the limit is refused whole: with room 10 and position 8, 2 bytes
      // still fit and 3 write nothing.
      if (position + count > room) return full();
      position += count;
      return FileWrapper::Write(data, count);
    }
    platform::Status WriteAt(uint64_t offset, const void* data, size_t count) override {
      // Judged by where the range ends, not by how much was written before, so positional writes
      // meet the limit at the same byte in whatever order they arrive.
      return offset + count > room ? full() : FileWrapper::WriteAt(offset, data, count);
    }
    platform::Status CopyRangeFrom(platform::File* source, uint64_t from, uint64_t offset,
                                   uint64_t count, platform::RangeCopy* result) override {
      if (offset + count <= room)
        return FileWrapper::CopyRangeFrom(source, from, offset, count, result);
      *result = platform::RangeCopy();
      // The caller's result was reset just before, so no values from an earlier call stand beside
      // the error.
      return full();
    }
    uint64_t room;
    // Advanced by Write alone; the positional calls bring their own offsets.
    uint64_t position = 0;
  };
  uint64_t room_;
};

class AssemblyTest : public ContainerTest {
 protected:
  // Parts of these sizes, with their bytes drawn from the part's index.
  void putParts(const std::vector<int64_t>& sizes) {
    // Lists and files are made anew on each call: an assembly deletes the parts and assembleWith
    // empties the folder, so every run needs its parts put again.
    files_ = std::make_unique<AList<String>>();
    names_ = std::make_unique<AList<String>>();
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string bytes(static_cast<size_t>(sizes[i]), '\0');
      // i * 17 + j * 5 alone repeats every 256 bytes, which would hide a piece copied to the wrong
      // place. The last term shifts the pattern by one each MiB: part 0 holds 0 at byte 0 and 1 at
      // byte 1048576.
      for (size_t j = 0; j < bytes.size(); ++j)
        bytes[j] = static_cast<char>(i * 17 + j * 5 + (j >> 20));
      const String file = u"part" + Strings::fromInt(static_cast<int>(i));
      put(file, bytes);
      files_->add(path(file));
      names_->add(u"p" + Strings::fromInt(static_cast<int>(i)));
    }
  }
  // Assembles the parts into "out.tzv" (an older file of that name there first) and clears the
  // folder for the next run.
  Outcome assembleWith(AssemblyFS* storage, WorkerPool* pool) {
    put(u"out.tzv", "older");
    Outcome outcome;
    ProgressRecorder progress;
    outcome.log = consoleLog([&] {
      // Caught inside the captured call, so the log up to the failure is kept and can be compared
      // as well.
      try {
        ContainerFileWriter::write(storage, files_.get(), names_.get(), true, path(u"out.tzv"),
                                   u"TZV3", &progress, pool);
      } catch (const std::runtime_error& e) {
        outcome.error = e.what();
      }
    });
    // This holds for pooled runs too: workers may copy, but the listener is called on the thread
    // that started the assembly.
    EXPECT_FALSE(progress.otherThread);
    // Without the times.
    outcome.log = std::regex_replace(outcome.log, std::regex("(^|\n)t:[0-9]+ "), "$1");
    outcome.progress = progress.calls;
    // Listed before the clean-up below, so a temp or parts left by a failure are part of the
    // outcome.
    outcome.files = names();
    outcome.container = get(u"out.tzv");
    storage->closeAll();
    // Goes by what is really there, since a failed run may leave parts that a successful one
    // deletes.
    for (const String& name : names()) platform::Env::Default()->DeleteFile(path(name));
    return outcome;
  }

  std::unique_ptr<AList<String>> files_;
  std::unique_ptr<AList<String>> names_;
};

// Outcomes the same, the containers compared without printing them.
void expectSame(const Outcome& got, const Outcome& streamed) {
  EXPECT_EQ(got.error, streamed.error);
  EXPECT_EQ(got.log, streamed.log);
  EXPECT_EQ(got.progress, streamed.progress);
  EXPECT_EQ(got.files, streamed.files);
  // EXPECT_EQ would print both containers, which run to megabytes, on a mismatch.
  EXPECT_TRUE(got.container == streamed.container) << "the containers differ";
}

TEST_F(AssemblyTest, PartsCopiedOnThePoolGiveTheStreamedFile) {
  // The sizes are built from the writer's own constants, so they stay on the edges of a piece and
  // of the buffer if those change.
  const int64_t piece = ContainerFileWriter::kCopyPieceSize;
  // Empty parts, a part of exactly one piece, parts across pieces and across the stream's buffer.
  const std::vector<int64_t> sizes = {
      5, 0, piece, 2 * piece + 7, ContainerFileWriter::kBufferSize - 3, 1, 0, 300000};
  putParts(sizes);
  AssemblyFS streaming;
  streaming.streams = true;
  const Outcome streamed = assembleWith(&streaming, nullptr);
  // Checked first, because two runs failing alike would also compare as equal.
  ASSERT_EQ(streamed.error, "");
  // One thread takes the pool's path without overlap and eight let copies finish out of order;
  // neither may show in the outcome.
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    putParts(sizes);
    WorkerPool pool(threads);
    AssemblyFS fs;
    expectSame(assembleWith(&fs, &pool), streamed);
  }
}

// A storage whose reads may not run beside each other gets one copy at a time, and the file the
// stream gives.
TEST_F(AssemblyTest, AStorageWithoutConcurrentReadsCopiesOnePieceAtATime) {
  class OneReadAtATime : public AssemblyFS {
   public:
    bool allowsConcurrentReads() const override { return false; }
    ALong copyFilePart(const String& name, ALong offset, ALong size, PositionalOutput* target,
                       ALong targetOffset) override {
      // Counts the copies under way, this one included.
      const int now = ++inFlight;
      // Raises most to now unless another thread has stored as much already. A failed exchange
      // loads the stored value into seen, so the loop ends once seen has reached now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Long enough for a second lane to start meanwhile, if there were one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const ALong copied = AssemblyFS::copyFilePart(name, offset, size, target, targetOffset);
      --inFlight;
      return copied;
    }
    std::atomic<int> inFlight{0}, most{0};
  };
  const int64_t piece = ContainerFileWriter::kCopyPieceSize;
  const std::vector<int64_t> sizes = {7, piece + 1, 2 * piece, 300000, 5};
  putParts(sizes);
  AssemblyFS streaming;
  streaming.streams = true;
  const Outcome streamed = assembleWith(&streaming, nullptr);
  ASSERT_EQ(streamed.error, "");
  putParts(sizes);
  WorkerPool pool(8);
  OneReadAtATime storage;
  expectSame(assembleWith(&storage, &pool), streamed);
  // Exactly 1: a 0 would mean that the range copy was not used at all, and a 2 that two copies
  // overlapped.
  EXPECT_EQ(storage.most.load(), 1);
}

TEST_F(AssemblyTest, AFailedCopyRaisesWhatTheStreamRaises) {
  // The large parts give the disk limits something to fall into. Leaving out header and tags, the
  // second part covers bytes 10 to 5000010 and the last 5000060 to 11000060, so room for 4000000
  // or 10000000 bytes runs out inside them.
  const std::vector<int64_t> sizes = {10, 5000000, 20, 30, 6000000};
  auto part = [&](int i) { return path(u"part" + Strings::fromInt(i)); };
  const struct Case {
    const char* name;
    // Null where the disk's limit alone causes the failure.
    std::function<void(AssemblyFS&)> fail;
    uint64_t room;  // of the disk for the container
  } cases[] = {
      {"an unreadable part", [&](AssemblyFS& fs) { fs.unreadable = {part(1)}; }, UINT64_MAX},
      {"two unreadable parts",
       [&](AssemblyFS& fs) {
         // With eight threads the later part may fail first in time, yet the outcome has to be
         // that of the earlier part, where the stream stops.
         fs.unreadable = {part(3), part(4)};
       },
       UINT64_MAX},
      {"a short part and an unreadable one after it",
       [&](AssemblyFS& fs) {
         // The short part comes first here, so its error is the one to raise, not that of the
         // unreadable part behind it.
         fs.shorter = {part(2)};
         fs.unreadable = {part(4)};
       },
       UINT64_MAX},
      {"a short part after an unreadable one",
       [&](AssemblyFS& fs) {
         // The reverse order: the stream stops at part 1 and does not reach the short part, so a
         // pooled run may not report that one.
         fs.shorter = {part(4)};
         fs.unreadable = {part(1)};
       },
       UINT64_MAX},
      {"a part gone", [&](AssemblyFS& fs) { fs.vanishing = {part(3)}; }, UINT64_MAX},
      {"a disk that fills in the second part", nullptr, 4000000},
      {"a disk that fills in the last part", nullptr, 10000000},
      {"a disk full at once", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by the three runs of a case; the written position belongs to each opened file, so
    // every run's temp starts with the full room.
    FullTempDisk disk(c.room);
    std::vector<Outcome> outcomes;
    for (const int threads : {0, 1, 8}) {  // 0: streamed
      putParts(sizes);
      // A pool needs a thread even when the run streams; fs.streams, not the pool, decides which
      // path is taken.
      WorkerPool pool(std::max(threads, 1));
      AssemblyFS fs(&disk);
      fs.streams = threads == 0;
      if (c.fail) c.fail(fs);
      outcomes.push_back(assembleWith(&fs, &pool));
    }
    // The case must really fail, or three successful runs would pass as equal.
    EXPECT_NE(outcomes[0].error, "");
    expectSame(outcomes[1], outcomes[0]);
    expectSame(outcomes[2], outcomes[0]);
  }
}

TEST_F(ContainerTest, AppendPartRefusesAMissingOrShortFile) {
  put(u"short", "abc");
  halvorn_system_io::ABufferOutStream out(16);
  // Smaller than the file's 3 bytes, so the copy takes more than one read and the shortage shows
  // after some bytes have gone out.
  ABuffer copy(2);
  EXPECT_EQ(failure([&] {
              ContainerFileWriter::appendPart(&fs_, path(u"short"), ALong(4), &out, &copy, nullptr,
                                              u"m");
            }),
            "Error while reading file '" + Strings::toUtf8(path(u"short")) + "'");
  // The bytes that exist were passed on before the fourth proved missing. A failed append
  // therefore leaves partial output behind, which a whole assembly removes with its temp.
  EXPECT_EQ(out.getSize(), 3);
  EXPECT_EQ(
      failure([&] {
        ContainerFileWriter::appendPart(&fs_, path(u"gone"), ALong(4), &out, &copy, nullptr, u"m");
      }),
      "Cannot read from file '" + Strings::toUtf8(path(u"gone")) + "' (negative file length)");
}

TEST_F(ContainerTest, ProgressIsReportedPerPart) {
  struct Recorder : ProgressListener {
    std::vector<std::string> calls;
    int beginTask(const String& message, double minimum, double maximum) override {
      calls.push_back("begin " + Strings::toUtf8(message) + " " + std::to_string(int(minimum)) +
                      " " + std::to_string(int(maximum)));
      // The call count is the id here too: the second part's begin is the fourth call, so its end
      // is expected with id 4.
      return static_cast<int>(calls.size());
    }
    int startTask(const String&) override { return 0; }
    void endTask(int id, const String& message) override {
      calls.push_back("end " + std::to_string(id) + " " + Strings::toUtf8(message));
    }
    void setProgress(int id, double value, const String& message) override {
      calls.push_back("progress " + std::to_string(id) + " " + std::to_string(int(value)) + " " +
                      Strings::toUtf8(message));
    }
    bool isCancelled(int) override { return false; }
  } recorder;
  put(u"a", std::string(10, 'a'));
  put(u"b", "");
  AList<String> files;
  files.add(path(u"a"));
  files.add(path(u"b"));
  AList<String> partNames;
  partNames.add(u"a");
  partNames.add(u"b");
  ContainerFileWriter::write(&fs_, &files, &partNames, true, path(u"out.tzv"), u"TZV3", &recorder);
  // The empty part still begins and ends its task, with a maximum of 0 and no progress call in
  // between.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "begin Appending part 1 0 10", "progress 1 10 Appending part 1",
                                "end 1 __null__", "begin Appending part 2 0 0", "end 4 __null__"}));
}

TEST_F(ContainerTest, WriterAndReaderLogLines) {
  put(u"p", "12");
  AList<String> files;
  files.add(path(u"p"));
  AList<String> partNames;
  partNames.add(u"file");
  const std::string out = Strings::toUtf8(path(u"out.tzv"));
  const std::string written = consoleLog([&] {
    ContainerFileWriter::write(&fs_, &files, &partNames, true, path(u"out.tzv"), u"TZV3", nullptr);
  });
  // A single part named "file" gives the 44-byte header again. Its 2 bytes end at 46, the largest
  // part extent, and the closing tag brings the file to 50.
  for (const std::string& line :
       {"ContainerFileWriter : Writing container file '" + out + "' (1 parts)",
        "ContainerFileWriter : Appending part '" + Strings::toUtf8(path(u"p")) + "' size 2 at 44",
        std::string("ContainerFileWriter : Appended all 1 parts, filesize is 50"),
        "ContainerFileWriter : Written container file '" + out + "'"}) {
    // Searched with its line break, so the text has to end the line, while a time in front of it
    // does no harm.
    EXPECT_NE(written.find(line + "\n"), std::string::npos) << line << "\n" << written;
  }
  const std::string read = consoleLog([&] { readBack(); });
  for (const std::string& line :
       {"ContainerFile : Reading container file '" + out + "'",
        std::string("ContainerFile : Found 1 parts"),
        std::string("ContainerFile : File size is 50, max part extent is 46")}) {
    EXPECT_NE(read.find(line + "\n"), std::string::npos) << line << "\n" << read;
  }
}

// A well-formed container of two parts, to be damaged by the cases below.
Bytes twoParts() {
  Bytes b;
  b.tag().u8(2).u8(0).u8(0).u8(0).i32(2);
  // H = 16 x 3 + (4 + 2) + (4 + 4) = 62.
  b.i64(62).i64(3).str(u"a").i64(69).i64(2).str(u"bb").tag();
  // The first part's 3 bytes and its tag put the second at 62 + 3 + 4 = 69, the offset in its
  // entry; the file ends at 69 + 2 + 4 = 75.
  b.raw("xyz").tag().raw("pq").tag();
  return b;
}

TEST_F(ContainerTest, CorruptContainersGiveNone) {
  // Positions in the bytes of twoParts: version at 4, part count at 8, then the first entry with
  // its offset at 12, its size at 20 and the length of its name at 28.
  auto withInt64At = [](size_t at, int64_t value) {
    std::string bytes = twoParts().data;
    for (int i = 0; i < 8; ++i)
      bytes[at + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    return bytes;
  };
  auto withInt32At = [](std::string bytes, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return bytes;
  };
  // Each case spoils one thing in these bytes, so the logged reason can come from that alone.
  // Cutting 5 bytes, for one, takes the final tag and also a byte of the last part.
  const std::string good = twoParts().data;
  std::string badTag = good;
  badTag[3] = '2';
  std::string version1 = good;
  version1[4] = 1;
  std::string version3 = good;
  version3[4] = 3;
  struct Case {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {std::string(15, '\0'), "too short"},
      {badTag, "header marker"},
      {version1, "version 1"},
      {version3, "version 3"},
      {withInt32At(good, 8, -1), "part count -1"},
      // More entries than the header bytes can hold.
      {withInt32At(good, 8, 4), "part count 4"},
      {withInt32At(good, 8, 0x7FFFFFFF), "part count 2147483647"},
      // A name running past the bytes read, and a negative name count.
      {withInt32At(good, 28, 1000), "part table"},
      {withInt32At(good, 28, -1), "part table"},
      {withInt64At(12, -5), "part 0 offset -5 size 3"},
      {withInt64At(20, -1), "part 0 offset 62 size -1"},
      // An offset inside the header.
      {withInt64At(12, 61), "part 0 offset 61 size 3"},
      {withInt64At(20, 0x7FFFFFFFFFFFFFFF), "truncated"},
      {good.substr(0, good.size() - 5), "truncated"},
  };
  for (const Case& c : cases) {
    put(u"bad.tzv", c.bytes);
    std::unique_ptr<ContainerFile> container;
    // A damaged file is not raised as an error: the reader returns null and gives the reason in
    // the log alone, so both are checked.
    const std::string log = consoleLog([&] { container = readBack(u"bad.tzv"); });
    EXPECT_EQ(container, nullptr) << c.reason;
    EXPECT_NE(log.find("ContainerFile : Invalid container file '" +
                       Strings::toUtf8(path(u"bad.tzv")) + "' (" + c.reason + ")\n"),
              std::string::npos)
        << log;
  }
  // A file that does not exist gives null as well, but with a warning of its own instead of the
  // invalid container line.
  std::unique_ptr<ContainerFile> missing;
  EXPECT_NE(consoleLog([&] {
              missing = readBack(u"nothing.tzv");
            }).find("WARNING: ContainerFile : File not found\n"),
            std::string::npos);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(ContainerTest, AcceptedEdgeContainers) {
  // 16 bytes: tag, version 2, count 0.
  put(u"empty.tzv", Bytes().tag().u8(2).u8(0).u8(0).u8(0).i32(0).tag().data);
  std::unique_ptr<ContainerFile> empty = readBack(u"empty.tzv");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->getPartCount(), 0);
  // Looking up a name in a container without parts gives null, not an error.
  EXPECT_EQ(empty->findPart(u"file"), nullptr);
  // Without the final tag; reserved bytes are ignored.
  std::string bytes = twoParts().data;
  bytes[5] = 'r';
  // Dropping just the 4 tag bytes leaves 71, and the last part ends at 69 + 2 = 71, so all the
  // content is there. One byte less counts as truncated.
  put(u"short.tzv", bytes.substr(0, bytes.size() - 4));
  std::unique_ptr<ContainerFile> container = readBack(u"short.tzv");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->getPartCount(), 2);
  EXPECT_EQ(container->findPart(u"bb")->getOffset().value(), 69);
  // Names are matched with their case.
  EXPECT_EQ(container->findPart(u"BB"), nullptr);
  EXPECT_EQ(container->getFileName(), path(u"short.tzv"));
}

TEST_F(ContainerTest, FindPartTakesTheFirstMatch) {
  assemble({{u"x", "first"}, {u"X", "upper"}, {u"x", "second"}}, true);
  std::unique_ptr<ContainerFile> container = readBack();
  ASSERT_NE(container, nullptr);
  // 5 bytes is "first"; the later part of the same name holds the 6 bytes of "second".
  EXPECT_EQ(container->findPart(u"x")->getSize().value(), 5);
  EXPECT_EQ(container->findPart(u"X")->getSize().value(), 5);
  // "first" takes 5 bytes and its tag 4, so "X" starts 9 bytes further on. The sizes of the two
  // are equal, and only the offset tells them apart.
  EXPECT_EQ(container->findPart(u"X")->getOffset().value(),
            container->findPart(u"x")->getOffset().value() + 9);
}

TEST(ContainerFilePartTest, CheckRange) {
  // Covers bytes 100 to 150 of a file of 1000. The storage is null because the check works on the
  // numbers alone.
  ContainerFilePart part(u"p", new FileAccess(nullptr, u"f", ALong(1000)), ALong(100), ALong(50));
  struct Case {
    int64_t offset;
    int64_t size;
    std::string message;
  } cases[] = {
      {100, 50, "<no error>"},
      {120, 30, "<no error>"},
      {150, 0, "<no error>"},
      {99, 1, "Range offset 99 falls before part 100..150"},
      {151, 0, "Range offset 151 falls after part 100..150"},
      {100, -1, "Range size -1 is negative"},
      {140, 11, "Range extent 151 falls after part 100..150"},
      {140, INT64_MAX, "Range extent -9223372036854775669 falls after part 100..150"},
  };
  // An empty range may sit right at the end, at 150, but not at 151. In the last case 140 +
  // INT64_MAX wraps to a negative extent, which must be refused although it is below 150.
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { part.checkRange(ALong(c.offset), ALong(c.size)); }), c.message);
  }
}

TEST(ContainerFilePartTest, SizesCopiesAndSorting) {
  CppFS fs;
  // Size 0 stands for the whole file; exact parts keep 0, and so do their copies.
  ContainerFilePart whole(u"w", new FileAccess(&fs, u"f", ALong(77)), ALong(0), ALong(0));
  EXPECT_EQ(whole.getSize().value(), 77);
  std::unique_ptr<ContainerFilePart> empty(
      ContainerFilePart::exact(u"e", new FileAccess(&fs, u"f", ALong(77)), ALong(40), ALong(0)));
  std::unique_ptr<ContainerFilePart> copy(empty->copy());
  EXPECT_EQ(copy->getSize().value(), 0);
  EXPECT_EQ(copy->getOffset().value(), 40);
  EXPECT_EQ(copy->getFileName(), u"f");
  // The copy has a FileAccess of its own over the same storage, so neither part depends on how
  // long the other lives.
  EXPECT_NE(copy->getFileAccess(), empty->getFileAccess());
  EXPECT_EQ(copy->getFileAccess()->getFileStorage(), &fs);

  // 2^31 bytes is one more than an int can count, so the content cannot go into a single buffer
  // and reading it whole is an error.
  std::unique_ptr<ContainerFilePart> huge(ContainerFilePart::exact(
      u"big", new FileAccess(&fs, u"f", ALong(1LL << 40)), ALong(0), ALong(1LL << 31)));
  EXPECT_EQ(failure([&] { delete huge->readContent(); }),
            "Part 'big' of 2147483648 bytes cannot be read whole");

  AList<ContainerFilePart*> parts;
  parts.add(&whole);
  parts.add(empty.get());
  parts.add(huge.get());
  ContainerFilePartSizeSorter sorter;
  // Smallest first: 0, 77, 2^31. The whole-file part counts with the 77 bytes of its file, not the
  // 0 it was made with. The big part also guards the comparison: its difference from the empty
  // one, cut to an int, would turn negative and reverse the order.
  parts.sort(&sorter);
  EXPECT_EQ(parts.get(0), empty.get());
  EXPECT_EQ(parts.get(1), &whole);
  EXPECT_EQ(parts.get(2), huge.get());
  EXPECT_EQ(sorter.compare(&whole, &whole), 0);
}

}  // namespace
