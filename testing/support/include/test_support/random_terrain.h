// Synthetic terrains for the TZV benchmarks, the export comparison and their tests, generated on
// the fly, with colour and intensity from height and place:
// - SweptTerrain: 100 x 100 m of gentle waves swept in rows, centimetre noise;
// - RandomTerrain: a square kilometre of gentle relief whose points arrive in random order, as
// merged
//   scans and tiled sources deliver them. The order is a fixed permutation of the grid (a bijective
//   hash of the index), so no point is held and every run gives the same points in the same order.
// - CorridorTerrain: strips of gentle slope in random order, as a road or rail scan gives: one
//   corridor of 4 km by 4 m, or `strips` short corridors (200 m by 2 m) lying far apart from each
//   other.
// All give exactly `count` points.
#pragma once

#include <cmath>
#include <cstdint>

namespace test_support {

// The colour and intensity of a terrain point: red from the height byte, green and blue from the
// column and row, intensity a pattern of the place.
inline void colourOf(int height, int64_t row, int64_t column, uint8_t rgb[3], int16_t* intensity) {
  rgb[0] = static_cast<uint8_t>(height);
  rgb[1] = static_cast<uint8_t>(column);
  rgb[2] = static_cast<uint8_t>(row);
  *intensity = static_cast<int16_t>((column * 37 + row * 11) % 65536 - 32768);
}

// A terrain of gentle waves, swept in rows.
class SweptTerrain {
 public:
  explicit SweptTerrain(int64_t count)
      : count_(count), side_(static_cast<int64_t>(std::sqrt(count)) + 1) {}

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (done_ == count_) return false;
    const int64_t row = done_ / side_;
    const int64_t column = done_ % side_;
    ++done_;
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double jitter = static_cast<double>(state_ >> 40) / 16777216.0 - 0.5;  // -0.5..0.5
    const double step = 100.0 / static_cast<double>(side_);
    xyz[0] = 2600000.0 + column * step + jitter * 0.01;
    xyz[1] = 1200000.0 + row * step - jitter * 0.01;
    xyz[2] =
        450.0 + 2.0 * std::sin(column * step / 7.0) + std::cos(row * step / 5.0) + jitter * 0.01;
    colourOf(static_cast<int>((xyz[2] - 447.0) * 40.0), row, column, rgb, intensity);
    return true;
  }

 private:
  int64_t count_;
  int64_t side_;
  int64_t done_ = 0;
  uint64_t state_ = 0x853C49E6748FEA9BULL;
};

// A bijection of [0, count): a mix of multiplications, xor-shifts and additions that is invertible
// on the smallest power of two holding count, walked until it lands inside [0, count).
class Permutation {
 public:
  explicit Permutation(uint64_t count, uint64_t seed) : count_(count) {
    while (bits_ < 64 && (uint64_t{1} << bits_) < count) ++bits_;
    mask_ = bits_ == 64 ? ~uint64_t{0} : (uint64_t{1} << bits_) - 1;
    shift_ = bits_ / 2 > 0 ? bits_ / 2 : 1;
    for (int r = 0; r < kRounds; ++r) {
      multipliers_[r] = (mix64(seed + 2 * r) | 1) & mask_;
      if (multipliers_[r] == 0) multipliers_[r] = 1;
      keys_[r] = mix64(seed + 2 * r + 1) & mask_;
    }
  }

  uint64_t operator()(uint64_t i) const {
    if (count_ <= 1) return 0;
    do {
      for (int r = 0; r < kRounds; ++r) {
        i = (i * multipliers_[r]) & mask_;
        i ^= i >> shift_;
        i = (i + keys_[r]) & mask_;
      }
    } while (i >= count_);
    return i;
  }

  // splitmix64's finaliser: a well-spread hash of v.
  static uint64_t mix64(uint64_t v) {
    v += 0x9E3779B97F4A7C15ULL;
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
    return v ^ (v >> 31);
  }

 private:
  static constexpr int kRounds = 4;
  uint64_t count_;
  int bits_ = 0;
  uint64_t mask_ = 0;
  int shift_ = 1;
  uint64_t multipliers_[kRounds] = {};
  uint64_t keys_[kRounds] = {};
};

// -0.5..0.5 from the low 21 bits.
inline double jitter(uint64_t bits) {
  return static_cast<double>(bits & 0x1FFFFF) / 2097152.0 - 0.5;
}

// A square kilometre of gentle relief (about 30 m from low to high) on a grid of about count cells,
// centimetre noise, the cells visited in a fixed random order.
class RandomTerrain {
 public:
  static constexpr uint64_t kSeed = 0x5EEDC0FFEE2026ULL;
  static constexpr double kSide = 1000.0;

