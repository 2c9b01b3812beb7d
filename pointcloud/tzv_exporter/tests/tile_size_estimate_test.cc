#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/platform/threads.h>
#include "../../runtime/tests/check_failure.h"
#include "../src/cell_sketch.h"
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "test_support/failing_thread_starts.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::Console;

namespace {

struct XYZ {
  double x, y, z;
};

// Runs an estimate over the points with console logging on and keeps the messages it logged.
class EstimateRun {
 public:
  explicit EstimateRun(double d = 0.125, int capacity = VoxelCounter::kCapacity,
                       WorkerPool* pool = nullptr)
      : estimate(1.0, 1.0, 1.0, d, capacity, pool), point(CloudPoint::create(nullptr)) {}

  double run(const std::vector<XYZ>& points) {
    Console::logging = true;
    testing::internal::CaptureStdout();
    estimate.begin(nullptr);
    for (const XYZ& p : points) add(p);
    double result = estimate.end(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    Console::logging = false;
    std::istringstream lines(out);
    const std::string module = " TileSizeEstimate : ";
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(module);
      EXPECT_EQ(line.rfind("t:", 0), 0u) << line;
      if (at != std::string::npos) messages.push_back(line.substr(at + module.size()));
    }
    return result;
  }

  void add(const XYZ& p) {
    point->setX(p.x);
    point->setY(p.y);
    point->setZ(p.z);
    estimate.addPoint(point.get());
  }

  bool logged(const std::string& message) const {
    for (const std::string& m : messages) {
      if (m == message) return true;
    }
    return false;
  }

  // The messages from the first one equal to `from`, `count` of them.
  std::vector<std::string> from(const std::string& first, size_t count) const {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i] == first) {
        return std::vector<std::string>(messages.begin() + i,
                                        messages.begin() + std::min(messages.size(), i + count));
      }
    }
    return {};
  }

  TileSizeEstimate estimate;
  std::unique_ptr<CloudPoint> point;
  std::vector<std::string> messages;
};

}  // namespace

TEST(TileSizeEstimateTest, NoPointsFindsNoLevel) {
  EstimateRun run;
  EXPECT_EQ(run.run({}), 0.0);
  ASSERT_GE(run.messages.size(), 4u);
  EXPECT_EQ(run.messages[0], "Estimating tile size...");
  EXPECT_EQ(run.messages[1], "Read all 0 points");
  EXPECT_EQ(run.messages[2], "The voxel filter eliminated 0 points");
  EXPECT_EQ(run.messages[3].rfind("Estimated tile size in ", 0), 0u);
  EXPECT_EQ(run.from("Intermediate 1 (last) point counts are:", 11),
            (std::vector<std::string>{
                "Intermediate 1 (last) point counts are:", "Level 0, tileSize 0.125: 0 / 0.00 %",
                "Level 1, tileSize 0.250: 0 / 0.00 %", "Level 2, tileSize 0.500: 0 / 0.00 %",
                "Level 3, tileSize 1.000: 0 / 0.00 %", "Level 4, tileSize 2.000: 0 / 0.00 %",
                "Level 5, tileSize 4.000: 0 / 0.00 %", "Level 6, tileSize 8.000: 0 / 0.00 %",
                "Level 7, tileSize 16.000: 0 / 0.00 %", "Tile count is 0",
                // No average line for a last group without tiles.
                "Processed all source points"}));
  EXPECT_EQ(run.from("Tile size is 0.125000", 6),
            (std::vector<std::string>{"Tile size is 0.125000", "Read all 0 points",
                                      "The aggregated point counts are:", "Found 0 levels",
                                      "Finding the first level with a 10 percent point count drop",
                                      "Failed to find the best level"}));
  EXPECT_EQ(run.messages.back(), "Failed to find the best level");
  EXPECT_EQ(run.estimate.getLevelTotal(), 0);
  EXPECT_EQ(run.estimate.getBestLevel(), -1);
}

