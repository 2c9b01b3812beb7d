#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "failing_buffer_pool.h"
#include "memory_storage.h"
#include "test_support/failing_thread_starts.h"
#include "tzv_writer_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using testing::HasSubstr;
using tzv_test::Bytes;
using tzv_test::FailingBufferPool;
using tzv_test::WriterSetup;

namespace {

class IntakeTest : public testing::Test {
 protected:
  void flushAll(TZVWriter& writer) {
    for (OutputStreamBlock* block : writer.getBlockMap()->values()) block->flush();
  }
  std::string file(const String& name) {
    auto it = storage_.files.find(name);
    return it == storage_.files.end() ? "<missing>" : it->second;
  }

  tzv_testing::MemoryStorage storage_;
};

TEST_F(IntakeTest, ThreePointsGoToTheRecordsOfTheirBlocks) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.attribute(u"Color", AttributeType::Color);
  s.attribute(u"Intensity", AttributeType::Int2);
  s.writer.begin(nullptr);
  s.add(0, 0, 0, 0x010203, 65535);
  s.add(-0.5, 31.9, 32.0, 0xA0B0C0, 7);
  s.add(5.25, 1.0, 2.0, 0, 256);
  // Nothing is written before a flush.
  EXPECT_TRUE(storage_.files.empty());
  EXPECT_EQ(
      s.writer.getBlockMap()->keys(),
      (std::vector<String>{u"499999999;500000000;500000001", u"500000000;500000000;500000000"}));
  flushAll(s.writer);

  // Block (0, 0, 0) has its origin at (16, 16, 16), block (-1, 0, 1) at (-16, 16, 48).
  Bytes block0;
  block0.f32(-16).f32(-16).f32(-16).u8(0x03).u8(0x02).u8(0x01).u16(0xFFFF);
  block0.f32(-10.75f).f32(-15).f32(-14).u8(0).u8(0).u8(0).u16(256);
  Bytes block1;
  block1.f32(15.5f).f32(15.9f).f32(-16).u8(0xC0).u8(0xB0).u8(0xA0).u16(7);
  EXPECT_EQ(file(u"out.tzv.block.0.0.0"), block0.data);
  EXPECT_EQ(file(u"out.tzv.block.-1.0.1"), block1.data);
  EXPECT_EQ(storage_.files.size(), 2u);
  EXPECT_EQ(s.writer.getPointCount().value(), 3);
  EXPECT_EQ(s.writer.getRecordLength(), 17);
  const Bounds* bounds = s.writer.getBounds();
  EXPECT_EQ(bounds->getMinX(), -0.5);
  EXPECT_EQ(bounds->getMaxY(), 31.9);
  EXPECT_EQ(bounds->getMaxZ(), 32.0);
}

TEST_F(IntakeTest, EveryAttributeTypeIsEncodedFromThePointValueAtItsIndex) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  // Point values sit in reverse order of the attributes; "color" takes the point's colour.
  const int types[] = {AttributeType::Boolean, AttributeType::Int1, AttributeType::Int2,
                       AttributeType::Int4,    AttributeType::Int8, AttributeType::Float4,
                       AttributeType::Float8,  AttributeType::Color};
  for (int i = 0; i < 8; ++i) s.attribute(u"a" + Strings::fromInt(i), types[i], 7 - i);
  s.attribute(u"color", AttributeType::Color, 0);
  s.writer.begin(nullptr);
  CloudPoint* p = s.point(1.0, 2.0, 3.0, 0x445566);
  p->getAttributeValue(7)->setBoolean(true);
  p->getAttributeValue(6)->setInt1(200);
  p->getAttributeValue(5)->setInt2(0xBEEF);
  p->getAttributeValue(4)->setInt4(-2);
  p->getAttributeValue(3)->setInt8(ALong(0x0102030405060708LL));
  p->getAttributeValue(2)->setFloat4(1.5f);
  p->getAttributeValue(1)->setFloat8(-2.0);
  p->getAttributeValue(0)->setColor(0x112233);
  s.writer.addPoint(p);
  flushAll(s.writer);

  Bytes expected;
  expected.f32(-16).f32(-16).f32(-16);
  expected.u8(1).u8(200).u16(0xBEEF).i32(-2).i64(0x0102030405060708LL).f32(1.5f).f64(-2.0);
  expected.u8(0x33).u8(0x22).u8(0x11);
  expected.u8(0x66).u8(0x55).u8(0x44);
  EXPECT_EQ(file(u"out.tzv.block.0.0.0"), expected.data);
  EXPECT_EQ(s.writer.getColorAttributeIndex(), 8);
  EXPECT_EQ(s.writer.getIntensityAttributeIndex(), -1);
}

