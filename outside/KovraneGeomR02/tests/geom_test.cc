#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KovraneGeomR02/Geom.h"

namespace {

TEST(GeomTest, MagnitudeAndTranslation) {
  Transform t = Transform::From(3.0, 4.0, 12.0);
  EXPECT_DOUBLE_EQ(t.Translation().Magnitude(), 13.0);
  EXPECT_TRUE(Transform().IsEqual(Transform::FromIdentity()));
}

TEST(GeomTest, TolerantComparison) {
  const double small = Angle::SmallAngle();
  Transform a = Transform::FromRowValues(1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30);
  struct Case {
    int row, column;
    double delta, pointTolerance;
    bool equal;
  } cases[] = {
      {0, 0, small / 2, 0.0, true},   // matrix within the angle tolerance
      {1, 2, small * 4, 1.0, false},  // matrix beyond it, whatever the point tolerance
      {0, 3, 0.5, 0.5, true},         // translation exactly at the tolerance
      {2, 3, 0.5, 0.25, false},       // translation beyond it
  };
  for (const Case& c : cases) {
    Transform b = a;
    b.form3d[c.row][c.column] += c.delta;
    EXPECT_EQ(a.IsEqual(b, small, c.pointTolerance), c.equal) << c.row << "," << c.column;
  }
  Transform n = a;
  n.form3d[0][1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(n.IsEqual(n, small, 1.0));
}

}  // namespace