TEST(TileSizeEstimateTest, TwoPointsOneApartKeepTheirShare) {
  EstimateRun run;
  EXPECT_EQ(run.run({{5.0, 2.0, 1.0}, {6.0, 2.0, 1.0}}), 0.0);
  std::vector<std::string> group = run.from("Intermediate 1 (last) point counts are:", 12);
  EXPECT_EQ(group, (std::vector<std::string>{
                       "Intermediate 1 (last) point counts are:",
                       "Level 0, tileSize 0.125: 2 / 100.00 %",
                       "Level 1, tileSize 0.250: 2 / 100.00 %",
                       "Level 2, tileSize 0.500: 2 / 100.00 %",
                       "Level 3, tileSize 1.000: 2 / 100.00 %",
                       "Level 4, tileSize 2.000: 2 / 100.00 %",
                       "Level 5, tileSize 4.000: 2 / 100.00 %",
                       "Level 6, tileSize 8.000: 2 / 100.00 %",
                       // Tiles 0 and 8 have the parents 0 and 4: two, and the ladder ends.
                       "Level 7, tileSize 16.000: 2 / 100.00 %",
                       "Tile count is 2",
                       "Average tile point count is 1.00",
                       "Processed all source points",
                   }));
  std::vector<std::string> totals = run.from("The aggregated point counts are:", 19);
  ASSERT_EQ(totals.size(), 19u);
  EXPECT_EQ(totals[1], "Level 0, tileSize 0.125, point count 2 / 100.00 %");
  EXPECT_EQ(totals[8], "Level 7, tileSize 16.000, point count 2 / 100.00 %");
  EXPECT_EQ(totals[9], "Found 8 levels");
  EXPECT_EQ(totals[10], "Finding the first level with a 10 percent point count drop");
  EXPECT_EQ(totals[11], "Level 0 drop-to-next is 0.00");
  EXPECT_EQ(totals[17], "Level 6 drop-to-next is 0.00");
  EXPECT_EQ(totals[18], "Failed to find the best level");
  EXPECT_EQ(run.estimate.getLevelTotal(), 8);
}

TEST(TileSizeEstimateTest, ALineOfAThousandPointsFindsLevelTwo) {
  std::vector<XYZ> points;
  for (int k = 0; k < 1000; ++k) points.push_back({k / 128.0, 0.0, 0.0});
  EstimateRun run;
  EXPECT_EQ(run.run(points), 0.5);
  const int64_t expected[] = {1000, 1000, 1000, 500, 250, 125, 63, 32, 16, 8};
  for (int level = 0; level < 10; ++level) {
    EXPECT_EQ(run.estimate.getLevelCount(level), expected[level]) << level;
  }
  EXPECT_EQ(run.estimate.getLevelCount(10), 0);
  EXPECT_TRUE(run.logged("Tile count is 63"));
  EXPECT_TRUE(run.logged("Average tile point count is 15.87"));
  EXPECT_TRUE(run.logged("Level 9, tileSize 64.000: 8 / 0.80 %"));
  EXPECT_TRUE(run.logged("Level 3, tileSize 1.000, point count 500 / 50.00 %"));
  EXPECT_TRUE(run.logged("Found 10 levels"));
  EXPECT_EQ(run.from("Level 0 drop-to-next is 0.00", 5),
            (std::vector<std::string>{
                "Level 0 drop-to-next is 0.00", "Level 1 drop-to-next is 0.00",
                "Level 2 drop-to-next is 50.00", "Found best level 2, tile size 0.500000"}));
  EXPECT_FALSE(run.logged("Failed to find the best level"));
  EXPECT_EQ(run.estimate.getBestLevel(), 2);
  EXPECT_EQ(run.estimate.getGroupNumber(), 1);
}

TEST(TileSizeEstimateTest, ADropOfExactlyTenPointsQualifies) {
  // Nine points 1/32 apart and one 1/64 past the first: distinct up to cells of 1/64 (level 3),
  // one pair shares a cell of 1/32 (level 4): shares 100, 100, 100, 100, 90.
  std::vector<XYZ> points;
  for (int k = 0; k < 9; ++k) points.push_back({k / 32.0, 0.0, 0.0});
  points.push_back({1.0 / 64, 0.0, 0.0});
  EstimateRun run;
  EXPECT_EQ(run.run(points), 1.0);
  EXPECT_EQ(run.estimate.getLevelCount(3), 10);
  EXPECT_EQ(run.estimate.getLevelCount(4), 9);
  EXPECT_TRUE(run.logged("Level 3 drop-to-next is 10.00"));
  EXPECT_TRUE(run.logged("Found best level 3, tile size 1.000000"));
}

TEST(TileSizeEstimateTest, OneLocationNeverDrops) {
  std::vector<XYZ> points(50, XYZ{-3.5, 7.25, 100.0});
  EstimateRun run;
  EXPECT_EQ(run.run(points), 0.0);
  EXPECT_TRUE(run.logged("The voxel filter eliminated 49 points"));
  EXPECT_TRUE(run.logged("Level 0, tileSize 0.125: 1 / 2.00 %"));
  EXPECT_TRUE(run.logged("Level 7, tileSize 16.000: 1 / 2.00 %"));
  EXPECT_FALSE(run.logged("Level 8, tileSize 32.000: 1 / 2.00 %"));
  EXPECT_TRUE(run.logged("Average tile point count is 50.00"));
  EXPECT_TRUE(run.logged("Found 8 levels"));
  EXPECT_TRUE(run.logged("Failed to find the best level"));
}

