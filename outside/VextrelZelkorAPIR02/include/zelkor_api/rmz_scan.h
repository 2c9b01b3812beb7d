// The RMZ scan file of the stand-in SDK (README.md): a header with the point count, the flags
// and a coordinate base, then either the points themselves or a rule that generates them, so
// that a scan of millions of points takes a few bytes of disk.
//
// Encode and Decode turn a Scan into the file's bytes and back; Fill computes a run of points the
// way the SDK returns them. Everything here is reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rmz_scan {

// What follows the header.
enum class Content : uint8_t {
  kStored = 0,  // the points, one record each
  kLine = 1,    // point i = start + i x step
  kPlane = 2,   // a grid of rows of `columns` points
  kRandom = 3,  // points spread evenly in a box, from a seed
};

// One point relative to the coordinate base, with every attribute (those the flags lack are
// not stored and read back as 0).
struct ScanPoint {
  double xyz[3] = {0, 0, 0};
  uint8_t rgb[3] = {0, 0, 0};
  int16_t intensity = 0;
  uint8_t classification = 0;

  bool operator==(const ScanPoint&) const = default;
};

struct LineRule {
  double start[3] = {0, 0, 0};
  double step[3] = {1, 0, 0};
};

struct PlaneRule {
  double corner[3] = {0, 0, 0};
  double columnStep[3] = {1, 0, 0};
  double rowStep[3] = {0, 1, 0};
  uint32_t columns = 1;  // at least 1
};

struct RandomRule {
  uint64_t seed = 0;
  double low[3] = {0, 0, 0};
  double high[3] = {1, 1, 1};
};

inline constexpr uint8_t kFormatVersion = 1;
// Flag bits a scan may carry: 1 intensity, 2 RGB, 16 classification.
inline constexpr uint8_t kKnownFlags = 1 | 2 | 16;

struct Scan {
  uint8_t flags = 0;
  double origin[3] = {0, 0, 0};  // the coordinate base, added to every point
  Content content = Content::kStored;
  uint32_t count = 0;             // for kStored, points.size()
  std::vector<ScanPoint> points;  // kStored only
  LineRule line;                  // kLine only
  PlaneRule plane;                // kPlane only
  RandomRule random;              // kRandom only
};

// ---- Making scans

Scan StoredScan(uint8_t flags, std::vector<ScanPoint> points);
Scan LineScan(uint8_t flags, uint32_t count, const LineRule& rule);
Scan PlaneScan(uint8_t flags, uint32_t count, const PlaneRule& rule);
Scan RandomScan(uint8_t flags, uint32_t count, const RandomRule& rule);

// ---- Bytes

// The file's bytes. The scan must be valid (Check gives "").
std::string Encode(const Scan& scan);
// Reads a whole file's bytes into *scan; false with a short English reason in *error when the
// bytes are not a valid scan file (wrong magic or version, unknown flags or content, a size that
// does not match, a rule out of its range).
bool Decode(std::string_view bytes, Scan* scan, std::string* error);
// Why the scan cannot be encoded, or "" when it can.
std::string Check(const Scan& scan);

// ---- Points as the SDK returns them

// Writes points first .. first + n - 1 (all below scan.count) with the coordinate base added;
// attributes the flags lack are 0. A null buffer is skipped.
void Fill(const Scan& scan, uint32_t first, uint32_t n, double* xyz, uint8_t* rgb,
          int16_t* intensity, uint8_t* classification);
// Point i, with the coordinate base added, as Fill gives it.
ScanPoint PointAt(const Scan& scan, uint32_t i);

}  // namespace rmz_scan
