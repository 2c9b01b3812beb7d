// Small geometry: a 3-d vector, a 3x4 affine transform (rotation/scale matrix and translation),
// and the tolerance under which two directions count as the same.
#pragma once

namespace KovraneGeom {

struct DVec3d {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  static DVec3d From(double x, double y, double z) { return DVec3d{x, y, z}; }
  // Euclidean length.
  double Magnitude() const;
  // Euclidean distance to `other`.
  double Distance(const DVec3d& other) const;
};

struct Angle {
  // Angle in radians below which two directions are taken as equal; also the tolerance for
  // comparing the unit-scale entries of a matrix.
  static constexpr double SmallAngle() { return 1.0e-12; }
};

// Three rows of four doubles: columns 0-2 are the matrix, column 3 the translation.
struct Transform {
  double form3d[3][4] = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}};

  static Transform FromIdentity() { return Transform(); }
  static Transform FromRowValues(double x00, double x01, double x02, double tx, double x10,
                                 double x11, double x12, double ty, double x20, double x21,
                                 double x22, double tz);
  static Transform From(double tx, double ty, double tz);

  DVec3d Translation() const { return DVec3d{form3d[0][3], form3d[1][3], form3d[2][3]}; }
  void SetTranslation(const DVec3d& t);
  // True when every matrix entry differs by at most matrixTolerance and the translations are at
  // most pointTolerance apart. NaN entries never compare equal.
  bool IsEqual(const Transform& other, double matrixTolerance, double pointTolerance) const;
  // Exact comparison of all twelve entries.
  bool IsEqual(const Transform& other) const;
};

}  // namespace KovraneGeom

using KovraneGeom::Angle;
using KovraneGeom::DVec3d;
using KovraneGeom::Transform;