TEST(TileSizeEstimateTest, TileBoundariesAndCells) {
  struct Case {
    const char* name;
    std::vector<XYZ> points;
    int64_t accepted, level0, level6;
  };
  const double d = 0.125;
  const Case cases[] = {
      // On the boundary: the upper tile, cell 0, so the third point repeats the second.
      {"boundary", {{0, 0, 0}, {d, 0, 0}, {d + d / 64 * 0.5, 0, 0}}, 2, 2, 2},
      {"just below", {{0, 0, 0}, {d - 1e-9, 0, 0}}, 2, 2, 1},
      // Negative offsets tile downwards: tile -1, cell 63.
      {"below the origin", {{0, 0, 0}, {-1e-9, 0, 0}, {-d / 64 * 0.5, 0, 0}}, 2, 2, 2},
      // Each axis has its own tile and cell.
      {"axes", {{0, 0, 0}, {0, d / 64, 0}, {0, 0, d / 64}, {0, 0, d}}, 4, 4, 2},
  };
  for (const Case& c : cases) {
    EstimateRun run(d);
    run.run(c.points);
    EXPECT_EQ(run.estimate.getAcceptedCount(), c.accepted) << c.name;
    EXPECT_EQ(run.estimate.getLevelCount(0), c.level0) << c.name;
    EXPECT_EQ(run.estimate.getLevelCount(6), c.level6) << c.name;
  }
}

TEST(TileSizeEstimateTest, PointsAnywhereInSpaceAreTiled) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EstimateRun run;
  run.run({{0, 0, 0},
           {nan, 0, 0},
           {inf, 0, 0},
           {-inf, -inf, -inf},
           {1e300, -1e300, 1e30},
           {2e300, -1e300, 1e30},
           {0, nan, nan}});
  EXPECT_EQ(run.estimate.getReadCount(), 7);
  // NaN offsets land in the first point's tile and cell; far points on the border tiles.
  EXPECT_EQ(run.estimate.getAcceptedCount(), 4);
  EXPECT_EQ(run.estimate.getLevelCount(0), 4);
}

TEST(TileSizeEstimateTest, MillionsAreReported) {
  EstimateRun run;
  Console::logging = true;
  testing::internal::CaptureStdout();
  run.estimate.begin(nullptr);
  for (int i = 0; i < 999999; ++i) run.add({0, 0, 0});
  std::string before = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  run.add({0, 0, 0});
  std::string at = testing::internal::GetCapturedStdout();
  Console::logging = false;
  EXPECT_EQ(before.find("million"), std::string::npos);
  EXPECT_NE(at.find(" TileSizeEstimate : Read 1 million points\n"), std::string::npos);
}

TEST(TileSizeEstimateTest, AFullCounterClosesTheGroupBeforeThePointIsTiled) {
  // Entries 1 to 3 of a counter of 4: three cells fill it.
  EstimateRun run(0.125, 4);
  const double cell = 0.125 / 64;
  run.run({{0, 0, 0},
           {cell, 0, 0},
           {2 * cell, 0, 0},
           // Finds the counter full: counted in group 1 (4 points), tiled in group 2.
           {3 * cell, 0, 0},
           // The first tile of group 2 deduplicates like every other tile.
           {3 * cell, 0, 0},
           // A cell that group 1 held is new to group 2.
           {0, 0, 0}});
  EXPECT_EQ(run.from("The voxel buffer is full", 6),
            (std::vector<std::string>{
                "The voxel buffer is full", "The total number of read points: 4",
                "The number of intermediate points: 4", "The number of intermediate voxels: 3",
                "Intermediate 1 point counts are:", "Level 0, tileSize 0.125: 3 / 75.00 %"}));
  EXPECT_TRUE(run.logged("Average tile point count is 4.00"));
  // Group 2: two points counted (the fifth and the sixth), two cells.
  EXPECT_TRUE(run.logged("Intermediate 2 (last) point counts are:"));
  EXPECT_TRUE(run.logged("Level 0, tileSize 0.125: 2 / 100.00 %"));
  EXPECT_TRUE(run.logged("Average tile point count is 2.00"));
  EXPECT_EQ(run.estimate.getGroupNumber(), 2);
  EXPECT_EQ(run.estimate.getAcceptedCount(), 5);
  EXPECT_TRUE(run.logged("The voxel filter eliminated 1 points"));
  // Totals over both groups, each cell once: 4 cells at level 0, 2 at level 1, one at level 2.
  EXPECT_EQ(run.estimate.getLevelCount(0), 4);
  EXPECT_EQ(run.estimate.getLevelCount(1), 2);
  EXPECT_EQ(run.estimate.getLevelCount(2), 1);
  EXPECT_TRUE(run.logged("Level 0, tileSize 0.125, point count 4 / 66.67 %"));
  EXPECT_TRUE(run.logged("Level 2, tileSize 0.500, point count 1 / 16.67 %"));
}

