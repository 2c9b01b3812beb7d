/*
 * Checks what finishing a TZV writer leaves behind and reports: the written file, the log, the
 * folder, and the outcome when storage fails or the user cancels. The fixture builds a writer
 * through make(), which hands over the attributes, begins the intake and adds the points; each
 * test then calls finish(). Its result is the text "__null__" on success and "cancelled" after a
 * cancellation, while failures are raised and compared by their text. Storage in memory, with
 * variants that fail or count, shows which files exist afterwards, and a reader opened on the
 * output checks the content.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "memory_storage.h"
#include "tzv_level_dump.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using tzv_test::Bytes;
using tzv_test::LevelPoint;

namespace {

// Used bare as the key in memory storage and wrapped in path() on disk. The expected error texts
// and part names below spell this name out, so they must change with it.
constexpr const char16_t* kOut = u"out.tzv";

// A memory storage whose block files or final move can be made to fail.
class FaultyStorage : public tzv_testing::MemoryStorage {
 public:
  enum class Blocks { kWritten, kEmpty, kMissing };
  enum class Move { kDone, kRefused, kLost };
  Blocks blocks = Blocks::kWritten;
  Move move = Move::kDone;

  halvorn_system_io::OutStream* createOutputStream(const String& name, bool append) override {
    // Only names containing ".block." are hit, so the level parts and the container still go
    // through the normal storage. Both faults hand back a stream not tied to the file map: kEmpty
    // leaves an entry of length 0, kMissing leaves no entry, which the writer reports as length
    // -1.
    if (blocks != Blocks::kWritten && name.find(u".block.") != String::npos) {
      if (blocks == Blocks::kEmpty) files[name] = "";
      return new halvorn_system_io::OutStream();
    }
    return MemoryStorage::createOutputStream(name, append);
  }
  bool replaceFile(const String& from, const String& to) override {
    // A refusal leaves the source file in place and returns false, so the writer itself can notice
    // it. kLost returns true instead, so the loss shows only when the output is read back.
    if (move == Move::kRefused) return false;
    // Reported done, but the file is gone.
    if (move == Move::kLost) return files.erase(from) == 1;
    return MemoryStorage::replaceFile(from, to);
  }
};

// Cancels the intake task from its n-th question on.
class CancellingListener : public ProgressListener {
 public:
  // Counting starts at 1: with from = 2 the first question is answered no, the second and all
  // later ones yes.
  explicit CancellingListener(int from) : from_(from) {}
  int beginTask(const String&, double, double) override { return 100; }
  int startTask(const String&) override { return 7; }
  void endTask(int, const String&) override {}
  void setProgress(int, double, const String&) override {}
  // Task 7 is the one handed out by startTask; beginTask gives 100. The comparison comes first, so
  // questions about other tasks do not advance the count.
  bool isCancelled(int task) override { return task == 7 && ++asked_ >= from_; }

 private:
  int from_;
  int asked_ = 0;
};

struct Input {
  double x, y, z;
  int color, intensity;
};

// Cell size 1: A is the origin, B lies 0.1 further in the same tile (another cell at levels 0
// and 1), C in tile (5,5,5).
const std::vector<Input> kThree = {
    {0.0, 0.0, 0.0, 0x010203, 1}, {0.1, 0.0, 0.0, 0x040506, 65535}, {5.2, 5.2, 5.2, 0x070809, 3}};

class FinishTest : public tzv_test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    attributes_.add(
        new PointAttribute(u"Color", Strings::NULL_STRING, AttributeType::Color, nullptr));
    attributes_.add(
        new PointAttribute(u"Intensity", Strings::NULL_STRING, AttributeType::Int2, nullptr));
    // The index of each attribute is its position in the list: Color 0, Intensity 1. It is set
    // before any point is created from the list.
    for (int i = 0; i < attributes_.size(); ++i) attributes_.get(i)->setIndex(i);
  }
  void TearDown() override {
    // The writer was given raw pointers to the attributes, so it goes before they are deleted. The
    // folder is removed last.
    writer_.reset();
    for (PointAttribute* a : attributes_.elements()) delete a;
    TempFolderTest::TearDown();
  }

  // flushEvery: points between the intake's flushes of every block (its own interval for 0).
  TZVWriter* make(halvorn_system_storage::FileStorage* storage, const String& path,
                  const std::vector<Input>& points, ProgressListener* listener = nullptr,
                  int flushEvery = 0) {
    // The fixture owns the writer: a further call to make() destroys the previous one, and the
    // returned pointer is valid only until then.
    writer_ = std::make_unique<TZVWriter>(storage, path, Strings::NULL_STRING, u"2056", false, 1.0);
    // Set before begin() and the first point, so the chosen interval covers the whole intake.
    if (flushEvery > 0) writer_->setIntakeIntervals(TZVWriter::kLogInterval, flushEvery);
    for (PointAttribute* a : attributes_.elements()) writer_->addAttribute(a);
    writer_->begin(listener);
    // One point object is refilled for every input and freed on return, so the tests count on
    // addPoint taking the values during the call.
    std::unique_ptr<CloudPoint> p(CloudPoint::create(&attributes_));
    for (const Input& in : points) {
      p->setX(in.x);
      p->setY(in.y);
      p->setZ(in.z);
      p->setColor(in.color);
      p->setIntensity(in.intensity);
      writer_->addPoint(p.get());
    }
    return writer_.get();
  }

  std::vector<std::string> fileNames(const tzv_testing::MemoryStorage& storage) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : storage.files) names.push_back(Strings::toUtf8(name));
    return names;
  }

  AList<PointAttribute*> attributes_;
  std::unique_ptr<TZVWriter> writer_;
};

const std::string kNotBegun =
    "Cannot finish pointcloud file 'out.tzv': the writer was not begun (or is finished already)";

TEST_F(FinishTest, ThreePointsMakeOneFileThatReadsBack) {
  tzv_testing::MemoryStorage storage;
  TZVWriter* writer = make(&storage, kOut, kThree);
  std::string log;
  log = tzv_test::consoleLog([&] { EXPECT_EQ(writer->finish(nullptr), u"__null__"); });
  // Only the output file is left.
  EXPECT_EQ(fileNames(storage), std::vector<std::string>{"out.tzv"});
  EXPECT_EQ(writer->getPointsAdded(), 3.0);
  EXPECT_EQ(writer->getLevel0PointCount(), 3.0);
  EXPECT_EQ(writer->getLevel1PointCount(), 3.0);
  // A second finish() must raise the same text as a writer that was never begun.
  EXPECT_EQ(failure([&] { writer->finish(nullptr); }), kNotBegun);

  std::unique_ptr<ContainerFile> container(ContainerFile::read(&storage, kOut, kContainerFormat));
  ASSERT_NE(container, nullptr);
  // Smallest part first.
  int64_t previous = 0;
  for (const ContainerFilePart* part : container->getParts()->elements()) {
    // Equal sizes are allowed; only a part smaller than the one before it fails.
    EXPECT_LE(previous, part->getSize().value()) << Strings::toUtf8(part->getName());
    previous = part->getSize().value();
  }
  // The file record: version 0, the CRS text, 2 levels, 2 attributes, 32 tiles per block, the
  // level-0 cell size, 0.
  const ContainerFilePart* file = container->findPart(u"file");
  ASSERT_NE(file, nullptr);
  std::unique_ptr<ABuffer> record(file->readContent());
  // The fields add up to 44 bytes, the size logged for this part: 4 + (4 + 4 * 2 for the text) + 3
  // * 4 + 8 + 8.
  EXPECT_EQ(tzv_test::textOf(record.get()),
            Bytes().i32(0).str(u"2056").i32(2).i32(2).i32(32).f64(1.0).i64(0).data);

  std::unique_ptr<TZVReader> reader(TZVReader::open(&storage, kOut, false));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->getLevelCount(), 2);
  for (int level : {0, 1}) {
    const std::vector<LevelPoint> points = tzv_test::levelPoints(reader.get(), level);
    ASSERT_EQ(points.size(), 3u) << level;
    // Points are matched by position, so both levels must give them back in input order.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(points[i].color, kThree[i].color) << level << " " << i;
      EXPECT_EQ(points[i].intensity, kThree[i].intensity) << level << " " << i;
      // The tolerance follows the cell size of the level: 1/65536 of a cell of 1 at level 0, 1/256
      // of a cell of 2 at level 1.
      EXPECT_NEAR(points[i].x, kThree[i].x, level == 0 ? 1.0 / 65536 : 2.0 / 256)
          << level << " " << i;
    }
  }
  // 65535 fills all 16 bits. Read as a signed value it would be -1, and the maximum would come out
  // as 3.
  EXPECT_EQ(reader->getMaxValue(attributes_.get(1))->getInt2(), 65535);

  // Block data is 3 points * 17 bytes = 51, and 5 of the 17 are attributes. Entries without a line
  // end stop before text that is left unchecked, such as durations.
  for (const char* line : {
           " TZVWriter : Processed 3 points (in 1 blocks)\n",
           " TZVWriter : Closing 1 block file buffers\n",
           " TZVWriter : Written 51 total bytes of block data in 1 blocks\n",
           " TZVWriter : The attributes need 5 bytes\n",
           " TZVWriter : The raw imported points need 17 bytes\n",
           " TZVWriter : Level0 metric cell size is 1.000000\n",
           " TZVWriter : Recycled ",
           " TZVWriter : Part 'file' size 44\n",
           " TZVWriter : Total part size ",
           " TZVWriter : Written attribute [PointAttribute:name='Color',",
           " TZVWriter : Min value [AttributeValue:type=int2,value=1]\n",
           " TZVWriter : Read original in ",
           " TZVWriter : Created level 0 in ",
           " TZVWriter : Created level 1 in ",
           " TZVWriter : Assembled file in ",
           " TZVWriter : Processed 3 source points in ",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(FinishTest, OnDiskOnlyTheOutputFileIsLeft) {
  {
    halvorn_system_storage::CppFS storage;
    // Points in two blocks.
    std::vector<Input> points = kThree;
    // With cells of 1 and 32 tiles per block, x = 40.5 lies in tile 40 and so in block 1, while
    // the other three points share block 0.
    points.push_back({40.5, 0.5, 0.5, 0, 0});
    TZVWriter* writer = make(&storage, path(kOut), points);
    EXPECT_EQ(writer->finish(nullptr), u"__null__");
    storage.closeAll();
    EXPECT_EQ(names(), std::vector<String>{kOut});
    std::unique_ptr<TZVReader> reader(TZVReader::open(&storage, path(kOut), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->getPointCount(0).value(), 4);
    // Reader and storage are closed before TearDown deletes the files, since on Windows an open
    // file can block its own deletion.
    reader->close();
    storage.closeAll();
  }
}

TEST_F(FinishTest, AWriterWithoutPointsUsesTheDefaultGrid) {
  tzv_testing::MemoryStorage storage;
  EXPECT_EQ(make(&storage, kOut, {})->finish(nullptr), u"__null__");
  EXPECT_EQ(fileNames(storage), std::vector<std::string>{"out.tzv"});
  std::unique_ptr<TZVReader> reader(TZVReader::open(&storage, kOut, false));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->getLevelCount(), 2);
  for (int level : {0, 1}) {
    EXPECT_EQ(reader->getPointCount(level).value(), 0);
    EXPECT_EQ(reader->getBlocks(level)->size(), 0);
    // Level 1 doubles the cell size given to the writer, even with no points to place.
    const double size = level == 0 ? 1.0 : 2.0;
    EXPECT_EQ(reader->getTileGrid(level)->getOrigin()->getX(), 0.0);
    EXPECT_EQ(reader->getTileGrid(level)->getCellSize()->getX(), size);
    EXPECT_EQ(reader->getTileGrid(level)->getCellSize()->getZ(), size);
  }
}

TEST_F(FinishTest, FailuresAreRaisedWithAClearText) {
  struct Case {
    FaultyStorage::Blocks blocks;
    FaultyStorage::Move move;
    std::string error;
  } cases[] = {
      {FaultyStorage::Blocks::kEmpty, FaultyStorage::Move::kDone,
       "Invalid length (0) of block file 'out.tzv.block.0.0.0', pointcount 3"},
      {FaultyStorage::Blocks::kMissing, FaultyStorage::Move::kDone,
       "Invalid length (-1) of block file 'out.tzv.block.0.0.0', pointcount 3"},
      {FaultyStorage::Blocks::kWritten, FaultyStorage::Move::kRefused,
       "Failed to rename temp container file 'out.tzv.temp' to 'out.tzv'"},
      {FaultyStorage::Blocks::kWritten, FaultyStorage::Move::kLost,
       "Cannot read back the written pointcloud file 'out.tzv'"},
  };
  for (const Case& c : cases) {
    FaultyStorage storage;
    storage.blocks = c.blocks;
    storage.move = c.move;
    // Flushed by the intake, so that the blocks have files (a small block never flushed keeps
    // its records in memory).
    TZVWriter* writer = make(&storage, kOut, kThree, nullptr, 3);
    EXPECT_EQ(failure([&] { writer->finish(nullptr); }), c.error);
    // Holds for the move faults too: a refused move never creates the output name, and a lost one
    // erases the source without creating it.
    EXPECT_EQ(storage.files.count(kOut), 0u) << c.error;
    if (c.blocks != FaultyStorage::Blocks::kWritten) {
      // Stopped before any level was written.
      for (const std::string& name : fileNames(storage)) {
        EXPECT_EQ(name.find("out.tzv.0."), std::string::npos) << name;
      }
    }
  }
  tzv_testing::MemoryStorage storage;
  TZVWriter never(&storage, kOut, Strings::NULL_STRING, u"", false, 1.0);
  EXPECT_EQ(failure([&] { never.finish(nullptr); }), kNotBegun);
}

TEST_F(FinishTest, CancellationWritesNoContainer) {
  struct Case {
    int from;  // the question of the intake task from which the listener cancels
    bool levelsWritten;
  } cases[] = {
      // While the first block file is closed: it is deleted, no level is written.
      {1, false},
      // After level 0: the levels are completed, then every part file is deleted.
      {2, true},
  };
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    storage.recording = true;
    CancellingListener listener(c.from);
    TZVWriter* writer = make(&storage, kOut, kThree, &listener);
    EXPECT_EQ(writer->finish(&listener), u"cancelled") << c.from;
    EXPECT_EQ(fileNames(storage), std::vector<std::string>{}) << c.from;
    bool levels = false;
    // The recorded calls show what was created along the way, which the empty file list at the end
    // cannot. Creating the level 1 directory stands for completed levels, and no call may mention
    // the temporary container.
    for (const std::string& call : storage.calls) {
      if (call == "create out.tzv.1.directory") levels = true;
      EXPECT_EQ(call.find("out.tzv.temp"), std::string::npos) << call;
    }
    EXPECT_EQ(levels, c.levelsWritten) << c.from;
  }
}

}  // namespace

// Sparse blocks of a few records each keep them in memory to the end: no block file is made, and
// the file is the one their files gave.
TEST_F(FinishTest, SmallBlocksMakeNoBlockFiles) {
  std::vector<Input> sparse;
  // Steps of 100 in x exceed the block width of 32, so each of the 300 points gets a block of its
  // own.
  for (int k = 0; k < 300; ++k) sparse.push_back({k * 100.0, (k % 7) * 50.0, 0.0, k, k});
  std::string withFiles;
  // The order matters: the run with 200 stores the bytes that the run with 0 is compared to.
  for (int flushEvery : {200, 0}) {
    struct Counting : tzv_testing::MemoryStorage {
      int blockFiles = 0;
      halvorn_system_io::OutStream* createOutputStream(const String& name, bool append) override {
        // Appends are left out, so a file that is reopened to add records counts once.
        if (name.rfind(u"out.tzv.block.", 0) == 0 && !append) ++blockFiles;
        return MemoryStorage::createOutputStream(name, append);
      }
    } storage;
    TZVWriter* writer = make(&storage, kOut, sparse, nullptr, flushEvery);
    EXPECT_EQ(writer->finish(nullptr), u"__null__");
    EXPECT_EQ(fileNames(storage), std::vector<std::string>{"out.tzv"});
    if (flushEvery == 0) {
      EXPECT_EQ(storage.blockFiles, 0);
      // Byte for byte the same output, whether the records came from block files or from memory.
      EXPECT_EQ(storage.files[kOut], withFiles);
    } else {
      // The first 200 points' blocks were flushed by the intake and keep their files.
      EXPECT_EQ(storage.blockFiles, 200);
      withFiles = storage.files[kOut];
    }
  }
}
