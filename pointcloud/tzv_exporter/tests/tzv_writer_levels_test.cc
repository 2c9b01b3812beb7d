#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "memory_storage.h"
#include "tzv_file_builder.h"
#include "tzv_level_dump.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using tzv_test::Bytes;
using tzv_test::LevelPoint;
using tzv_test::TzvFileBuilder;

namespace {

constexpr const char16_t* kLevelsOut = u"out.tzv";

struct InputPoint {
  double x, y, z;
  int color, intensity;
};

// A memory storage whose reads of one file can fail once, at the read given.
class FlakyStorage : public tzv_testing::MemoryStorage {
 public:
  String flakyFile;
  int failingRead = -1;  // counted from 0; -1 for none
  int reads = 0;
  ABuffer* readFilePart(const String& fileName, ALong offset, int size) override {
    if (fileName == flakyFile && reads++ == failingRead) throw std::runtime_error("flaky read");
    return MemoryStorage::readFilePart(fileName, offset, size);
  }
};

// Level 0 written as given (origin 0, tile size 1, no thinning), then the coarser levels.
class CoarserLevelsTest : public testing::Test {
 protected:
  void SetUp() override {
    attributes_.add(
        new PointAttribute(u"Color", Strings::NULL_STRING, AttributeType::Color, nullptr));
    attributes_.add(
        new PointAttribute(u"Intensity", Strings::NULL_STRING, AttributeType::Int2, nullptr));
    for (int i = 0; i < attributes_.size(); ++i) {
      writers_.add(new EmbeddedAttributeWriter(kLevelsOut, attributes_.get(i), i));
    }
    newWriter();
  }
  // A new writer: no bounds yet.
  void newWriter() {
    writer_ = std::make_unique<TZVWriter>(&storage_, kLevelsOut, Strings::NULL_STRING, u"EPSG:2056",
                                          false, 0.25);
    for (PointAttribute* a : attributes_.elements()) writer_->addAttribute(a);
    writer_->begin(nullptr);
  }
  void TearDown() override {
    writer_.reset();
    for (EmbeddedAttributeWriter* w : writers_.elements()) delete w;
    for (MDouble* t : timings_.elements()) delete t;
    for (PointAttribute* a : attributes_.elements()) delete a;
  }

  // Blocks and tiles in key order (x, then y, then z), points of a tile in the given order.
  // `empty` adds tiles without points.
  void level0(const std::vector<InputPoint>& points,
              const std::vector<tzv_test::TileAt>& empty = {}) {
    builder_ = std::make_unique<TzvFileBuilder>(&storage_, kLevelsOut, &attributes_, 0.0, 1.0);
    using Key = std::tuple<int, int, int>;
    std::map<Key, std::map<Key, std::vector<CloudPoint*>>> blocks;
    auto floorDiv = [](int a) { return a >= 0 ? a / 32 : (a + 1) / 32 - 1; };
    auto tileOf = [&](int tx, int ty, int tz) -> std::vector<CloudPoint*>& {
      return blocks[{floorDiv(tx), floorDiv(ty), floorDiv(tz)}][{tx, ty, tz}];
    };
    for (const InputPoint& in : points) {
      CloudPoint* p = builder_->point(in.x, in.y, in.z);
      p->getAttributeValue(0)->setColor(in.color);
      p->getAttributeValue(1)->setInt2(in.intensity);
      tileOf(static_cast<int>(std::floor(in.x)), static_cast<int>(std::floor(in.y)),
             static_cast<int>(std::floor(in.z)))
          .push_back(p);
    }
    for (const tzv_test::TileAt& t : empty) tileOf(t.x, t.y, t.z);
    std::vector<tzv_test::BlockSpec> specs;
    for (auto& [b, tiles] : blocks) {
      specs.push_back({std::get<0>(b), std::get<1>(b), std::get<2>(b), {}});
      for (auto& [t, list] : tiles) {
        specs.back().tiles.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t), list});
      }
    }
    builder_->addLevel(specs);
  }

  int run() {
    CloudPointRecycler pool(100000);
    pool.setAttributes(&attributes_);
    return writer_->writeCoarserLevels(u"EPSG:2056", 0, &attributes_, &writers_, builder_->parts(),
                                       &timings_, &pool, nullptr);
  }

  // A reader over the part files of levels 0 to last.
  std::unique_ptr<TZVReader> open(int last) {
    auto copies = new AList<ContainerFilePart*>();
    for (ContainerFilePart* part : builder_->parts()->elements()) copies->add(part->copy());
    return std::unique_ptr<TZVReader>(TZVReader::openParts(
        &storage_, u"dummy", new ContainerFile(u"", ALong(0), u"", copies),
        new FileRecord(0, u"EPSG:2056", last + 1, attributes_.size(), kBlockSize, 0.25, ALong(0))));
  }

  std::vector<std::string> partNames(size_t from) {
    std::vector<std::string> names;
    const auto& parts = builder_->parts()->elements();
    for (size_t i = from; i < parts.size(); ++i)
      names.push_back(Strings::toUtf8(parts[i]->getName()));
    return names;
  }

  std::string file(const std::string& part) {
    return storage_.files[kLevelsOut + (u"." + Strings::fromUtf8(part))];
  }

  AList<PointAttribute*> attributes_;
  AList<EmbeddedAttributeWriter*> writers_;
  AList<MDouble*> timings_;
  FlakyStorage storage_;
  std::unique_ptr<TzvFileBuilder> builder_;
  std::unique_ptr<TZVWriter> writer_;
};