namespace {

// The line of 1000 points 1/128 apart along x.
class Line : public TileSizeEstimate::PointSource {
 public:
  Line() : point_(CloudPoint::create(nullptr)) {}
  CloudPoint* nextPoint() override {
    if (k_ == 1000) return nullptr;
    point_->setX(k_++ / 128.0);
    return point_.get();
  }

 private:
  std::unique_ptr<CloudPoint> point_;
  int k_ = 0;
};

// Asks to cancel once it has been asked `after` times.
class Canceller : public ProgressListener {
 public:
  explicit Canceller(int after) : after_(after) {}
  int beginTask(const String&, double, double) override { return 0; }
  int startTask(const String&) override { return 0; }
  void endTask(int, const String&) override {}
  void setProgress(int, double, const String&) override {}
  bool isCancelled(int taskId) override {
    EXPECT_EQ(taskId, 0);
    return ++asked_ >= after_;
  }
  int asked() const { return asked_; }

 private:
  int after_;
  int asked_ = 0;
};

}  // namespace

TEST(TileSizeEstimateTest, RunFeedsEveryPointOfTheSource) {
  Line line;
  TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
  EXPECT_EQ(estimate.run(&line, nullptr), 0.5);
  EXPECT_EQ(estimate.getReadCount(), 1000);

  Line again;
  Canceller never(1 << 30);
  TileSizeEstimate listened(1.0, 1.0, 1.0, 0.125);
  EXPECT_EQ(listened.run(&again, &never), 0.5);
  EXPECT_EQ(listened.getReadCount(), 1000);
  EXPECT_EQ(never.asked(), 1000);
}

TEST(TileSizeEstimateTest, RunStopsWhenCancelled) {
  // The listener is asked after each point; the estimate ends over the points taken so far.
  struct Case {
    int after;
    int64_t read;
    int levels;
    double result;
  };
  for (const Case& c : {
           Case{1, 1, 8, 0.0},         // one cell at every level: no drop
           Case{10, 10, 8, 0.5},       // 10 10 10 5 3 2 1 1
           Case{1000, 1000, 10, 0.5},  // cancelled at the last point: the whole line
       }) {
    Line line;
    Canceller canceller(c.after);
    TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
    EXPECT_EQ(estimate.run(&line, &canceller), c.result) << c.after;
    EXPECT_EQ(canceller.asked(), c.after);
    EXPECT_EQ(estimate.getReadCount(), c.read);
    EXPECT_EQ(estimate.getLevelCount(0), c.read);
    EXPECT_EQ(estimate.getLevelTotal(), c.levels) << c.after;
  }
}

TEST(TileSizeEstimateTest, ScalesApplyToTheOffsets) {
  // Scaled by 2, points 1/256 apart along y behave like the line of 1/128.
  TileSizeEstimate estimate(1.0, 2.0, 1.0, 0.125);
  auto point = std::unique_ptr<CloudPoint>(CloudPoint::create(nullptr));
  estimate.begin(nullptr);
  for (int k = 0; k < 1000; ++k) {
    point->setX(1.0);
    point->setY(10.0 + k / 256.0);
    estimate.addPoint(point.get());
  }
  EXPECT_EQ(estimate.end(nullptr), 0.5);
}

namespace {

// `count` points, each placed from the next number of a xorshift sequence from `seed`.
template <typename Place>
std::vector<XYZ> xorshiftPoints(int count, uint64_t seed, Place place) {
  std::vector<XYZ> points;
  uint64_t r = seed;
  for (int i = 0; i < count; ++i) {
    r ^= r << 13;
    r ^= r >> 7;
    r ^= r << 17;
    points.push_back(place(r));
  }
  return points;
}

// Points on the grid of cells (1/512 with d = 0.125) of a box of 4 x 1 x 1 tiles, in a scrambled
// order that meets many cells more than once.
std::vector<XYZ> scrambledGrid(int count) {
  return xorshiftPoints(count, 88172645463325252ULL, [](uint64_t r) {
    return XYZ{static_cast<double>(r % 256) / 512.0, static_cast<double>((r >> 8) % 64) / 512.0,
               static_cast<double>((r >> 14) % 4) / 512.0};
  });
}

// A cell of grid units as one number, each of its coordinates within +-2^20.
uint64_t cellKey(int64_t x, int64_t y, int64_t z) {
  constexpr int64_t kHalf = int64_t{1} << 20;
  EXPECT_TRUE(std::max({std::abs(x), std::abs(y), std::abs(z)}) < kHalf)
      << x << " " << y << " " << z;
  return static_cast<uint64_t>(x + kHalf) << 42 | static_cast<uint64_t>(y + kHalf) << 21 |
         static_cast<uint64_t>(z + kHalf);
}

// The read counts at which groups close: a group is full with capacity - 1 distinct cells, and
// the point that finds it so closes it.
std::vector<int64_t> closingPoints(const std::vector<XYZ>& points, int capacity) {
  std::vector<int64_t> closes;
  std::unordered_set<uint64_t> cells;
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<int>(cells.size()) == capacity - 1) {
      closes.push_back(static_cast<int64_t>(i) + 1);
      cells.clear();
    }
    cells.insert(cellKey(std::llround(points[i].x * 512), std::llround(points[i].y * 512),
                         std::llround(points[i].z * 512)));
  }
  return closes;
}