TEST_F(IntakeTest, FirstPointLiesAtMinusSixteenTilesFromItsBlockCentre) {
  WriterSetup s(&storage_, u"out.tzv", 0.3);
  s.writer.begin(nullptr);
  s.add(0, 0, 0);
  flushAll(s.writer);
  EXPECT_EQ(file(u"out.tzv.block.0.0.0"), Bytes().f32(-4.8f).f32(-4.8f).f32(-4.8f).data);
}

TEST_F(IntakeTest, GeographicTileSizeFollowsTheFirstLatitude) {
  WriterSetup s(&storage_, u"out.tzv", 1.0, Strings::NULL_STRING, true);
  s.writer.begin(nullptr);
  s.add(10.0, 60.0, 5.0);
  const Coordinate* c = s.writer.getTileGrid()->getCellSize();
  EXPECT_NEAR(c->getX(), 1.8e-5, 1e-12);
  EXPECT_NEAR(c->getY(), 9.0e-6, 1e-12);
  EXPECT_EQ(c->getZ(), 1.0);
  EXPECT_EQ(s.writer.getBlockGrid()->getCellSize()->getY(), 32 * c->getY());
}

TEST_F(IntakeTest, BlockFilesStartWithTheTemporaryPrefix) {
  struct Case {
    String folder;
    String file;
  } cases[] = {
      {Strings::NULL_STRING, u"C:\\out\\scan.tzv.block.0.0.0"},
      {u"C:\\work", u"C:\\work/tzv_block.block.0.0.0"},
  };
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"C:\\out\\scan.tzv", 1.0, c.folder);
    s.writer.begin(nullptr);
    s.add(0, 0, 0);
    flushAll(s.writer);
    EXPECT_EQ(storage.files.count(c.file), 1u) << Strings::toUtf8(c.file);
  }
}

TEST_F(IntakeTest, UnusablePointsAreRefusedAndLeaveNoTrace) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    double cellSize;
    bool geographic;
    double x, y, z;
    std::string message;
  } cases[] = {
      {1.0, false, nan, 0, 0,
       "Cannot add point 2 (nan,0.000000,0.000000) to 'out.tzv': a "
       "coordinate is not a finite number"},
      {1.0, false, 0, inf, 0,
       "Cannot add point 2 (0.000000,inf,0.000000) to 'out.tzv': a "
       "coordinate is not a finite number"},
      {1.0, false, 0, 0, -inf, "a coordinate is not a finite number"},
      {1.0, false, 3e9, 0, 0,
       "Cannot add point 2 (3000000000.000000,0.000000,0.000000) to "
       "'out.tzv': its tile index leaves the signed 32-bit range"},
      {1e-3, false, 0, 0, -2.2e6, "its tile index leaves the signed 32-bit range"},
  };
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", c.cellSize, Strings::NULL_STRING, c.geographic);
    s.writer.begin(nullptr);
    s.add(0, 0, 0);
    EXPECT_THAT(failure([&] { s.add(c.x, c.y, c.z); }), HasSubstr(c.message));
    EXPECT_EQ(s.writer.getPointCount().value(), 1);
    EXPECT_EQ(s.writer.getBlockMap()->size(), 1);
    EXPECT_EQ(s.writer.getBounds()->getMaxX(), 0.0);
    s.add(0.5, 0.5, 0.5);
    EXPECT_EQ(s.writer.getPointCount().value(), 2);
  }
}

