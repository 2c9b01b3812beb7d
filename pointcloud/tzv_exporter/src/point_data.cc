/*
 * Holds point attributes as separate views and turns them into per-point values on demand.
 * Coordinates are stored as fractions of the bounds, three per point, and decode scales them back
 * with the minimum and maximum of the axis; a view or bounds that is null reads as zero. The
 * object owns its bounds and views but does not delete the tile, and each setter releases the view
 * it displaces.
 */
#include "halvorn_pointcloud_format_tzv/point_data.h"

#include <climits>
#include <cstdint>

namespace halvorn_pointcloud_model {

namespace {

// Element 3i + k of a three-per-point view; a position past the int range gives an index that
// the view rejects instead of one that wraps around.
int tripleIndex(int i, int k) {
  // Computed in 64 bits because 3 * i can pass INT_MAX: i = 715827882 with k = 1 lands exactly on
  // 2147483647, while k = 2 goes one over and gives -1.
  int64_t at = 3 * static_cast<int64_t>(i) + k;
  return at > INT_MAX ? -1 : static_cast<int>(at);
}

template <typename View>
void replace(View*& held, View* view) {
  // Setting the view already held must not release it, since it stays in use.
  if (view == held) return;
  if (held != nullptr) held->release(true);
  held = view;
}

}  // namespace

PointData::PointData(TileIndex* tile, Bounds* bounds, Uint16Buffer* geometry16,
                     Uint8Buffer* geometry8, Uint8Buffer* colors)
    : tile_(tile),
      bounds_(bounds),
      geometry16_(geometry16),
      geometry8_(geometry8),
      colors_(colors) {}

PointData::~PointData() {
  delete bounds_;
  replace(geometry16_, static_cast<Uint16Buffer*>(nullptr));
  replace(geometry8_, static_cast<Uint8Buffer*>(nullptr));
  replace(colors_, static_cast<Uint8Buffer*>(nullptr));
  replace(intensities_, static_cast<Uint16Buffer*>(nullptr));
  replace(gpsTimes_, static_cast<Float64Buffer*>(nullptr));
  replace(classifications_, static_cast<Uint8Buffer*>(nullptr));
}

int PointData::getPointCount() const { return tile_ == nullptr ? 0 : tile_->getPointCount(); }

int PointData::geometryValue(int i, int axis) const {
  if (geometry16_ != nullptr) return geometry16_->get(tripleIndex(i, axis));
  if (geometry8_ != nullptr) return geometry8_->get(tripleIndex(i, axis));
  return 0;
}

double PointData::decode(int i, int axis, double min, double max) const {
  // The view that getGeometryX/Y/Z reads also chooses the step: a batch never holds both.
  if (geometry16_ != nullptr) {
    double q = geometry16_->get(tripleIndex(i, axis));
    // The lower edge of one of 65536 steps: with bounds 0 to 10, q = 32768 gives 5, and q = 65535
    // stays just below 10.
    return min + (max - min) * q / 65536;
  }
  if (geometry8_ != nullptr) {
    double q = geometry8_->get(tripleIndex(i, axis));
    // The half step puts the value at the middle of its coarser cell: with bounds 0 to 256, q = 3
    // gives 3.5, not 3.
    return min + (max - min) * (q + 0.5) / 256;
  }
  return 0.0;
}

double PointData::getX(int i) const {
  if (bounds_ == nullptr) return 0.0;
  return decode(i, 0, bounds_->getMinX(), bounds_->getMaxX());
}

double PointData::getY(int i) const {
  if (bounds_ == nullptr) return 0.0;
  return decode(i, 1, bounds_->getMinY(), bounds_->getMaxY());
}

double PointData::getZ(int i) const {
  if (bounds_ == nullptr) return 0.0;
  return decode(i, 2, bounds_->getMinZ(), bounds_->getMaxZ());
}

int PointData::colorByte(int i, int channel) const {
  return colors_ == nullptr ? 0 : colors_->get(tripleIndex(i, channel));
}

int PointData::getIntensity(int i) const {
  return intensities_ == nullptr ? 0 : intensities_->get(i);
}

double PointData::getGPSTime(int i) const { return gpsTimes_ == nullptr ? 0.0 : gpsTimes_->get(i); }

int PointData::getClassification(int i) const {
  return classifications_ == nullptr ? 0 : classifications_->get(i);
}

void PointData::setGeometry16(Uint16Buffer* view) { replace(geometry16_, view); }
void PointData::setGeometry8(Uint8Buffer* view) { replace(geometry8_, view); }
void PointData::setColors(Uint8Buffer* view) { replace(colors_, view); }
void PointData::setIntensities(Uint16Buffer* view) { replace(intensities_, view); }
void PointData::setGPSTimes(Float64Buffer* view) { replace(gpsTimes_, view); }
void PointData::setClassifications(Uint8Buffer* view) { replace(classifications_, view); }

}  // namespace halvorn_pointcloud_model