std::vector<int64_t> loggedClosings(const EstimateRun& run) {
  const std::string prefix = "The total number of read points: ";
  std::vector<int64_t> closes;
  for (const std::string& m : run.messages) {
    if (m.rfind(prefix, 0) == 0) closes.push_back(std::stoll(m.substr(prefix.size())));
  }
  return closes;
}

}  // namespace

TEST(TileSizeEstimateTest, GroupsCloseAtTheSamePointOnAnyNumberOfThreads) {
  const std::vector<XYZ> points = scrambledGrid(60000);
  // Budgets met point by point and budgets that fill inside a batch of points.
  for (int capacity : {40, 700, 4000, 25000, 30000}) {
    const std::vector<int64_t> expected = closingPoints(points, capacity);
    ASSERT_FALSE(expected.empty()) << capacity;
    std::vector<std::string> single;
    for (int threads : {1, 4}) {
      WorkerPool pool(threads);
      EstimateRun run(0.125, capacity, &pool);
      run.run(points);
      EXPECT_EQ(loggedClosings(run), expected) << capacity << " on " << threads;
      EXPECT_EQ(run.estimate.getGroupNumber(), static_cast<int>(expected.size()) + 1);
      // Everything but the time taken is logged alike.
      std::vector<std::string> messages;
      for (const std::string& m : run.messages) {
        if (m.rfind("Estimated tile size in ", 0) != 0) messages.push_back(m);
      }
      if (threads == 1) {
        single = messages;
      } else {
        EXPECT_EQ(messages, single) << capacity;
      }
    }
  }
}

// Without the log the estimate's thread closes the groups that whole batches fill, the caller only
// copying points: the counts, groups and result are those of the estimate that logs, on one
// thread, for groups that fill within a batch, across batches and not at all.
TEST(TileSizeEstimateTest, WithoutTheLogTheEstimatesThreadClosesTheGroups) {
  const std::vector<XYZ> points = scrambledGrid(300000);
  for (int capacity : {400, 4000, 30000, 70000}) {
    WorkerPool one(1);
    EstimateRun logged(0.125, capacity, &one);
    const double expected = logged.run(points);
    for (int threads : {2, 4}) {
      WorkerPool pool(threads);
      TileSizeEstimate quiet(1.0, 1.0, 1.0, 0.125, capacity, &pool);
      quiet.begin(nullptr);
      for (const XYZ& p : points) quiet.take(p.x, p.y, p.z);
      EXPECT_EQ(quiet.end(nullptr), expected) << capacity << " on " << threads;
      EXPECT_EQ(quiet.getReadCount(), logged.estimate.getReadCount()) << capacity;
      EXPECT_EQ(quiet.getAcceptedCount(), logged.estimate.getAcceptedCount()) << capacity;
      EXPECT_EQ(quiet.getGroupNumber(), logged.estimate.getGroupNumber()) << capacity;
      EXPECT_EQ(quiet.getBestLevel(), logged.estimate.getBestLevel()) << capacity;
      for (int level = 0; level < TileSizeEstimate::kMaxLevels; ++level) {
        EXPECT_EQ(quiet.getLevelCount(level), logged.estimate.getLevelCount(level))
            << capacity << " on " << threads << ", level " << level;
      }
    }
  }
}

// An estimate whose own thread cannot be started tiles on the caller, says so once, and logs what
// it logs with the thread; the next estimate starts its thread again.
TEST(TileSizeEstimateTest, AnEstimateWhoseThreadCannotStartTilesOnTheCaller) {
  const std::vector<XYZ> points = scrambledGrid(60000);
  auto untimed = [](const EstimateRun& run) {
    std::vector<std::string> messages;
    for (const std::string& m : run.messages) {
      if (m.rfind("Estimated tile size in ", 0) != 0) messages.push_back(m);
    }
    return messages;
  };
  WorkerPool pool(4);
  EstimateRun threaded(0.125, 700, &pool);
  threaded.run(points);
  test_support::FailingThreadStarts failing(0, 1);
  EstimateRun alone(0.125, 700, &pool);
  testing::internal::CaptureStderr();
  alone.run(points);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TileSizeEstimate: its thread could not be started (Resource temporarily "
            "unavailable); the points are tiled on the caller\n");
  EXPECT_EQ(untimed(alone), untimed(threaded));
  EXPECT_EQ(alone.estimate.getBestLevel(), threaded.estimate.getBestLevel());
  EstimateRun again(0.125, 700, &pool);
  testing::internal::CaptureStderr();
  again.run(points);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(untimed(again), untimed(threaded));
}