// The caller checks a coordinate against limits the first point fixed; they must refuse exactly
// the coordinates whose tile index floor((v - p0) / c) leaves the signed 32-bit range: the
// doubles a few steps on each side of both ends of the range, for grids whose divisions round.
TEST_F(IntakeTest, TheTileIndexRangeEndsWhereItsDivisionLeavesIt) {
  const struct {
    double origin, cellSize;
  } grids[] = {{0.0, 1.0}, {0.1, 0.3}, {-7.25, 1e-3}, {1e6 + 0.5, 7e-5}};
  for (const auto& g : grids) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", g.cellSize);
    s.writer.begin(nullptr);
    s.add(g.origin, g.origin, g.origin);
    int64_t taken = 1;
    for (double end : {-2147483648.0, 2147483648.0}) {
      double v = g.origin + end * g.cellSize;
      for (int step = 0; step < 4; ++step) v = std::nextafter(v, -INFINITY);
      for (int step = 0; step < 8; ++step, v = std::nextafter(v, INFINITY)) {
        const double q = (v - g.origin) / g.cellSize;
        const bool inRange = q >= -2147483648.0 && q < 2147483648.0;
        const std::string what = failure([&] { s.add(v, g.origin, g.origin); });
        EXPECT_EQ(what == "<no error>", inRange) << g.cellSize << ": " << v << " " << what;
        taken += inRange ? 1 : 0;
      }
    }
    EXPECT_EQ(s.writer.getPointCount().value(), taken) << g.cellSize;
  }
}

TEST_F(IntakeTest, ACellSizeThatIsNoPositiveFiniteNumberIsRefusedAtOnce) {
  const double cases[] = {0.0, -0.0, -1.0, nan(""), INFINITY, -INFINITY};
  for (double cellSize : cases) {
    tzv_testing::MemoryStorage storage;
    const std::string what = failure(
        [&] { TZVWriter(&storage, u"out.tzv", Strings::NULL_STRING, u"", false, cellSize); });
    EXPECT_THAT(what,
                HasSubstr("Cannot write pointcloud file 'out.tzv' with the metric cell size "))
        << cellSize;
    EXPECT_THAT(what, HasSubstr("which is not a positive finite number")) << cellSize;
    EXPECT_TRUE(storage.files.empty());
  }
}

TEST_F(IntakeTest, FirstPointMustGiveAPositiveTileSize) {
  // A geographic writer's tile size depends on the latitude of its first point.
  struct Case {
    double cellSize;
    bool geographic;
    double latitude;
  } cases[] = {{1.0, true, 100.0}, {1.0, true, nan("")}};
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", c.cellSize, Strings::NULL_STRING, c.geographic);
    s.writer.begin(nullptr);
    const std::string what = failure([&] { s.add(1.0, c.latitude, 0.0); });
    EXPECT_THAT(what, HasSubstr("Cannot add point 1 ("));
    if (std::isfinite(c.latitude)) {
      EXPECT_THAT(what, HasSubstr("which is not a positive finite number"));
    }
    EXPECT_EQ(s.writer.getPointCount().value(), 0);
  }
}

TEST_F(IntakeTest, PointsNeedABegunWriter) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  EXPECT_EQ(failure([&] { s.add(0, 0, 0); }), "Cannot add a point before the writer is begun");
  s.writer.begin(nullptr);
  EXPECT_EQ(failure([&] { s.writer.begin(nullptr); }), "The writer of 'out.tzv' is already begun");
}

