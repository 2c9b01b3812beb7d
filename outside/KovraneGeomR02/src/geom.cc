#include "KovraneGeomR02/Geom.h"

#include <cmath>

namespace KovraneGeom {

double DVec3d::Magnitude() const { return std::sqrt(x * x + y * y + z * z); }

double DVec3d::Distance(const DVec3d& other) const {
  return DVec3d{x - other.x, y - other.y, z - other.z}.Magnitude();
}

Transform Transform::FromRowValues(double x00, double x01, double x02, double tx, double x10,
                                   double x11, double x12, double ty, double x20, double x21,
                                   double x22, double tz) {
  Transform t;
  const double values[3][4] = {{x00, x01, x02, tx}, {x10, x11, x12, ty}, {x20, x21, x22, tz}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) t.form3d[i][j] = values[i][j];
  return t;
}

Transform Transform::From(double tx, double ty, double tz) {
  Transform t;
  t.SetTranslation(DVec3d{tx, ty, tz});
  return t;
}

void Transform::SetTranslation(const DVec3d& t) {
  form3d[0][3] = t.x;
  form3d[1][3] = t.y;
  form3d[2][3] = t.z;
}

bool Transform::IsEqual(const Transform& other, double matrixTolerance,
                        double pointTolerance) const {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!(std::fabs(form3d[i][j] - other.form3d[i][j]) <= matrixTolerance)) return false;
  return Translation().Distance(other.Translation()) <= pointTolerance;
}

bool Transform::IsEqual(const Transform& other) const {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      if (!(form3d[i][j] == other.form3d[i][j])) return false;
  return true;
}

}  // namespace KovraneGeom