namespace {

// Per group, the distinct cells of 2^L grid units counted from the first point, for L from 0 up to
// the first level from 7 on with 8 or fewer, the groups closing as in closingPoints.
std::vector<std::vector<int64_t>> groupCellCounts(const std::vector<XYZ>& points, int capacity) {
  std::vector<std::vector<int64_t>> groups;
  // The group's distinct cells, as keys and in the order met.
  std::unordered_set<uint64_t> keys;
  std::vector<std::array<int64_t, 3>> cells;
  auto grid = [](double v) { return std::llround(v * 512); };
  auto close = [&] {
    std::vector<int64_t> counts;
    std::vector<uint64_t> coarse(cells.size());
    for (int level = 0; level < 7 || counts.back() > 8; ++level) {
      for (size_t i = 0; i < cells.size(); ++i) {
        coarse[i] = cellKey(cells[i][0] >> level, cells[i][1] >> level, cells[i][2] >> level);
      }
      std::sort(coarse.begin(), coarse.end());
      counts.push_back(std::unique(coarse.begin(), coarse.end()) - coarse.begin());
    }
    groups.push_back(counts);
    keys.clear();
    cells.clear();
  };
  for (const XYZ& p : points) {
    if (static_cast<int>(keys.size()) == capacity - 1) close();
    const std::array<int64_t, 3> cell{grid(p.x) - grid(points[0].x), grid(p.y) - grid(points[0].y),
                                      grid(p.z) - grid(points[0].z)};
    if (keys.insert(cellKey(cell[0], cell[1], cell[2])).second) cells.push_back(cell);
  }
  close();
  return groups;
}

// Cells of 40000 blocks of 8 x 8 x 8 tiles (a metre), in a random order.
std::vector<XYZ> fieldOf(int count) {
  return xorshiftPoints(count, 0x2545F4914F6CDD1DULL, [](uint64_t r) {
    return XYZ{static_cast<double>(r % 200) + static_cast<double>((r >> 8) % 2) / 512.0,
               static_cast<double>((r >> 16) % 200) + static_cast<double>((r >> 24) % 2) / 512.0,
               static_cast<double>((r >> 32) % 2) / 512.0};
  });
}

// The logged level counts, group by group.
std::vector<std::vector<int64_t>> loggedCellCounts(const EstimateRun& run) {
  std::vector<std::vector<int64_t>> groups;
  for (const std::string& m : run.messages) {
    if (m.rfind("Intermediate ", 0) == 0) groups.emplace_back();
    const size_t colon = m.find(": ");
    if (m.rfind("Level ", 0) == 0 && m.find(" point count ") == std::string::npos &&
        colon != std::string::npos && !groups.empty()) {
      groups.back().push_back(std::stoll(m.substr(colon + 2)));
    }
  }
  return groups;
}

}  // namespace

TEST(TileSizeEstimateTest, EveryGroupCountsTheCellsItHeld) {
  struct Case {
    const char* cloud;
    std::vector<XYZ> points;
    std::vector<int> capacities;
  };
  // The box of 4 tiles: groups that close long before their cells repeat, and groups that meet
  // most of their cells again while near their budget. The field: cells of 40000 blocks of 8 x 8 x
  // 8 tiles (a metre), many blocks to every shard of cells, some cells met twice; the long field
  // has groups that take several full batches of points before they may fill.
  for (const Case& c : {Case{"box", scrambledGrid(120000), {5000, 30000, 60000}},
                        Case{"field", fieldOf(100000), {2000, 70000, 200000}},
                        Case{"long field", fieldOf(800000), {250000}}}) {
    for (int capacity : c.capacities) {
      const std::vector<std::vector<int64_t>> expected = groupCellCounts(c.points, capacity);
      for (int threads : {1, 3}) {
        WorkerPool pool(threads);
        EstimateRun run(0.125, capacity, &pool);
        run.run(c.points);
        EXPECT_EQ(loggedCellCounts(run), expected)
            << c.cloud << " " << capacity << " on " << threads;
      }
    }
  }
}

TEST(TileSizeEstimateTest, TheMillionthPointIsReportedBeforeTheGroupItCloses) {
  // 999999 distinct cells fill a counter of 1000000; the millionth point closes the group.
  std::vector<XYZ> points;
  for (int i = 0; i < 1000000; ++i) {
    points.push_back(
        {(i % 1024) / 512.0, ((i / 1024) % 1024) / 512.0, (i == 999999 ? 1 : 0) / 512.0});
  }
  WorkerPool pool(3);
  EstimateRun run(0.125, 1000000, &pool);
  run.run(points);
  EXPECT_EQ(run.from("Read 1 million points", 3),
            (std::vector<std::string>{"Read 1 million points", "The voxel buffer is full",
                                      "The total number of read points: 1000000"}));
  EXPECT_TRUE(run.logged("Intermediate 2 (last) point counts are:"));
  EXPECT_TRUE(run.logged("Level 0, tileSize 0.125: 1 / 0.00 %"));
}