TEST_F(IntakeTest, BeginAndTheFirstPointLogTheSetUp) {
  WriterSetup s(&storage_, u"out.tzv", 2.0);
  s.attribute(u"Intensity", AttributeType::Int2);
  s.writer.setWriteOption(u"b", u"2");
  s.writer.setWriteOption(u"a", u"0");
  s.writer.setWriteOption(u"a", u"1");
  s.writer.setDensityFilterLevel0(false);
  const std::string log = tzv_test::consoleLog([&] {
    s.writer.begin(nullptr);
    s.add(1, 2, 3);
  });
  const char* lines[] = {
      "TZVWriter : Writing pointcloud file 'out.tzv' (version 3)",
      "TZVWriter : Write option 'a' = '1'",
      "TZVWriter : Write option 'b' = '2'",
      "TZVWriter : The pointcloud CRS is 4326 (geographic? false)",
      "TZVWriter : Density filter for level 0? false",
      "TZVWriter : The metric cell size is 2.000000",
      "TZVWriter : The target point cloud has 1 attributes:",
      "TZVWriter : Attribute 0 is [PointAttribute:name='Intensity',type=int2,default="
      "[AttributeValue:type=int2,value=0]]",
      "TZVWriter : The block size is 32x32x32 tiles",
      "TZVWriter : Reading all source points",
      "TZVWriter : Grid origin x is 1.000000",
      "TZVWriter : Grid size z is 2.000000",
      "TZVWriter : Tile grid is [Grid:p0=(1.000000,2.000000,3.000000),size=(2.000000,2.000000,"
      "2.000000)]",
      "TZVWriter : Block grid is [Grid:p0=(1.000000,2.000000,3.000000),size=(64.000000,"
      "64.000000,64.000000)]",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Write option 'a' = '0'"), std::string::npos);
}

TEST_F(IntakeTest, ProgressLineEvery250000Points) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.begin(nullptr);
  const std::string log = tzv_test::consoleLog([&] {
    for (int i = 0; i < 250001; ++i) s.add(0.001 * (i % 1000), 0, 0);
  });
  // 250000 records of 12 bytes fill a buffer doubled from 1024 to 4194304 bytes.
  EXPECT_THAT(log, HasSubstr("TZVWriter : Point 250000 (in 1 blocks, memory 4194304)\n"));
  EXPECT_EQ(log.find("TZVWriter : Point "), log.rfind("TZVWriter : Point "));
}

// Each line gives the memory the block buffers hold at its point, though the appends of its batch
// may still run: points in random order over 50 blocks, a line every 5000 points and a flush
// every 12500, so that the buffers cross doublings, start again after a flush, and most blocks
// get no record for a while after it.
TEST_F(IntakeTest, ProgressLinesGiveTheMemoryTheBuffersHold) {
  for (int threads : {1, 3, 8}) {
    halvorn_system_runtime::WorkerPool pool(threads);
    tzv_testing::MemoryStorage storage;
    std::vector<std::string> expected;
    const std::string log = tzv_test::consoleLog([&] {
      WriterSetup s(&storage, u"out.tzv", 1.0);
      s.attribute(u"Color", AttributeType::Color);
      s.attribute(u"Intensity", AttributeType::Int2);
      s.writer.setWorkerPool(&pool);
      s.writer.setIntakeIntervals(5000, 12500);
      s.writer.begin(nullptr);
      uint32_t state = 77;
      for (int i = 1; i <= 30000; ++i) {
        state = state * 1664525u + 1013904223u;
        // After the flush at 12500 the points keep to one corner block for a while.
        const int span = i > 12500 && i <= 17000 ? 3000 : 12800;
        s.add((state >> 8) % span * 0.01, (state >> 2) % span * 0.01, (state % 400) * 0.01);
        // At 25000 the flush follows the line in the same call.
        if (i % 5000 != 0 || i % 12500 == 0) continue;
        StringMap<OutputStreamBlock>* blocks = s.writer.getBlockMap();
        int64_t memory = 0;
        for (OutputStreamBlock* b : blocks->values()) memory += b->getMemorySize();
        expected.push_back("Point " + std::to_string(i) + " (in " + std::to_string(blocks->size()) +
                           " blocks, memory " + std::to_string(memory) + ")\n");
      }
    });
    ASSERT_EQ(expected.size(), 5u);
    for (const std::string& line : expected) {
      EXPECT_THAT(log, HasSubstr("TZVWriter : " + line)) << threads << " threads";
    }
  }
}

}  // namespace

