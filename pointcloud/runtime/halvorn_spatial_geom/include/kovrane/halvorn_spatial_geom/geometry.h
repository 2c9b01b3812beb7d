// Coordinate (a point or vector of three doubles) and Bounds (an axis-aligned box that grows point
// by point). Nothing here fails: every operation is defined for every input. Operations that
// return a new object hand it to the caller; those that return `this` allow chaining.
#pragma once

#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_spatial_geom {

using halvorn_system_runtime::String;

class Coordinate {
 public:
  Coordinate();
  Coordinate(double x, double y, double z);
  Coordinate(const Coordinate&) = delete;
  Coordinate& operator=(const Coordinate&) = delete;
  virtual ~Coordinate();

  virtual double getX() const { return x_; }
  virtual void setX(double x) { x_ = x; }
  virtual double getY() const { return y_; }
  virtual void setY(double y) { y_ = y; }
  virtual double getZ() const { return z_; }
  virtual void setZ(double z) { z_ = z; }
  virtual void set(const Coordinate* other);
  virtual void setXYZ(double x, double y, double z);
  virtual void clear();
  virtual bool isZero() const;
  virtual bool isNonZero() const;
  virtual bool equals3D(const Coordinate* other) const;
  virtual bool equals2D(const Coordinate* other) const;
  virtual double distance3D(const Coordinate* other) const;
  virtual double distance2D(const Coordinate* other) const;
  virtual double distance3DXYZ(double x, double y, double z) const;
  virtual double distance2DXY(double x, double y) const;
  virtual double length3D() const;
  virtual double length2D() const;
  virtual Coordinate* add(const Coordinate* other);
  virtual Coordinate* addNew(const Coordinate* other) const;
  virtual Coordinate* subtract(const Coordinate* other);
  virtual Coordinate* subtractNew(const Coordinate* other) const;
  virtual Coordinate* scale(double factor);
  virtual Coordinate* scaleNew(double factor) const;
  // Scaled to length 1; a zero-length vector stays as it is.
  virtual Coordinate* normalize();
  virtual Coordinate* normalizeNew() const;
  // This becomes this x other.
  virtual Coordinate* cross(const Coordinate* other);
  virtual Coordinate* crossNew(const Coordinate* other) const;
  virtual double dot(const Coordinate* other) const;
  virtual Coordinate* copy() const;
  // "(x,y,z)", each number in the "%f" form.
  virtual String toString() const;

 private:
  double x_;
  double y_;
  double z_;
};

class Bounds {
 public:
  // An invalid box with both corners at (0, 0, 0).
  Bounds();
  Bounds(const Bounds&) = delete;
  Bounds& operator=(const Bounds&) = delete;
  virtual ~Bounds();

  virtual void clear();
  virtual bool isValid() const { return valid_; }
  virtual double getMinX() const { return min_->getX(); }
  virtual double getMinY() const { return min_->getY(); }
  virtual double getMinZ() const { return min_->getZ(); }
  virtual double getMaxX() const { return max_->getX(); }
  virtual double getMaxY() const { return max_->getY(); }
  virtual double getMaxZ() const { return max_->getZ(); }
  // The centre, or null when the box is invalid.
  virtual Coordinate* getCenter() const;
  // Corner bits: 1 takes max x, 2 max y, 4 max z (else the minimum).
  virtual void getCornerInto(int corner, Coordinate* out) const;
  virtual Bounds* addXYZ(double x, double y, double z);
  virtual Bounds* add(const Coordinate* point);
  // Both faces belong to the box; false when invalid.
  virtual bool containsXYZ(double x, double y, double z) const;
  virtual bool contains(const Coordinate* point) const;
  // The box given by two opposite corners in any order; touching counts.
  virtual bool intersectsXYZ(double x1, double y1, double z1, double x2, double y2,
                             double z2) const;
  virtual bool intersects(const Bounds* other) const;
  // The common box: invalid when there is none or the boxes share a single point.
  virtual Bounds* getIntersection(const Bounds* other) const;
  virtual bool equals(const Bounds* other) const;
  // An equal box (an invalid box copies as an invalid box).
  virtual Bounds* copy() const;
  // "(min:x,y,z,max:x,y,z)" or "(invalid)".
  virtual String toString() const;

 private:
  bool valid_ = false;
  Coordinate* min_;
  Coordinate* max_;
};

}  // namespace halvorn_spatial_geom
