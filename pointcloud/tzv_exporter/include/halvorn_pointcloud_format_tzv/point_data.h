// PointData: a point batch, the whole content of one tile as typed views over the loaded bytes
// (quantised geometry, colours, intensities, GPS times, classifications), with per-point accessors.
//
// The tile is not owned; the bounds and every view present (with the bytes under it) are. i is the
// point's position in the tile, 0 to getPointCount() - 1; an accessor whose view is absent answers
// 0.
#pragma once

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_spatial_geom/geometry.h>
#include <kovrane/halvorn_system_buffer/typed_buffers.h>

namespace halvorn_pointcloud_model {

using halvorn_system_buffer::Float64Buffer;
using halvorn_system_buffer::Uint16Buffer;
using halvorn_system_buffer::Uint8Buffer;

class PointData {
 public:
  // Takes the bounds and the three views (each may be null) over.
  PointData(TileIndex* tile, Bounds* bounds, Uint16Buffer* geometry16, Uint8Buffer* geometry8,
            Uint8Buffer* colors);
  PointData(const PointData&) = delete;
  PointData& operator=(const PointData&) = delete;
  virtual ~PointData();

  virtual int getPointCount() const;
  // The quantised value 3i, 3i + 1 or 3i + 2 of the 16-bit geometry, else of the 8-bit geometry.
  virtual int getGeometryX(int i) const { return geometryValue(i, 0); }
  virtual int getGeometryY(int i) const { return geometryValue(i, 1); }
  virtual int getGeometryZ(int i) const { return geometryValue(i, 2); }
  // The coordinate decoded within the tile bounds.
  virtual double getX(int i) const;
  virtual double getY(int i) const;
  virtual double getZ(int i) const;
  virtual int getRed(int i) const { return colorByte(i, 2); }
  virtual int getGreen(int i) const { return colorByte(i, 1); }
  virtual int getBlue(int i) const { return colorByte(i, 0); }
  virtual int getIntensity(int i) const;
  virtual double getGPSTime(int i) const;
  virtual int getClassification(int i) const;

  TileIndex* getTile() const { return tile_; }
  Bounds* getBounds() const { return bounds_; }
  Uint16Buffer* getGeometry16() const { return geometry16_; }
  Uint8Buffer* getGeometry8() const { return geometry8_; }
  Uint8Buffer* getColors() const { return colors_; }
  Uint16Buffer* getIntensities() const { return intensities_; }
  Float64Buffer* getGPSTimes() const { return gpsTimes_; }
  Uint8Buffer* getClassifications() const { return classifications_; }
  // Each takes the view over, deleting the one held so far with its bytes.
  void setGeometry16(Uint16Buffer* view);
  void setGeometry8(Uint8Buffer* view);
  void setColors(Uint8Buffer* view);
  void setIntensities(Uint16Buffer* view);
  void setGPSTimes(Float64Buffer* view);
  void setClassifications(Uint8Buffer* view);

 private:
  int geometryValue(int i, int axis) const;
  int colorByte(int i, int channel) const;
  // min + (max - min) x (q + 0.5) / 256 over the 8-bit geometry, min + (max - min) x q / 65536
  // over the 16-bit one.
  double decode(int i, int axis, double min, double max) const;

  TileIndex* tile_;
  Bounds* bounds_;
  Uint16Buffer* geometry16_;
  Uint8Buffer* geometry8_;
  Uint8Buffer* colors_;
  Uint16Buffer* intensities_ = nullptr;
  Float64Buffer* gpsTimes_ = nullptr;
  Uint8Buffer* classifications_ = nullptr;
};

}  // namespace halvorn_pointcloud_model