  explicit RandomTerrain(int64_t count)
      : count_(count),
        side_(static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(count))))),
        step_(side_ > 0 ? kSide / static_cast<double>(side_) : kSide),
        order_(static_cast<uint64_t>(count), kSeed) {}

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (done_ == count_) return false;
    const uint64_t cell = order_(static_cast<uint64_t>(done_++));
    const int64_t row = static_cast<int64_t>(cell) / side_;
    const int64_t column = static_cast<int64_t>(cell) % side_;
    const uint64_t noise = Permutation::mix64(cell ^ kSeed);
    const double u = column * step_ + jitter(noise) * 0.01;
    const double v = row * step_ + jitter(noise >> 21) * 0.01;
    xyz[0] = 2600000.0 + u;
    xyz[1] = 1200000.0 + v;
    xyz[2] = 450.0 + 9.0 * std::sin(u / 160.0) + 5.0 * std::cos(v / 110.0) +
             1.5 * std::sin((u + v) / 23.0) + jitter(noise >> 42) * 0.01;
    colourOf(static_cast<int>((xyz[2] - 434.0) * 8.0), row, column, rgb, intensity);
    return true;
  }

  // The next point into a cloud point (setX, setY, setZ, setColor, setIntensity), colour and
  // intensity as the TZV plug-in passes them on: 0xRRGGBB, the intensity moved to 0..65535.
  template <typename Point>
  bool next(Point* point) {
    double xyz[3];
    uint8_t rgb[3];
    int16_t intensity;
    if (!next(xyz, rgb, &intensity)) return false;
    point->setX(xyz[0]);
    point->setY(xyz[1]);
    point->setZ(xyz[2]);
    point->setColor((rgb[0] << 16) | (rgb[1] << 8) | rgb[2]);
    point->setIntensity(intensity + 32768);
    return true;
  }

  int64_t count() const { return count_; }

 private:
  int64_t count_;
  int64_t side_;
  double step_;
  Permutation order_;
  int64_t done_ = 0;
};

// Strips of terrain whose points arrive in random order: the points of each strip lie on a grid
// of 1000 columns along x for every row across it, strip after strip in one fixed permutation.
class CorridorTerrain {
 public:
  static constexpr uint64_t kSeed = 0xC0441D0257A1ULL;

  // One corridor of 4000 x 4 m (strips = 1), or `strips` corridors of 200 x 2 m, the k-th moved by
  // k times (1237.5, 981.25) m, so that no two share a block of tiles.
  CorridorTerrain(int64_t count, int strips)
      : count_(count),
        strips_(strips < 1 ? 1 : strips),
        length_(strips_ == 1 ? 4000.0 : 200.0),
        width_(strips_ == 1 ? 4.0 : 2.0),
        perStrip_((count + strips_ - 1) / strips_),
        rows_(static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(perStrip_) / 1000.0)))),
        columns_(rows_ > 0 ? (perStrip_ + rows_ - 1) / rows_ : 1),
        order_(static_cast<uint64_t>(count), kSeed) {}

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (done_ == count_) return false;
    const uint64_t cell = order_(static_cast<uint64_t>(done_++));
    const int64_t strip = static_cast<int64_t>(cell) / perStrip_;
    const int64_t within = static_cast<int64_t>(cell) % perStrip_;
    const int64_t row = within / columns_;
    const int64_t column = within % columns_;
    const uint64_t noise = Permutation::mix64(cell ^ kSeed);
    const double u = (static_cast<double>(column) + 0.5 + jitter(noise) * 0.5) * length_ /
                     static_cast<double>(columns_);
    const double v = (static_cast<double>(row) + 0.5 + jitter(noise >> 21) * 0.5) * width_ /
                     static_cast<double>(rows_);
    xyz[0] = 2600000.0 + static_cast<double>(strip) * 1237.5 + u;
    xyz[1] = 1200000.0 + static_cast<double>(strip) * 981.25 + v;
    xyz[2] = 420.0 + u * 0.012 + 0.3 * std::sin(v * 1.7) + jitter(noise >> 42) * 0.01;
    colourOf(static_cast<int>(u / 16.0), row, column, rgb, intensity);
    return true;
  }

 private:
  int64_t count_;
  int strips_;
  double length_;
  double width_;
  int64_t perStrip_;
  int64_t rows_;
  int64_t columns_;
  Permutation order_;
  int64_t done_ = 0;
};

}  // namespace test_support