TEST(TileSizeEstimateTest, AGroupClosesInTheCallOfThePointThatFindsItFull) {
  // What else the host logs between points stays between the same lines of the estimate.
  const std::vector<XYZ> points = scrambledGrid(12000);
  for (int capacity : {4, 3000}) {
    const std::vector<int64_t> closes = closingPoints(points, capacity);
    ASSERT_FALSE(closes.empty()) << capacity;
    WorkerPool pool(2);
    EstimateRun run(0.125, capacity, &pool);
    run.estimate.begin(nullptr);
    Console::logging = true;
    size_t next = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      testing::internal::CaptureStdout();
      run.add(points[i]);
      std::string out = testing::internal::GetCapturedStdout();
      bool closing = next < closes.size() && static_cast<int64_t>(i) + 1 == closes[next];
      if (closing) ++next;
      ASSERT_EQ(out.find("The voxel buffer is full") != std::string::npos, closing)
          << capacity << " at point " << i + 1;
    }
    Console::logging = false;
    run.estimate.end(nullptr);
  }
}

TEST(TileSizeEstimateTest, ABatchBeingTiledIsDoneBeforeTheEstimateGoesOrBeginsAnew) {
  // Full batches of points, tiled while the next fill.
  std::vector<XYZ> points;
  for (int i = 0; i < 300000; ++i) points.push_back({(i % 1000) / 512.0, (i / 1000) / 512.0, 0.0});
  WorkerPool pool(3);
  EstimateRun fresh(0.125, VoxelCounter::kCapacity, &pool);
  const double expected = fresh.run(points);
  for (size_t taken : {size_t{70000}, size_t{140000}, points.size()}) {
    {
      EstimateRun dropped(0.125, VoxelCounter::kCapacity, &pool);
      dropped.estimate.begin(nullptr);
      for (size_t i = 0; i < taken; ++i) dropped.add(points[i]);
    }
    // The same estimate again from its first point: nothing of the points before is counted.
    EstimateRun again(0.125, VoxelCounter::kCapacity, &pool);
    again.estimate.begin(nullptr);
    for (size_t i = 0; i < taken; ++i) again.add(points[points.size() - 1 - i]);
    EXPECT_EQ(again.run(points), expected) << taken;
    EXPECT_EQ(again.estimate.getReadCount(), static_cast<int64_t>(points.size())) << taken;
    EXPECT_EQ(again.estimate.getAcceptedCount(), fresh.estimate.getAcceptedCount()) << taken;
    EXPECT_EQ(again.from("Intermediate 1 (last) point counts are:", 20),
              fresh.from("Intermediate 1 (last) point counts are:", 20))
        << taken;
  }
}

TEST(TileSizeEstimateTest, AGroupFilledOverFullBatchesClosesInTheCallOfThePointThatFindsItFull) {
  // A group of several full batches, tiled while the next fill; the output is taken between the
  // points that close a group and around each of them.
  const std::vector<XYZ> points = fieldOf(800000);
  const int capacity = 250000;
  const std::vector<int64_t> closes = closingPoints(points, capacity);
  ASSERT_FALSE(closes.empty());
  WorkerPool pool(3);
  EstimateRun run(0.125, capacity, &pool);
  run.estimate.begin(nullptr);
  Console::logging = true;
  auto take = [&](size_t from, size_t to) {
    testing::internal::CaptureStdout();
    for (size_t i = from; i < to; ++i) run.add(points[i]);
    return testing::internal::GetCapturedStdout().find("The voxel buffer is full") !=
           std::string::npos;
  };
  size_t at = 0;
  for (int64_t close : closes) {
    const size_t closing = static_cast<size_t>(close) - 1;
    EXPECT_FALSE(take(at, closing)) << "points " << at + 1 << " to " << closing;
    EXPECT_TRUE(take(closing, closing + 1)) << "point " << close;
    at = closing + 1;
  }
  EXPECT_FALSE(take(at, points.size()));
  Console::logging = false;
  run.estimate.end(nullptr);
  EXPECT_EQ(run.estimate.getGroupNumber(), static_cast<int>(closes.size()) + 1);
}

