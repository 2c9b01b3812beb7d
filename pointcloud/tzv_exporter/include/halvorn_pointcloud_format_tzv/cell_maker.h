// CellMaker: thins the points of one tile to at most one point per cell. The tile is divided
// into n x n x n equal cells in the quantised space of the tile geometry (16-bit values per
// axis, cell coordinate = value / (65536 / n)); the first point offered in a cell is kept, every
// later one refused. Cell number = (n x cz + cy) x n + cx. The occupancy bytes are reused for
// every tile, so thinning allocates nothing per point.
#pragma once

#include <vector>

#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPointRecycler;

class CellMaker {
 public:
  // Points read from a tile at a time.
  static constexpr int kChunkSize = 100000;

  // n is a power of two from 1 to 1024; raises "Invalid cell count <n>" otherwise.
  explicit CellMaker(int n);
  CellMaker(const CellMaker&) = delete;
  CellMaker& operator=(const CellMaker&) = delete;
  // Deletes the occupancy and the kept list, not the points.
  virtual ~CellMaker();
  // The tile whose cells the next points fill (neither is owned); every cell empty, nothing kept.
  virtual void reset(const Grid* tileGrid, const GridIndex* tile);
  // Keeps the point when its cell is empty (true); otherwise changes nothing (false).
  virtual bool addPoint(CloudPoint* point);
  // Reads every point of the stored tile, in chunks of at most kChunkSize, and offers each: a
  // point's position decodes first, and only a point that is kept is made (from the recycler when
  // one is given) with its index and values. The level argument is not used: the tile's own is.
  virtual void addTilePoints(const FileReader* fileReader, AttributeMask* mask, int level,
                             TileIndex* tile, TileReadBuffer* buffers,
                             CloudPointRecycler* recycler);
  // Appends the points kept since the last reset, in keeping order.
  virtual void appendKeptPoints(AList<CloudPoint*>* list) const;

  int getCellCount() const { return n_; }
  // The cell number of a point in the current tile.
  int cellOf(const CloudPoint* point) const;
  // The cell number of a position in the current tile, with its quantised values (x, y, z).
  int cellOfPosition(double x, double y, double z, int* quantised) const {
    quantised[0] = quantize(x, axes_[0].p0, axes_[0].size, axes_[0].g);
    quantised[1] = quantize(y, axes_[1].p0, axes_[1].size, axes_[1].g);
    quantised[2] = quantize(z, axes_[2].p0, axes_[2].size, axes_[2].g);
    return (n_ * (quantised[2] >> shift_) + (quantised[1] >> shift_)) * n_ +
           (quantised[0] >> shift_);
  }
  // Marks the cell taken (true), or false when it was taken already; keeps no point.
  bool takeCell(int cell) {
    uint8_t* taken = occupancy_->data() + cell;
    if (*taken != 0) return false;
    *taken = 1;
    taken_.push_back(cell);
    return true;
  }

 private:
  int n_;
  int unit_;
  int shift_ = 0;  // log2 of the unit
  ABuffer* occupancy_;
  // The cells taken since the last reset, so that reset clears only those (a tile rarely fills
  // more than a few of its cells).
  std::vector<int> taken_;
  AList<CloudPoint*>* kept_;
  const Grid* tileGrid_ = nullptr;
  const GridIndex* tile_ = nullptr;
  // Origin, tile size and tile index per axis, taken at the reset.
  struct Axis {
    double p0;
    double size;
    int g;
  };
  Axis axes_[3] = {};
};

}  // namespace halvorn_pointcloud_format_tzv