// Four points in three level-0 blocks, and a block whose only tile is empty. At level 1 (tile
// size 2) A and B share the parent tile (0,0,0), D falls into A's cell and is dropped, and C's
// tile (-1,-2,3) has the parent (-1,-1,1).
const std::vector<InputPoint> kFour = {
    {0.25, 0.25, 0.25, 0x010203, 10},  // A
    {1.75, 0.25, 0.25, 0x040506, 20},  // B
    {-0.5, -1.5, 3.5, 0x070809, 30},   // C
    {0.26, 0.25, 0.25, 0x0A0B0C, 40},  // D
};
const std::vector<tzv_test::TileAt> kEmptyTile = {{-60, 330, 5}};

TEST_F(CoarserLevelsTest, LevelOneBytesWorkedOutByHand) {
  level0(kFour, kEmptyTile);
  const size_t before = builder_->parts()->size();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(partNames(before),
            (std::vector<std::string>{"1.block.directory", "1.tile.directory", "1.geometry.data",
                                      "1.attribute.0.pointdata", "1.attribute.0.tiledata",
                                      "1.attribute.0.blockdata", "1.attribute.1.pointdata",
                                      "1.attribute.1.tiledata", "1.attribute.1.blockdata",
                                      "1.geometry.definition", "1.directory"}));
  // Blocks by parent key: (-1,-1,0) with C, (-1,5,0) has no point and takes no number, (0,0,0)
  // with A and B. High bytes of the 16-bit values in tiles of size 2: 1.5 -> C0, 0.5 -> 40,
  // 0.25 -> 20, 1.75 -> E0.
  EXPECT_EQ(file("1.geometry.data"),
            Bytes().raw("\xC0\x40\xC0").raw("\x20\x20\x20").raw("\xE0\x20\x20").data);
  EXPECT_EQ(file("1.tile.directory"),
            Bytes().i32(-1).i32(-1).i32(1).i32(1).i32(0).i32(0).i32(0).i32(2).data);
  EXPECT_EQ(file("1.block.directory"),
            Bytes().i32(-1).i32(-1).i32(0).i32(1).i64(1).i32(0).i32(0).i32(0).i32(1).i64(2).data);
  EXPECT_EQ(file("1.directory"), Bytes().i64(3).i32(2).i32(2).data);
  EXPECT_EQ(file("1.attribute.1.pointdata"), Bytes().u16(30).u16(10).u16(20).data);
  EXPECT_EQ(timings_.size(), 1);

  std::unique_ptr<TZVReader> reader = open(1);
  const std::vector<LevelPoint> points = tzv_test::levelPoints(reader.get(), 1);
  ASSERT_EQ(points.size(), 3u);
  struct Expect {
    int tx, ty, tz;
    double x, y, z;
    int color, intensity;
  } expect[] = {
      // A stored byte b decodes to (b * 256 + 128) / 65536 of the tile.
      {-1, -1, 1, -2 + 2 * (0xC080 / 65536.0), -2 + 2 * (0x4080 / 65536.0),
       2 + 2 * (0xC080 / 65536.0), 0x070809, 30},
      {0, 0, 0, 2 * (0x2080 / 65536.0), 2 * (0x2080 / 65536.0), 2 * (0x2080 / 65536.0), 0x010203,
       10},
      {0, 0, 0, 2 * (0xE080 / 65536.0), 2 * (0x2080 / 65536.0), 2 * (0x2080 / 65536.0), 0x040506,
       20},
  };
  for (size_t i = 0; i < points.size(); ++i) {
    const LevelPoint& p = points[i];
    const Expect& e = expect[i];
    EXPECT_EQ(std::make_tuple(p.tx, p.ty, p.tz), std::make_tuple(e.tx, e.ty, e.tz)) << i;
    EXPECT_DOUBLE_EQ(p.x, e.x) << i;
    EXPECT_DOUBLE_EQ(p.y, e.y) << i;
    EXPECT_DOUBLE_EQ(p.z, e.z) << i;
    EXPECT_EQ(p.color, e.color) << i;
    EXPECT_EQ(p.intensity, e.intensity) << i;
  }
  // Same origin, twice the tile size. No point was given to this writer, so the bounds are those
  // of the points kept, as read from level 0 (A, B and C decode exactly there).
  const Grid* grid = reader->getTileGrid(1);
  EXPECT_EQ(grid->getOrigin()->getX(), 0.0);
  EXPECT_EQ(grid->getCellSize()->getX(), 2.0);
  EXPECT_EQ(grid->getCellSize()->getZ(), 2.0);
  Bounds kept;
  for (int i : {0, 1, 2}) kept.addXYZ(kFour[i].x, kFour[i].y, kFour[i].z);
  EXPECT_TRUE(reader->getLevelBounds(1)->equals(&kept))
      << Strings::toUtf8(reader->getLevelBounds(1)->toString());
  EXPECT_TRUE(writer_->getBounds()->equals(&kept));
  EXPECT_EQ(reader->getMinValue(attributes_.get(1))->getInt2(), 10);
}