namespace {

// The level totals of the run, from level 0 to the first one that is 0.
std::vector<int64_t> levelTotals(const TileSizeEstimate& estimate) {
  std::vector<int64_t> totals;
  for (int level = 0; level < TileSizeEstimate::kMaxLevels && estimate.getLevelCount(level) != 0;
       ++level) {
    totals.push_back(estimate.getLevelCount(level));
  }
  return totals;
}

// A square grid of n x n points `spacing` apart, row after row, or in a scrambled order after the
// same first point (the origin of the tiles).
std::vector<XYZ> squareGrid(int n, double spacing, bool scrambled) {
  std::vector<XYZ> points;
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column)
      points.push_back({column * spacing, row * spacing, 0});
  }
  if (scrambled) {
    uint64_t r = 0x9E3779B97F4A7C15ULL;
    for (size_t i = points.size() - 1; i > 1; --i) {
      r ^= r << 13;
      r ^= r >> 7;
      r ^= r << 17;
      std::swap(points[i], points[1 + r % i]);
    }
  }
  return points;
}

}  // namespace

TEST(TileSizeEstimateTest, TheTotalsCountEveryCellOnceOverAllGroups) {
  struct Case {
    const char* cloud;
    std::vector<XYZ> points;
    std::vector<int> capacities;
  };
  // Groups that meet the cells of the groups before again, in boxes of tiles and over a field of
  // a metre's blocks; one group alone counts what all of them hold.
  for (const Case& c : {Case{"box", scrambledGrid(120000), {700, 5000, 30000}},
                        Case{"field", fieldOf(100000), {2000, 70000}}}) {
    const std::vector<int64_t> expected = groupCellCounts(c.points, 1 << 22).at(0);
    for (int capacity : c.capacities) {
      for (int threads : {1, 3}) {
        WorkerPool pool(threads);
        EstimateRun run(0.125, capacity, &pool);
        run.run(c.points);
        EXPECT_GT(run.estimate.getGroupNumber(), 1) << c.cloud << " " << capacity;
        EXPECT_EQ(levelTotals(run.estimate), expected)
            << c.cloud << " " << capacity << " on " << threads;
      }
    }
  }
}

TEST(TileSizeEstimateTest, ScatteredOrderChoosesTheTileSizeOfRowOrder) {
  // Points 0.0707 apart: all in cells of 1/16, a third in cells of 1/8, so tiles of 4 (level 5).
  // Groups of 2000 scattered points each find most of their points in cells of 1/8 too: added up,
  // their counts chose tiles of 8.
  std::vector<int64_t> rowTotals;
  for (bool scrambled : {false, true}) {
    const std::vector<XYZ> points = squareGrid(200, 0.0707, scrambled);
    EstimateRun run(0.125, 2000);
    EXPECT_EQ(run.run(points), 4.0) << scrambled;
    EXPECT_GT(run.estimate.getGroupNumber(), 10);
    if (!scrambled) {
      rowTotals = levelTotals(run.estimate);
    } else {
      EXPECT_EQ(levelTotals(run.estimate), rowTotals);
    }
  }
}

TEST(CellSketchTest, CountsExactlyUpToItsCapacityAndCloselyBeyond) {
  struct Case {
    uint64_t distinct;
    bool exact;
  };
  for (const Case& c :
       {Case{0, true}, Case{1, true}, Case{4096, true}, Case{4097, false}, Case{300000, false}}) {
    CellSketch sketch(4096);
    // Every cell twice: a repeat changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t i = 0; i < c.distinct; ++i) {
        sketch.add(CellSketch::hashOf(static_cast<uint32_t>(i), 7, static_cast<uint32_t>(-3), i));
      }
    }
    EXPECT_EQ(sketch.exact(), c.exact) << c.distinct;
    if (c.exact) {
      EXPECT_EQ(sketch.count(), static_cast<int64_t>(c.distinct));
    } else {
      // About 2 % off for a sketch of 4096 at one standard error.
      EXPECT_NEAR(static_cast<double>(sketch.count()), static_cast<double>(c.distinct),
                  0.1 * static_cast<double>(c.distinct));
    }
  }
}

TEST(CellSketchTest, TheSameCellsInAnyOrderGiveTheSameCount) {
  std::vector<uint64_t> hashes;
  for (uint32_t i = 0; i < 50000; ++i)
    hashes.push_back(CellSketch::hashOf(i % 97, i / 97, 0, i % 5));
  CellSketch forward(1000);
  CellSketch backward(1000);
  CellSketch halves(1000);
  for (uint64_t h : hashes) forward.add(h);
  for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) backward.add(*it);
  for (size_t i = 0; i < hashes.size(); i += 2) halves.add(hashes[i]);
  for (size_t i = 1; i < hashes.size(); i += 2) halves.add(hashes[i]);
  EXPECT_FALSE(forward.exact());
  EXPECT_EQ(backward.count(), forward.count());
  EXPECT_EQ(halves.count(), forward.count());
  forward.clear();
  EXPECT_TRUE(forward.exact());
  EXPECT_EQ(forward.count(), 0);
}
