/*
 * Implements arithmetic on mutable three-number vectors and an axis-aligned box built on them. The
 * plain vector operations change the object itself, and the variants ending in New run the same
 * operation on a fresh copy that the caller must delete. A Bounds owns two corner vectors for its
 * whole life, and a flag tells whether they mean anything: the first point added sets both
 * corners, later points push them apart, and clear starts over. Box tests look at the flag first,
 * because an empty box also holds readable zeros.
 */
#include <kovrane/halvorn_spatial_geom/geometry.h>

#include <cmath>

#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/numbers.h>

namespace halvorn_spatial_geom {

using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;

// ---- Coordinate

Coordinate::Coordinate() : Coordinate(0.0, 0.0, 0.0) {}

Coordinate::Coordinate(double x, double y, double z) : x_(x), y_(y), z_(z) {
  ClassRegistry::created(u"Coordinate");
}

Coordinate::~Coordinate() { ClassRegistry::deleted(u"Coordinate"); }

// Passes the values by copy, so setting a vector from itself is harmless.
void Coordinate::set(const Coordinate* other) { setXYZ(other->x_, other->y_, other->z_); }

void Coordinate::setXYZ(double x, double y, double z) {
  x_ = x;
  y_ = y;
  z_ = z;
}

void Coordinate::clear() { setXYZ(0.0, 0.0, 0.0); }

// An exact test without tolerance: -0.0 counts as zero, while a NaN in any part makes the vector
// non-zero.
bool Coordinate::isZero() const { return x_ == 0.0 && y_ == 0.0 && z_ == 0.0; }

bool Coordinate::isNonZero() const { return !isZero(); }

// Exact comparison; a vector holding NaN is not even equal to itself.
bool Coordinate::equals3D(const Coordinate* other) const {
  return x_ == other->x_ && y_ == other->y_ && z_ == other->z_;
}

bool Coordinate::equals2D(const Coordinate* other) const {
  return x_ == other->x_ && y_ == other->y_;
}

double Coordinate::distance3D(const Coordinate* other) const {
  return distance3DXYZ(other->x_, other->y_, other->z_);
}

double Coordinate::distance2D(const Coordinate* other) const {
  return distance2DXY(other->x_, other->y_);
}

// Straight-line distance: from (0,0,0) to (3,4,0) it is the root of 9 + 16, which is 5.
double Coordinate::distance3DXYZ(double x, double y, double z) const {
  double dx = x - x_, dy = y - y_, dz = z - z_;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Leaves z out, so two points one above the other are at distance 0.
double Coordinate::distance2DXY(double x, double y) const {
  double dx = x - x_, dy = y - y_;
  return std::sqrt(dx * dx + dy * dy);
}

double Coordinate::length3D() const { return std::sqrt(x_ * x_ + y_ * y_ + z_ * z_); }

double Coordinate::length2D() const { return std::sqrt(x_ * x_ + y_ * y_); }

// The sums are complete before setXYZ stores them, so other may be this vector, which is then
// doubled.
Coordinate* Coordinate::add(const Coordinate* other) {
  setXYZ(x_ + other->x_, y_ + other->y_, z_ + other->z_);
  return this;
}

Coordinate* Coordinate::addNew(const Coordinate* other) const { return copy()->add(other); }

Coordinate* Coordinate::subtract(const Coordinate* other) {
  setXYZ(x_ - other->x_, y_ - other->y_, z_ - other->z_);
  return this;
}

Coordinate* Coordinate::subtractNew(const Coordinate* other) const {
  return copy()->subtract(other);
}

Coordinate* Coordinate::scale(double factor) {
  setXYZ(x_ * factor, y_ * factor, z_ * factor);
  return this;
}

Coordinate* Coordinate::scaleNew(double factor) const { return copy()->scale(factor); }

Coordinate* Coordinate::normalize() {
  double length = length3D();
  // Without this check 1.0 / length would be infinite, and 0 times infinity would turn the parts
  // into NaN. Very small vectors end here too: parts of 1e-200 have squares that underflow to 0,
  // so they stay unscaled.
  if (length == 0.0) return this;
  return scale(1.0 / length);
}

Coordinate* Coordinate::normalizeNew() const { return copy()->normalize(); }

Coordinate* Coordinate::cross(const Coordinate* other) {
  // Each result part needs the old values of the other two, so all six are taken first; this also
  // covers other being this vector. For example, (1,0,0) cross (0,1,0) gives (0,0,1).
  const double ax = x_, ay = y_, az = z_;
  const double bx = other->x_, by = other->y_, bz = other->z_;
  setXYZ(ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx);
  return this;
}

Coordinate* Coordinate::crossNew(const Coordinate* other) const { return copy()->cross(other); }

double Coordinate::dot(const Coordinate* other) const {
  return x_ * other->x_ + y_ * other->y_ + z_ * other->z_;
}

// The caller owns the copy. The New variants start from it, and the operation's returned this is
// that same copy.
Coordinate* Coordinate::copy() const { return new Coordinate(x_, y_, z_); }

String Coordinate::toString() const {
  return u"(" + Strings::fromDouble(x_) + u"," + Strings::fromDouble(y_) + u"," +
         Strings::fromDouble(z_) + u")";
}

// ---- Bounds

Bounds::Bounds() : min_(new Coordinate()), max_(new Coordinate()) {
  ClassRegistry::created(u"Bounds");
}

Bounds::~Bounds() {
  delete min_;
  delete max_;
  ClassRegistry::deleted(u"Bounds");
}

// Zeroes the corners in place instead of replacing them, so the getters work on an invalid box and
// return 0.
void Bounds::clear() {
  valid_ = false;
  min_->clear();
  max_->clear();
}

// The caller owns the result and must expect null for an invalid box. A span of 2..6 gives 4.
Coordinate* Bounds::getCenter() const {
  if (!valid_) return nullptr;
  return new Coordinate((min_->getX() + max_->getX()) * 0.5, (min_->getY() + max_->getY()) * 0.5,
                        (min_->getZ() + max_->getZ()) * 0.5);
}

// Corner 5 is 1 + 4 and so takes max x, min y and max z. Bits above 4 are ignored, and an invalid
// box gives (0,0,0).
void Bounds::getCornerInto(int corner, Coordinate* out) const {
  out->setX((corner & 1) ? max_->getX() : min_->getX());
  out->setY((corner & 2) ? max_->getY() : min_->getY());
  out->setZ((corner & 4) ? max_->getZ() : min_->getZ());
}

Bounds* Bounds::addXYZ(double x, double y, double z) {
  // The first point becomes both corners. Growing from the zeros instead would wrongly pull the
  // origin into the box.
  if (!valid_) {
    min_->setXYZ(x, y, z);
    max_->setXYZ(x, y, z);
    valid_ = true;
    return this;
  }
  // Each axis is widened on its own: after 5, adding 2 and then 9 leaves 2..9. A NaN added to a
  // valid box fails both comparisons and changes nothing on that axis.
  if (min_->getX() > x) min_->setX(x);
  if (x > max_->getX()) max_->setX(x);
  if (min_->getY() > y) min_->setY(y);
  if (y > max_->getY()) max_->setY(y);
  if (min_->getZ() > z) min_->setZ(z);
  if (z > max_->getZ()) max_->setZ(z);
  return this;
}

Bounds* Bounds::add(const Coordinate* point) {
  return addXYZ(point->getX(), point->getY(), point->getZ());
}

bool Bounds::containsXYZ(double x, double y, double z) const {
  if (!valid_) return false;
  return min_->getX() <= x && x <= max_->getX() && min_->getY() <= y && y <= max_->getY() &&
         min_->getZ() <= z && z <= max_->getZ();
}

bool Bounds::contains(const Coordinate* point) const {
  return containsXYZ(point->getX(), point->getY(), point->getZ());
}

// Sorts the given corners per axis, then asks whether the spans meet on all three. A box span of
// 0..2 meets 2..5, because 5 >= 0 and 2 >= 2 hold.
bool Bounds::intersectsXYZ(double x1, double y1, double z1, double x2, double y2, double z2) const {
  if (!valid_) return false;
  const double lo[3] = {Numbers::min(x1, x2), Numbers::min(y1, y2), Numbers::min(z1, z2)};
  const double hi[3] = {Numbers::max(x1, x2), Numbers::max(y1, y2), Numbers::max(z1, z2)};
  const double mn[3] = {min_->getX(), min_->getY(), min_->getZ()};
  const double mx[3] = {max_->getX(), max_->getY(), max_->getZ()};
  for (int axis = 0; axis < 3; ++axis) {
    // The negated form makes a comparison with NaN count as a miss.
    if (!(hi[axis] >= mn[axis] && mx[axis] >= lo[axis])) return false;
  }
  return true;
}

bool Bounds::intersects(const Bounds* other) const {
  // Without this check an invalid box would be tested as a point at the origin, since its corners
  // read as zeros.
  if (!other->valid_) return false;
  return intersectsXYZ(other->getMinX(), other->getMinY(), other->getMinZ(), other->getMaxX(),
                       other->getMaxY(), other->getMaxZ());
}

// Returns a new box owned by the caller, never null. On each axis the overlap runs from the larger
// minimum to the smaller maximum: 0..4 and 2..6 give 2..4.
Bounds* Bounds::getIntersection(const Bounds* other) const {
  Bounds* result = new Bounds();
  if (!valid_ || !other->valid_) return result;
  const double mnA[3] = {getMinX(), getMinY(), getMinZ()};
  const double mxA[3] = {getMaxX(), getMaxY(), getMaxZ()};
  const double mnB[3] = {other->getMinX(), other->getMinY(), other->getMinZ()};
  const double mxB[3] = {other->getMaxX(), other->getMaxY(), other->getMaxZ()};
  double lo[3], hi[3];
  bool singlePoint = true;
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = Numbers::max(mnA[axis], mnB[axis]);
    hi[axis] = Numbers::min(mxA[axis], mxB[axis]);
    // A gap on one axis is enough. The result has not been marked valid yet, so it goes back as an
    // invalid box.
    if (lo[axis] > hi[axis]) return result;
    if (lo[axis] != hi[axis]) singlePoint = false;
  }
  // Boxes that meet in one corner pass intersects but have an invalid intersection. A shared edge
  // or face has some extent on at least one axis and stays valid. A box that is itself a single
  // point also ends here.
  if (singlePoint) return result;
  result->valid_ = true;
  result->min_->setXYZ(lo[0], lo[1], lo[2]);
  result->max_->setXYZ(hi[0], hi[1], hi[2]);
  return result;
}

bool Bounds::equals(const Bounds* other) const {
  // Two invalid boxes are equal; past the next line both are known to be valid, so comparing
  // corners makes sense.
  if (!valid_ && !other->valid_) return true;
  if (valid_ != other->valid_) return false;
  return min_->equals3D(other->min_) && max_->equals3D(other->max_);
}

Bounds* Bounds::copy() const {
  Bounds* result = new Bounds();
  // Adding the two corners to an empty box rebuilds the same span and sets the flag. For an
  // invalid box this must be skipped, or its zero corners would become a valid box at the origin.
  if (valid_) {
    result->add(min_);
    result->add(max_);
  }
  return result;
}

String Bounds::toString() const {
  if (!valid_) return u"(invalid)";
  return u"(min:" + Strings::fromDouble(getMinX()) + u"," + Strings::fromDouble(getMinY()) + u"," +
         Strings::fromDouble(getMinZ()) + u",max:" + Strings::fromDouble(getMaxX()) + u"," +
         Strings::fromDouble(getMaxY()) + u"," + Strings::fromDouble(getMaxZ()) + u")";
}

}  // namespace halvorn_spatial_geom