// Parent tiles are ordered by their key text, also where it is not the order of the numbers:
// far below the origin the keys are "-12;..." and "-13;...", so (-500000012, 0, 0) comes before
// (-500000013, 0, 0); both lie in one parent block.
TEST_F(CoarserLevelsTest, ParentTilesInKeyTextOrder) {
  level0({{-1000000025.5, 0.5, 0.5, 0x0000FF, 2}, {-1000000023.5, 0.5, 0.5, 0x00FF00, 1}});
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(file("1.tile.directory"),
            Bytes().i32(-500000012).i32(0).i32(0).i32(1).i32(-500000013).i32(0).i32(0).i32(1).data);
  EXPECT_EQ(file("1.attribute.1.pointdata"), Bytes().u16(1).u16(2).data);
}

TEST_F(CoarserLevelsTest, LogLines) {
  level0(kFour, kEmptyTile);
  const std::string log = tzv_test::consoleLog([&] { run(); });
  for (const char* line : {
           " TZVWriter : Writing next level 1\n",
           " TZVWriter : Opening level 0\n",
           " TZVWriter : Level 1 has 3 blocks\n",
           " TZVWriter : Written block 1 of 3, kept 1 points of 1, tile count 1\n",
           " TZVWriter : Skipping block 2 of 3 with point count 0, tile count 1\n",
           " TZVWriter : Written block 3 of 3, kept 2 points of 3, tile count 1\n",
           " TZVWriter : Written all 2 blocks on level 1\n",
           " TZVWriter : Level has 2 blocks\n",
           " TZVWriter : Level has 2 tiles\n",
           " TZVWriter : Level has 3 points\n",
           " TZVWriter : Largest tile has 2 points\n",
           " TZVWriter : Level bounds are ",
           " TZVWriter : Skipped 1 small tiles\n",
           " TZVWriter : Skipped 1 empty blocks\n",
           " TZVWriter : Only 3 points, stopping\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A line of points 1/16 apart: levels 1 and 2 keep every point, level 3 (cells of 1/8) half.
TEST_F(CoarserLevelsTest, LevelsStopBelowAThousandPoints) {
  struct Case {
    int points;
    std::vector<int64_t> levels;  // points of levels 1, 2, ...
  } cases[] = {
      {0, {0}},
      {999, {999}},
      {1000, {1000, 1000, 500}},
  };
  for (const Case& c : cases) {
    storage_.files.clear();
    while (timings_.size() > 0) delete timings_.removeAt(0);
    std::vector<InputPoint> line;
    for (int i = 0; i < c.points; ++i) line.push_back({i / 16.0 + 1 / 32.0, 0.5, 0.5, i, i});
    level0(line);
    const int last = run();
    ASSERT_EQ(last, static_cast<int>(c.levels.size())) << c.points;
    EXPECT_EQ(timings_.size(), last);
    std::unique_ptr<TZVReader> reader = open(last);
    for (int level = 1; level <= last; ++level) {
      EXPECT_EQ(reader->getPointCount(level).value(), c.levels[level - 1])
          << c.points << " " << level;
      EXPECT_EQ(reader->getTileGrid(level)->getCellSize()->getY(), static_cast<double>(1 << level));
    }
    if (c.points == 1000) {
      // Both level-0 blocks have the parent block (0,0,0).
      EXPECT_EQ(reader->getBlocks(1)->size(), 1);
      // Level 3 keeps the first point of each pair, with its values.
      const std::vector<LevelPoint> points = tzv_test::levelPoints(reader.get(), 3);
      ASSERT_EQ(points.size(), 500u);
      for (size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(points[i].intensity, 2 * static_cast<int>(i));
    }
  }
}

// A level-0 geometry file shorter than its part: the level fails with the error of reading the
// whole run of adjacent child tiles at once (a run lies within a round), whatever the threads and
// however the run is cut into pieces read at once.
TEST_F(CoarserLevelsTest, ShortChildFileFailsAsOneRead) {
  // 70000 points along a line, 16 to a tile: one run over many tiles.
  std::vector<InputPoint> line;
  for (int i = 0; i < 70000; ++i) line.push_back({i / 16.0 + 1 / 32.0, 0.5, 0.5, i, i % 1000});
  level0(line);
  const String geometry = kLevelsOut + (u"." + levelPartName(0, kGeometryDataSuffix));
  ASSERT_EQ(storage_.files.count(geometry), 1u);
  std::string& bytes = storage_.files[geometry];
  ASSERT_EQ(bytes.size(), 6u * 70000u);
  bytes.resize(bytes.size() - 6);
  struct Case {
    int64_t roundPoints;
    std::string error;
  } cases[] = {
      {int64_t{1} << 23,
       "Expected 420000 bytes of file '" + Strings::toUtf8(geometry) + "' at 0, not 419994"},
      // Rounds of 16 parent tiles of 32 points: the last round holds the last 23 child tiles.
      {500, "Expected 2208 bytes of file '" + Strings::toUtf8(geometry) + "' at 417792, not 2202"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4, 8}) {
      halvorn_system_runtime::WorkerPool pool(threads);
      writer_->setLevelWork(&pool, c.roundPoints);
      try {
        run();
        ADD_FAILURE() << threads << " threads: no error";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
            << threads << " threads, rounds of " << c.roundPoints << ": " << e.what();
      }
      writer_->setLevelWork(nullptr, int64_t{1} << 23);
    }
  }
}

// A read of the child tiles that fails once: the tiles are read again and the level is the same.
TEST_F(CoarserLevelsTest, AReadThatFailsOnceIsReadAgain) {
  std::vector<InputPoint> line;
  for (int i = 0; i < 70000; ++i) line.push_back({i / 16.0 + 1 / 32.0, 0.5, 0.5, i, i % 1000});
  level0(line);
  const size_t before = builder_->parts()->size();
  halvorn_system_runtime::WorkerPool one(1);
  writer_->setLevelWork(&one, int64_t{1} << 23);
  const int levels = run();
  std::map<std::string, std::string> expected;
  for (const std::string& part : partNames(before)) expected[part] = file(part);
  storage_.flakyFile = kLevelsOut + (u"." + levelPartName(0, kGeometryDataSuffix));
  for (int failing : {0, 3}) {
    for (int threads : {1, 4}) {
      AList<ContainerFilePart*>* parts = builder_->parts();
      while (parts->size() > static_cast<int>(before)) delete parts->removeAt(parts->size() - 1);
      storage_.failingRead = failing;
      storage_.reads = 0;
      newWriter();
      halvorn_system_runtime::WorkerPool pool(threads);
      writer_->setLevelWork(&pool, int64_t{1} << 23);
      EXPECT_EQ(run(), levels);
      for (const auto& [part, bytes] : expected) {
        EXPECT_TRUE(file(part) == bytes)
            << part << ", read " << failing << ", " << threads << " threads";
      }
    }
  }
  writer_->setLevelWork(nullptr, int64_t{1} << 23);
}

// The whole file and the writer's log lines (times left out) of one cloud written with the
// intake, level 0 and the coarser levels on a pool of `threads` threads, the coarser levels
// reading and thinning `roundPoints` child points at a time.
struct WrittenCloud {
  std::string file;
  std::string log;
};

WrittenCloud writeCloud(int threads, int64_t roundPoints, int points = 40000) {
  tzv_testing::MemoryStorage storage;
  AList<PointAttribute*> attributes;
  PointAttribute color(u"Color", Strings::NULL_STRING, AttributeType::Color, nullptr);
  PointAttribute intensity(u"Intensity", Strings::NULL_STRING, AttributeType::Int2, nullptr);
  color.setIndex(0);
  intensity.setIndex(1);
  attributes.add(&color);
  attributes.add(&intensity);
  halvorn_system_runtime::WorkerPool pool(threads);
  WrittenCloud out;
  const std::string log = tzv_test::consoleLog([&] {
    TZVWriter writer(&storage, kLevelsOut, Strings::NULL_STRING, u"EPSG:2056", false, 1.0);
    writer.addAttribute(&color);
    writer.addAttribute(&intensity);
    writer.setLevelWork(&pool, roundPoints);
    writer.setWorkerPool(&pool);
    writer.begin(nullptr);
    std::unique_ptr<CloudPoint> p(CloudPoint::create(&attributes));
    // Points over 3 x 3 level-0 blocks, in an order that mixes their tiles, several in a cell.
    uint64_t state = 12345;
    for (int i = 0; i < points; ++i) {
      auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 40) / static_cast<double>(1 << 24);
      };
      p->setX(96.0 * next());
      p->setY(96.0 * next());
      p->setZ(i % 7 == 0 ? 40.0 : 3.0 * next());
      p->setColor(static_cast<int>(state & 0xFFFFFF));
      p->setIntensity(i % 1000);
      writer.addPoint(p.get());
    }
    ASSERT_TRUE(Strings::isNull(writer.finish(nullptr)));
  });
  out.file = storage.files.at(kLevelsOut);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" seconds") != std::string::npos) continue;
    const size_t module = line.find(' ');
    out.log += line.substr(module == std::string::npos ? 0 : module) + "\n";
  }
  return out;
}

