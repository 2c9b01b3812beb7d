// Synthetic scan points for benchmarks: the floor, ceiling and walls of a 20 x 20 x 5 m room swept
// line by line, about one point per centimetre (for 10 million points) with millimetre noise, as
// a scanner delivers them.
#pragma once

#include <cmath>
#include <cstdint>

#include <kovrane/halvorn_pointcloud_model/points.h>

namespace bench_room {

using halvorn_pointcloud_model::CloudPoint;

// xorshift64*: noise that costs next to nothing.
class Noise {
 public:
  // -0.5 to 0.5
  double next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<double>((state_ * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53 - 0.5;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Six faces of the room, each swept row by row at a spacing chosen so that the faces share the
// points by area.
class Room {
 public:
  explicit Room(int64_t count) {
    double area = 2 * 20.0 * 20.0 + 4 * 20.0 * 5.0;
    spacing_ = std::sqrt(area / static_cast<double>(count));
  }

  // Fills the point with the next position; false once every face is swept.
  bool next(CloudPoint* point) {
    for (;;) {
      if (face_ == 6) return false;
      const double w = 20.0;
      const double h = face_ < 2 ? 20.0 : 5.0;
      if (v_ > h) {
        ++face_;
        u_ = v_ = 0.0;
        continue;
      }
      double a = u_ + noise_.next() * 0.002;
      double b = v_ + noise_.next() * 0.002;
      double n = noise_.next() * 0.002;
      switch (face_) {
        case 0:
          set(point, a, b, n);
          break;  // floor
        case 1:
          set(point, a, b, 5.0 + n);
          break;  // ceiling
        case 2:
          set(point, a, n, b);
          break;  // wall y = 0
        case 3:
          set(point, a, 20.0 + n, b);
          break;  // wall y = 20
        case 4:
          set(point, n, a, b);
          break;  // wall x = 0
        default:
          set(point, 20.0 + n, a, b);
          break;  // wall x = 20
      }
      u_ += spacing_;
      if (u_ > w) {
        u_ = 0.0;
        v_ += spacing_;
      }
      return true;
    }
  }

 private:
  static void set(CloudPoint* point, double x, double y, double z) {
    point->setX(x);
    point->setY(y);
    point->setZ(z);
  }

  Noise noise_;
  double spacing_;
  int face_ = 0;
  double u_ = 0.0;
  double v_ = 0.0;
};

}  // namespace bench_room