namespace {

// A storage whose n-th opening of a block file for writing fails (0: none fails).
class FailingStorage : public tzv_testing::MemoryStorage {
 public:
  int failAt = 0;
  halvorn_system_io::OutStream* createOutputStream(const String& fileName, bool append) override {
    if (Strings::toUtf8(fileName).find(".block.") != std::string::npos && ++opened_ == failAt) {
      halvorn_system_runtime::Assert::fail(u"Cannot write '" + fileName + u"': disk full");
    }
    return MemoryStorage::createOutputStream(fileName, append);
  }

 private:
  int opened_ = 0;
};

// Points in random order over a box of the given metres (tiles of 1 m, blocks of 32 m), refused
// points (a NaN y) before the points of the given numbers, progress lines and flushes every so
// many points (0: the writer's own).
struct Scenario {
  const char* name;
  int points;
  int xSpan, ySpan, zSpan;
  std::vector<int> refusedBefore;
  int logInterval, flushInterval;
  // The block file opening that fails (0: none).
  int failAt;
};

struct Written {
  std::map<String, std::string> blockFiles;
  std::map<String, std::string> files;
  std::string log;
  std::vector<std::string> refusals;
  std::vector<String> blocks;
  int64_t pointCount = 0;
  std::string bounds;
};

// What fn raises ("<no error>" for nothing), without capturing the output.
std::string raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// With `routerFails`, the intake's own thread cannot start: the caller routes every batch.
Written writeOn(int threads, const Scenario& c, bool routerFails = false) {
  halvorn_system_runtime::WorkerPool pool(threads);
  std::optional<test_support::FailingThreadStarts> starts;
  if (routerFails) starts.emplace(0, 1);
  FailingStorage storage;
  storage.failAt = c.failAt;
  Written w;
  w.log = tzv_test::consoleLog([&] {
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Color", AttributeType::Color);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.attribute(u"Classification", AttributeType::Int1, 0);
    s.writer.setWorkerPool(&pool);
    if (c.logInterval > 0) s.writer.setIntakeIntervals(c.logInterval, c.flushInterval);
    s.writer.begin(nullptr);
    uint32_t state = 2024;
    size_t refused = 0;
    for (int i = 0; i < c.points; ++i) {
      state = state * 1664525u + 1013904223u;
      const double x = (state >> 8) % (c.xSpan * 100) * 0.01;
      const double y = (state >> 2) % (c.ySpan * 100) * 0.01;
      const double z = (state % (c.zSpan * 100)) * 0.01;
      if (refused < c.refusedBefore.size() && c.refusedBefore[refused] == i) {
        ++refused;
        w.refusals.push_back(raised([&] { s.add(x, std::nan(""), z); }));
        // The check's own notice goes into the log too.
        halvorn_system_runtime::Console::println(u"Test", u"refused");
      }
      CloudPoint* p = s.point(x, y, z, static_cast<int>(state & 0xFFFFFF), i % 65536);
      p->getAttributeValue(0)->setInt1(i % 7);
      if (c.failAt == 0) {
        s.writer.addPoint(p);
        continue;
      }
      // After the failed flush the intake is left as it is.
      const std::string what = raised([&] { s.writer.addPoint(p); });
      if (what != "<no error>") {
        w.refusals.push_back(what);
        break;
      }
    }
    w.pointCount = s.writer.getPointCount().value();
    w.bounds = Strings::toUtf8(s.writer.getBounds()->toString());
    w.blocks = s.writer.getBlockMap()->keys();
    if (c.failAt > 0) return;
    // The block files as level 0 reads them, then what level 0 makes of them.
    for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) block->flush();
    w.blockFiles = storage.files;
    s.runLevel0();
  });
  // Without the time of each line.
  w.log = std::regex_replace(w.log, std::regex("t:[0-9]+ "), "");
  w.files = storage.files;
  return w;
}

}  // namespace

