/*
 * Tests Coordinate arithmetic and the way Bounds grow, meet and are copied. Bounds start out
 * invalid and become valid with the first point added, so boxes here are built by adding two
 * corners. Results returned as new objects are held in a unique_ptr because the caller owns them.
 */
#include <gtest/gtest.h>

#include <memory>

#include <kovrane/halvorn_spatial_geom/geometry.h>

using namespace halvorn_spatial_geom;

namespace {

std::unique_ptr<Bounds> box(double x1, double y1, double z1, double x2, double y2, double z2) {
  auto b = std::make_unique<Bounds>();
  b->addXYZ(x1, y1, z1);
  b->addXYZ(x2, y2, z2);
  return b;
}

}  // namespace

TEST(CoordinateTest, VectorArithmetic) {
  Coordinate zero;
  // A zero vector has no direction. It must stay zero, where dividing by its length would give
  // NaN.
  zero.normalize();
  EXPECT_TRUE(zero.isZero());
  Coordinate z2(0, 0, 2);
  z2.normalize();
  EXPECT_EQ(z2.getZ(), 1.0);
  Coordinate x(1, 0, 0), y(0, 1, 0);
  std::unique_ptr<Coordinate> c(x.crossNew(&y));
  EXPECT_EQ(c->toString(), u"(0.000000,0.000000,1.000000)");
  EXPECT_EQ(x.getX(), 1.0);  // the copying form leaves this alone
  Coordinate a(1, 2, 3), b(1, 2, 4);
  EXPECT_TRUE(a.equals2D(&b));
  EXPECT_FALSE(a.equals3D(&b));
  EXPECT_EQ(a.distance3D(&b), 1.0);
  // The squares are 9 + 16 + 144 = 169, whose root is exactly 13.
  EXPECT_EQ(Coordinate(3, 4, 12).length3D(), 13.0);
  EXPECT_EQ(a.dot(&b), 17.0);
  std::unique_ptr<Coordinate> d(a.subtractNew(&b));
  EXPECT_EQ(d->toString(), u"(0.000000,0.000000,-1.000000)");
  // These forms change a itself and return it for chaining, so this comes after the other uses of
  // a. For z, (3 + 4) * 0.5 = 3.5.
  EXPECT_EQ(a.add(&b)->scale(0.5)->toString(), u"(1.000000,2.000000,3.500000)");
  EXPECT_EQ(Coordinate(1.5, -2, 0).toString(), u"(1.500000,-2.000000,0.000000)");
}

TEST(BoundsTest, GrowContainAndClear) {
  Bounds b;
  EXPECT_FALSE(b.isValid());
  // The limits of an invalid box read as 0, so only isValid() tells it from a box at the origin.
  EXPECT_EQ(b.getMaxZ(), 0.0);
  EXPECT_EQ(b.toString(), u"(invalid)");
  EXPECT_EQ(b.getCenter(), nullptr);
  EXPECT_FALSE(b.containsXYZ(0, 0, 0));
  b.addXYZ(1, 2, 3);
  EXPECT_TRUE(b.isValid());
  EXPECT_TRUE(b.containsXYZ(1, 2, 3));
  EXPECT_EQ(b.getMinX(), 1.0);
  EXPECT_EQ(b.getMaxX(), 1.0);
  b.addXYZ(0, 0, 0);
  EXPECT_EQ(b.toString(), u"(min:0.000000,0.000000,0.000000,max:1.000000,2.000000,3.000000)");
  EXPECT_TRUE(b.containsXYZ(1, 0, 3));           // on faces
  EXPECT_FALSE(b.containsXYZ(1.0000001, 0, 0));  // just beyond
  Coordinate corner;
  // 5 is binary 101: the set bits pick the maximum of x and z, the clear one the minimum of y.
  b.getCornerInto(5, &corner);
  EXPECT_EQ(corner.toString(), u"(1.000000,0.000000,3.000000)");
  b.clear();
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(b.getMaxY(), 0.0);
  // A maximum of -5 shows that clear() left neither the old limits nor zeros to be merged with the
  // new point.
  b.addXYZ(-5, -5, -5);
  EXPECT_EQ(b.getMaxX(), -5.0);
}

TEST(BoundsTest, IntersectionsAndEquality) {
  auto a = box(0, 0, 0, 1, 1, 1);
  EXPECT_TRUE(a->intersectsXYZ(2, 2, 2, 0.5, 0.5, 0.5));  // corners in reverse order
  // In x this box spans 1.5 to 2 and misses the unit box, though y and z overlap.
  EXPECT_FALSE(a->intersectsXYZ(2, 2, 2, 1.5, 0.5, 0.5));

  auto face = box(1, 0, 0, 2, 1, 1);
  EXPECT_TRUE(a->intersects(face.get()));
  // Boxes that share a face intersect in a valid box with no thickness in x.
  std::unique_ptr<Bounds> flat(a->getIntersection(face.get()));
  EXPECT_TRUE(flat->isValid());
  EXPECT_EQ(flat->getMinX(), 1.0);
  EXPECT_EQ(flat->getMaxX(), 1.0);

  auto point = box(1, 1, 1, 2, 2, 2);
  EXPECT_TRUE(a->intersects(point.get()));
  // Boxes that touch at a single corner count as intersecting, yet their intersection is invalid.
  std::unique_ptr<Bounds> none(a->getIntersection(point.get()));
  EXPECT_FALSE(none->isValid());

  Bounds invalid, invalid2;
  std::unique_ptr<Bounds> withInvalid(a->getIntersection(&invalid));
  EXPECT_FALSE(withInvalid->isValid());
  EXPECT_FALSE(a->intersects(&invalid));
  // Two invalid boxes are equal, but an invalid box never equals the valid one, whichever side
  // asks.
  EXPECT_TRUE(invalid.equals(&invalid2));
  EXPECT_FALSE(invalid.equals(a.get()));
  EXPECT_FALSE(a->equals(&invalid));

  std::unique_ptr<Bounds> copy(a->copy());
  EXPECT_TRUE(copy->equals(a.get()));
  std::unique_ptr<Coordinate> c(a->getCenter());
  EXPECT_EQ(c->toString(), u"(0.500000,0.500000,0.500000)");
}

TEST(BoundsTest, CopyOfInvalidBoxStaysInvalid) {
  Bounds invalid;
  std::unique_ptr<Bounds> copy(invalid.copy());
  EXPECT_FALSE(copy->isValid());
  EXPECT_TRUE(copy->equals(&invalid));
  copy->addXYZ(5, 5, 5);
  EXPECT_EQ(copy->getMinX(), 5.0);  // the origin did not join the box
}