TEST(CoarserLevelsOnThreadsTest, SeveralThreadsWriteTheBytesOfOne) {
  const WrittenCloud one = writeCloud(1, int64_t{1} << 21);
  ASSERT_FALSE(one.file.empty());
  ASSERT_NE(one.log.find("Written block 2 of "), std::string::npos) << one.log;
  struct Case {
    int threads;
    int64_t roundPoints;
  };
  // Rounds of the whole level, rounds that end inside a block, and parent tiles read alone.
  for (const Case& c :
       std::vector<Case>{{4, int64_t{1} << 21}, {8, int64_t{1} << 21}, {4, 500}, {3, 1}, {1, 1}}) {
    const WrittenCloud other = writeCloud(c.threads, c.roundPoints);
    EXPECT_TRUE(other.file == one.file) << c.threads << " threads, rounds of " << c.roundPoints;
    EXPECT_EQ(other.log, one.log) << c.threads << " threads, rounds of " << c.roundPoints;
  }
}

// Level 0 of more points than one task reads: the child tiles are read in several pieces at once.
TEST(CoarserLevelsOnThreadsTest, ChildTilesReadInPiecesGiveTheBytesOfOne) {
  const WrittenCloud one = writeCloud(1, int64_t{1} << 23, 150000);
  ASSERT_FALSE(one.file.empty());
  const WrittenCloud eight = writeCloud(8, int64_t{1} << 23, 150000);
  EXPECT_TRUE(eight.file == one.file);
  EXPECT_EQ(eight.log, one.log);
}

}  // namespace
