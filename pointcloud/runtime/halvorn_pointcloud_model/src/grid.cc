/*
 * Maps points in space to integer cells of a regular grid, and stores the tile and block records
 * that refer to such cells. A Grid turns a coordinate into a fractional cell position and floors
 * it into a GridIndex; the way back gives a cell's corners, centre or box. TileIndex and
 * BlockIndex each own one GridIndex and write only the cell and the counts, so whoever reads a
 * record must supply the level, the running index and the point position. Grid, TileIndex and
 * BlockIndex delete the pointers given to their constructors, so those objects must not be shared
 * between owners.
 */
#include <kovrane/halvorn_pointcloud_model/grid.h>

#include <cmath>
#include <memory>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_pointcloud_model {

using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;

namespace {

// Keeps the low 32 bits and reads them as a signed number: 4294967295 becomes -1.
int wrapping(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Rounds down for negative cells too, given a divide that drops the fraction toward zero. Taking 1
// off first turns -1 into -2 and so into -1; plain halving would put cell -1 under parent 0,
// together with cells 0 and 1.
int half(int c) { return c >= 0 ? Numbers::divide(c, 2) : Numbers::divide(c - 1, 2); }

// Joins prefix, level and cell with slashes: kind "T", level 2 and cell (1,0,3) give "T2/1/0/3".
String levelText(const char16_t* kind, int level, const GridIndex* cell) {
  return kind + Strings::fromInt(level) + u"/" + Strings::fromInt(cell->getX()) + u"/" +
         Strings::fromInt(cell->getY()) + u"/" + Strings::fromInt(cell->getZ());
}

}  // namespace

// ---- GridIndex

GridIndex::GridIndex(int x, int y, int z) : x_(x), y_(y), z_(z) {
  ClassRegistry::created(u"GridIndex");
}

GridIndex::~GridIndex() { ClassRegistry::deleted(u"GridIndex"); }

// Equals the true squared distance only while that is below 2^31. Cells (0,0,0) and (3,4,0) give
// 25, but a difference of 65536 on a single axis squares to 2^32 and wraps to 0.
int GridIndex::distanceSquared(const GridIndex* other) const {
  // Differences and squares wrap in 32 bits, computed without signed overflow.
  auto d = [](int a, int b) { return static_cast<uint32_t>(a) - static_cast<uint32_t>(b); };
  uint32_t dx = d(other->x_, x_), dy = d(other->y_, y_), dz = d(other->z_, z_);
  return wrapping(static_cast<int64_t>(dx * dx + dy * dy + dz * dz));
}

double GridIndex::distance(const GridIndex* other) const {
  return std::sqrt(static_cast<double>(distanceSquared(other)));
}

// The three halves are worked out before out is written, so out may be this same cell.
void GridIndex::getParentInto(GridIndex* out) const { out->set(half(x_), half(y_), half(z_)); }

// The caller owns the returned cell.
GridIndex* GridIndex::getParent() const {
  auto* parent = new GridIndex(0, 0, 0);
  getParentInto(parent);
  return parent;
}

bool GridIndex::same(const GridIndex* other) const {
  return x_ == other->x_ && y_ == other->y_ && z_ == other->z_;
}

GridIndex* GridIndex::copy() const { return new GridIndex(x_, y_, z_); }

String GridIndex::toKeyString() const {
  return u"{x:" + Strings::fromInt(x_) + u",y:" + Strings::fromInt(y_) + u",z:" +
         Strings::fromInt(z_) + u"}";
}

String GridIndex::toString() const {
  return u"[GridIndex:" + Strings::fromInt(x_) + u"," + Strings::fromInt(y_) + u"," +
         Strings::fromInt(z_) + u"]";
}

// ---- Grid

Grid::Grid(Coordinate* p0, Coordinate* size) : p0_(p0), size_(size) {
  ClassRegistry::created(u"Grid");
}

// Both coordinates belong to the grid. This is why copy, scaled and translated build fresh ones
// instead of passing on p0_ or size_.
Grid::~Grid() {
  delete p0_;
  delete size_;
  ClassRegistry::deleted(u"Grid");
}

// Position measured in cells from the origin, with the fraction kept: with origin 2 and size 2, x
// = 7 gives 2.5, the middle of cell 2. A size of 0 on an axis yields an infinity or NaN instead of
// a usable position.
double Grid::getCellX(double x) const { return (x - p0_->getX()) / size_->getX(); }
double Grid::getCellY(double y) const { return (y - p0_->getY()) / size_->getY(); }
double Grid::getCellZ(double z) const { return (z - p0_->getZ()) / size_->getZ(); }

// Flooring, not truncating, gives points below the origin their own cells: -0.5 goes to cell -1,
// not 0. A point exactly on the face between two cells goes to the one with the higher index when
// the size is positive.
GridIndex* Grid::getCellIndexInto(const Coordinate* point, GridIndex* out) const {
  out->set(Numbers::floorToInt(getCellX(point->getX())),
           Numbers::floorToInt(getCellY(point->getY())),
           Numbers::floorToInt(getCellZ(point->getZ())));
  return out;
}

GridIndex* Grid::getCellIndex(const Coordinate* point) const {
  // Held by a unique_ptr until filled, so an exception on the way frees it; release then hands it
  // to the caller.
  auto index = std::make_unique<GridIndex>(0, 0, 0);
  getCellIndexInto(point, index.get());
  return index.release();
}

double Grid::lowerX(const GridIndex* cell) const {
  return p0_->getX() + static_cast<double>(cell->getX()) * size_->getX();
}
double Grid::lowerY(const GridIndex* cell) const {
  return p0_->getY() + static_cast<double>(cell->getY()) * size_->getY();
}
double Grid::lowerZ(const GridIndex* cell) const {
  return p0_->getZ() + static_cast<double>(cell->getZ()) * size_->getZ();
}

// Half a cell is added before scaling: with origin 2 and size 2, cell 2 starts at 6 and has its
// centre at 7. The caller owns the result.
Coordinate* Grid::getCellCenter(const GridIndex* cell) const {
  return new Coordinate((static_cast<double>(cell->getX()) + 0.5) * size_->getX() + p0_->getX(),
                        (static_cast<double>(cell->getY()) + 0.5) * size_->getY() + p0_->getY(),
                        (static_cast<double>(cell->getZ()) + 0.5) * size_->getZ() + p0_->getZ());
}

Bounds* Grid::getCellBounds(const GridIndex* cell) const {
  Bounds* bounds = new Bounds();
  getCellBoundsInto(cell, bounds);
  return bounds;
}

void Grid::getCellBoundsInto(const GridIndex* cell, Bounds* out) const {
  const double x = lowerX(cell), y = lowerY(cell), z = lowerZ(cell);
  // Needed because addXYZ only grows a valid box; without it an old box in out would be merged
  // with the cell. Adding two opposite corners is then enough to span the cell.
  out->clear();
  out->addXYZ(x, y, z);
  out->addXYZ(x + size_->getX(), y + size_->getY(), z + size_->getZ());
}

// Tests the cell against a box given by two opposite corners, without building a Bounds. The spans
// must meet on all three axes, and touching is enough: cell span 6..8 and box span 8..9 overlap.
bool Grid::overlapsCell(const GridIndex* cell, double x1, double y1, double z1, double x2,
                        double y2, double z2) const {
  const double lows[3] = {lowerX(cell), lowerY(cell), lowerZ(cell)};
  const double sizes[3] = {size_->getX(), size_->getY(), size_->getZ()};
  const double a[3] = {x1, y1, z1}, b[3] = {x2, y2, z2};
  for (int axis = 0; axis < 3; ++axis) {
    const double lo = Numbers::min(a[axis], b[axis]), hi = Numbers::max(a[axis], b[axis]);
    const double cellLo = lows[axis], cellHi = lows[axis] + sizes[axis];
    // Written as a negated "meets" test so that a NaN in either comparison counts as no overlap.
    if (!(hi >= cellLo && cellHi >= lo)) return false;
  }
  return true;
}

// Only the cell size changes; the origin stays. A factor of 2 therefore gives the grid whose cells
// are the parents found by GridIndex::getParent.
Grid* Grid::scaled(double factor) const { return new Grid(p0_->copy(), size_->scaleNew(factor)); }

// Shifts the origin and keeps the cell size, so a point moved by the same amounts keeps its cell,
// apart from rounding.
Grid* Grid::translated(double dx, double dy, double dz) const {
  return new Grid(new Coordinate(p0_->getX() + dx, p0_->getY() + dy, p0_->getZ() + dz),
                  size_->copy());
}

Grid* Grid::copy() const { return new Grid(p0_->copy(), size_->copy()); }

String Grid::toString() const {
  return u"[Grid:p0=" + p0_->toString() + u",size=" + size_->toString() + u"]";
}

// ---- TileIndex

TileIndex::TileIndex(int level, int index, GridIndex* gridIndex, ALong pointIndex, int pointCount)
    : level_(level),
      index_(index),
      key_(u"L" + Strings::fromInt(level) + u",T:" + Strings::fromInt(index)),
      gridIndex_(gridIndex),
      pointIndex_(pointIndex),
      pointCount_(pointCount) {
  ClassRegistry::created(u"TileIndex");
}

// Deleting a null list_ does nothing, so a tile without a list needs no check here.
TileIndex::~TileIndex() {
  delete gridIndex_;
  delete list_;
  ClassRegistry::deleted(u"TileIndex");
}

// Identity is level and index alone; cell, point position and counts are not compared.
bool TileIndex::same(const TileIndex* other) const {
  return level_ == other->level_ && index_ == other->index_;
}

// Names the tile by its cell, unlike key_, which is built from the level and the running index, as
// in "L2,T:7".
String TileIndex::toString() const { return levelText(u"T", level_, gridIndex_); }

// The record is four 32-bit integers, 16 bytes, in the order that read expects. Any change here
// must be made there too.
void TileIndex::write(OutStream* out) const {
  LittleEndian::writeInt32(out, gridIndex_->getX());
  LittleEndian::writeInt32(out, gridIndex_->getY());
  LittleEndian::writeInt32(out, gridIndex_->getZ());
  LittleEndian::writeInt32(out, pointCount_);
}

// Refills this tile and its existing GridIndex. All four numbers are read before the first field
// changes, so a read that throws leaves the tile as it was.
void TileIndex::read(InStream* in, int level, int index, ALong pointIndex) {
  const int x = LittleEndian::readInt32(in);
  const int y = LittleEndian::readInt32(in);
  const int z = LittleEndian::readInt32(in);
  const int count = LittleEndian::readInt32(in);
  level_ = level;
  index_ = index;
  pointIndex_ = pointIndex;
  gridIndex_->set(x, y, z);
  pointCount_ = count;
}

// ---- BlockIndex

BlockIndex::BlockIndex(int level, int index, GridIndex* gridIndex, int tileIndex, int tileCount,
                       ALong pointIndex, ALong pointCount)
    : level_(level),
      index_(index),
      key_(u"L" + Strings::fromInt(level) + u",B:" + Strings::fromInt(index)),
      gridIndex_(gridIndex),
      tileIndex_(tileIndex),
      tileCount_(tileCount),
      pointIndex_(pointIndex),
      pointCount_(pointCount) {
  (void)reserved_;
  ClassRegistry::created(u"BlockIndex");
}

BlockIndex::~BlockIndex() {
  delete gridIndex_;
  ClassRegistry::deleted(u"BlockIndex");
}

bool BlockIndex::same(const BlockIndex* other) const {
  return level_ == other->level_ && index_ == other->index_;
}

String BlockIndex::toString() const { return levelText(u"B", level_, gridIndex_); }

// The record is four 32-bit integers and a 64-bit point count, 24 bytes in all. BlockIndex::read
// takes them in the same order.
void BlockIndex::write(OutStream* out) const {
  LittleEndian::writeInt32(out, gridIndex_->getX());
  LittleEndian::writeInt32(out, gridIndex_->getY());
  LittleEndian::writeInt32(out, gridIndex_->getZ());
  LittleEndian::writeInt32(out, tileCount_);
  LittleEndian::writeInt64(out, pointCount_);
}

BlockIndex* BlockIndex::read(InStream* in, int level, int index, int tileIndex, ALong pointIndex) {
  // The whole record is read before anything is made, so a failing read leaves nothing behind.
  const int x = LittleEndian::readInt32(in);
  // Each value gets its own statement because C++ doesn't fix the order in which function
  // arguments are evaluated, and the stream must be read in the order written.
  const int y = LittleEndian::readInt32(in);
  const int z = LittleEndian::readInt32(in);
  const int tileCount = LittleEndian::readInt32(in);
  const ALong pointCount = LittleEndian::readInt64(in);
  auto cell = std::make_unique<GridIndex>(x, y, z);
  auto* block =
      new BlockIndex(level, index, cell.get(), tileIndex, tileCount, pointIndex, pointCount);
  // Ownership is given up only once the block exists. If the constructor threw, the block's
  // destructor would not run and the unique_ptr would still free the cell.
  cell.release();
  return block;
}

}  // namespace halvorn_pointcloud_model
