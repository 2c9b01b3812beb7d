// The random-order terrain of the benchmarks and the export comparison: every grid cell once, in
// the same order on every run, inside its square kilometre.
#include "test_support/random_terrain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using test_support::Permutation;
using test_support::RandomTerrain;

TEST(RandomTerrainTest, PermutationVisitsEveryIndexOnce) {
  for (uint64_t count : {1ull, 2ull, 3ull, 7ull, 1000ull, 65536ull, 65537ull, 1000003ull}) {
    Permutation order(count, RandomTerrain::kSeed);
    std::vector<bool> seen(count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t v = order(i);
      ASSERT_LT(v, count) << count;
      ASSERT_FALSE(seen[v]) << count << ": " << v << " twice";
      seen[v] = true;
    }
  }
}

TEST(RandomTerrainTest, PermutationIsNoSweep) {
  // Neighbours in the order land far apart: a step of under 1% of the count comes about one time in
  // fifty in a random order, and every time in a sweep.
  const uint64_t count = 100000;
  Permutation order(count, RandomTerrain::kSeed);
  int near = 0;
  for (uint64_t i = 1; i < count; ++i) {
    const int64_t step = static_cast<int64_t>(order(i)) - static_cast<int64_t>(order(i - 1));
    if (step > -1000 && step < 1000) ++near;
  }
  EXPECT_LT(near, 4000);
}

TEST(RandomTerrainTest, SamePointsEveryRunInsideTheSquareKilometre) {
  for (int64_t count : {1, 10, 4097}) {
    RandomTerrain a(count), b(count);
    double xyz[3], xyz2[3];
    uint8_t rgb[3], rgb2[3];
    int16_t intensity, intensity2;
    int64_t n = 0;
    while (a.next(xyz, rgb, &intensity)) {
      ASSERT_TRUE(b.next(xyz2, rgb2, &intensity2));
      EXPECT_EQ(xyz[0], xyz2[0]);
      EXPECT_EQ(xyz[1], xyz2[1]);
      EXPECT_EQ(xyz[2], xyz2[2]);
      EXPECT_EQ(rgb[0], rgb2[0]);
      EXPECT_EQ(intensity, intensity2);
      EXPECT_GT(xyz[0], 2600000.0 - 0.01);
      EXPECT_LT(xyz[0], 2601000.0);
      EXPECT_GT(xyz[1], 1200000.0 - 0.01);
      EXPECT_LT(xyz[1], 1201000.0);
      EXPECT_GT(xyz[2], 430.0);
      EXPECT_LT(xyz[2], 470.0);
      ++n;
    }
    EXPECT_EQ(n, count);
    EXPECT_FALSE(b.next(xyz2, rgb2, &intensity2));
  }
}