// The intake and level 0 on several threads give the files, blocks, bounds, log lines and
// refusals of one thread: points in random order over a dozen blocks past a progress line, over
// hundreds of blocks with lines and flushes inside batches, and with a flush that fails.
TEST(IntakeThreadsTest, SeveralThreadsGiveTheFilesAndLinesOfOne) {
  const Scenario cases[] = {
      // Refused points while a batch is half staged and right after the progress line.
      {"a dozen blocks", 270000, 100, 100, 4, {1000, 250000}, 0, 0, 0},
      // A line every 5000 points, a flush at 12500 (inside a batch) and every 12500 after.
      {"hundreds of blocks", 60000, 9600, 4, 4, {2000, 12500, 30001}, 5000, 12500, 0},
      // The third block file written fails: in the first flush, which leaves the batch unfinished.
      {"a failed flush", 30000, 9600, 4, 4, {}, 5000, 12500, 3},
  };
  for (const Scenario& c : cases) {
    const Written one = writeOn(1, c);
    if (c.logInterval == 0) {
      EXPECT_THAT(one.log, HasSubstr("Point 250000 (in ")) << c.name;
    } else {
      EXPECT_THAT(one.log, HasSubstr("Point 5000 (in ")) << c.name;
      EXPECT_THAT(one.log, HasSubstr("Flushing ")) << c.name;
    }
    if (c.failAt > 0) {
      ASSERT_EQ(one.refusals.size(), 1u) << c.name;
      EXPECT_THAT(one.refusals[0], HasSubstr("disk full")) << c.name;
      EXPECT_EQ(one.pointCount, 12500) << c.name;
    } else {
      ASSERT_EQ(one.refusals.size(), c.refusedBefore.size()) << c.name;
      EXPECT_THAT(one.refusals.back(), HasSubstr("Cannot add point " +
                                                 std::to_string(c.refusedBefore.back() + 1) + " ("))
          << c.name;
      EXPECT_EQ(one.pointCount, c.points) << c.name;
    }
    for (int threads : {2, 3, 8, -4}) {
      // -4: four threads, of which the intake's own does not start.
      testing::internal::CaptureStderr();
      const Written other = writeOn(std::abs(threads), c, threads < 0);
      const std::string told = testing::internal::GetCapturedStderr();
      EXPECT_EQ(told, threads > 0 ? ""
                                  : "TZVWriter: the intake's thread could not be started "
                                    "(Resource temporarily unavailable); the points are routed "
                                    "on the caller\n")
          << c.name;
      EXPECT_EQ(other.log, one.log) << c.name << ", " << threads << " threads";
      EXPECT_EQ(other.refusals, one.refusals) << c.name << ", " << threads << " threads";
      EXPECT_EQ(other.blocks, one.blocks) << c.name << ", " << threads << " threads";
      EXPECT_EQ(other.bounds, one.bounds) << c.name << ", " << threads << " threads";
      EXPECT_EQ(other.pointCount, one.pointCount) << c.name << ", " << threads << " threads";
      EXPECT_TRUE(other.blockFiles == one.blockFiles) << c.name << ", " << threads << " threads";
      EXPECT_TRUE(other.files == one.files) << c.name << ", " << threads << " threads";
    }
  }
}

namespace {

// What a writer holds after taking points: its count, bounds, blocks and their files, and the
// file it finishes.
struct Held {
  int64_t points = 0;
  std::string bounds;
  std::vector<String> blocks;
  std::map<String, std::string> blockFiles;
  std::string output;
};

// Up to `points` points in random order over 48 blocks, a flush every `flushInterval` points,
// on `threads` threads; the block buffers' `failAt`-th allocation fails, or the `openFailsAt`-th
// opening of a block file (0: none). Stops at the first failure, which must be that one.
Held takePoints(int threads, int points, int failAt, int openFailsAt = 0,
                int flushInterval = 120000) {
  halvorn_system_runtime::WorkerPool pool(threads);
  FailingStorage storage;
  storage.failAt = openFailsAt;
  WriterSetup s(&storage, u"out.tzv", 1.0);
  s.attribute(u"Color", AttributeType::Color);
  s.attribute(u"Intensity", AttributeType::Int2);
  s.attribute(u"Classification", AttributeType::Int1, 0);
  s.writer.setWorkerPool(&pool);
  s.writer.setIntakeIntervals(TZVWriter::kLogInterval, flushInterval);
  if (failAt > 0) s.writer.setBlockBufferPool(std::make_unique<FailingBufferPool>(failAt));
  s.writer.begin(nullptr);
  std::string error = "<no error>";
  uint32_t state = 31;
  for (int i = 0; i < points && error == "<no error>"; ++i) {
    state = state * 1664525u + 1013904223u;
    CloudPoint* p = s.point((state >> 8) % 16000 * 0.01, (state >> 3) % 9600 * 0.01,
                            (state % 300) * 0.01, static_cast<int>(state & 0xFFFFFF), i % 65536);
    p->getAttributeValue(0)->setInt1(i % 7);
    try {
      s.writer.addPoint(p);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // A failure in the last batch comes out when the points are taken in.
  if (error == "<no error>") {
    try {
      s.writer.getBounds();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  const std::string cause = failAt > 0 ? "std::bad_alloc" : openFailsAt > 0 ? "disk full" : "";
  if (cause.empty()) {
    EXPECT_EQ(error, "<no error>") << threads << " threads";
  } else {
    EXPECT_THAT(error, HasSubstr(cause)) << threads << " threads";
  }
  Held held;
  held.points = s.writer.getPointCount().value();
  held.bounds = Strings::toUtf8(s.writer.getBounds()->toString());
  held.blocks = s.writer.getBlockMap()->keys();
  int64_t inBlocks = 0;
  for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) {
    inBlocks += block->getPointCount().value();
    block->flush();
  }
  EXPECT_EQ(inBlocks, held.points);
  held.blockFiles = storage.files;
  EXPECT_EQ(s.writer.finish(nullptr), Strings::NULL_STRING);
  held.output = storage.files[u"out.tzv"];
  return held;
}

}  // namespace

// After an append fails for want of memory (in a worker or on the caller) or a flush fails, the
// writer holds the points before the first one not appended, and nothing of those after: their
// count, bounds, blocks and records are those of a writer given only them, and it finishes into
// that writer's file. One test per failing allocation, so that they run side by side.
class IntakeFailureTest : public ::testing::TestWithParam<int> {};

constexpr int kIntakeFailurePoints = 200000;

TEST_P(IntakeFailureTest, AFailureLeavesExactlyThePointsAppended) {
  const int failAt = GetParam();
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + ", " + std::to_string(threads) +
                 " threads");
    const Held failed = takePoints(threads, kIntakeFailurePoints, failAt);
    EXPECT_LT(failed.points, kIntakeFailurePoints);
    const Held expected = takePoints(1, static_cast<int>(failed.points), 0);
    EXPECT_EQ(failed.points, expected.points);
    EXPECT_EQ(failed.bounds, expected.bounds);
    EXPECT_EQ(failed.blocks, expected.blocks);
    EXPECT_TRUE(failed.blockFiles == expected.blockFiles);
    EXPECT_TRUE(failed.output == expected.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Allocations, IntakeFailureTest, ::testing::Values(1, 7, 60, 300));

// A flush whose twentieth block file cannot be opened: every point before it is appended, and
// the blocks not yet flushed keep their records for the finish. The flush comes once every block
// has points.
TEST(IntakeFlushFailureTest, AFailedFlushLeavesExactlyThePointsAppended) {
  constexpr int kFlush = 30000;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE("a failed flush, " + std::to_string(threads) + " threads");
    const Held failed = takePoints(threads, kIntakeFailurePoints, 0, 20, kFlush);
    EXPECT_EQ(failed.points, kFlush);
    // Blocks after the one whose file failed were not flushed.
    EXPECT_GT(failed.blocks.size(), 20u);
    const Held expected = takePoints(1, kFlush, 0, 0, kFlush);
    EXPECT_EQ(failed.bounds, expected.bounds);
    EXPECT_EQ(failed.blocks, expected.blocks);
    EXPECT_TRUE(failed.blockFiles == expected.blockFiles);
    EXPECT_TRUE(failed.output == expected.output);
  }
}
