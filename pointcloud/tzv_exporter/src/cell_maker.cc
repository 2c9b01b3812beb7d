/*
 * Thins the points of one tile to at most one per cell of an n by n by n raster. A tile is bound
 * with reset, points are then offered singly or read straight from a file, and the kept ones are
 * handed out as a list. The occupancy bytes, the list of taken cell indices and the list of kept
 * points describe the same state, so they have to change together.
 */
#include "halvorn_pointcloud_format_tzv/cell_maker.h"

#include <cstring>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

namespace {

// A power of two has a single bit set: 64 & 63 is 0, while 96 & 95 is 64. The upper bound keeps n
// * n * n at 2^30, within int.
bool validCellCount(int n) { return n >= 1 && n <= 1024 && (n & (n - 1)) == 0; }

}  // namespace

CellMaker::CellMaker(int n) : n_(n), unit_(0), occupancy_(nullptr), kept_(nullptr) {
  Assert::isTrue(validCellCount(n), u"Invalid cell count " + Strings::fromInt(n));
  // The division leaves no remainder, as n is a power of two up to 1024: n = 128 gives a unit of
  // 512, and the shift that reaches it is 9.
  unit_ = 65536 / n;
  // Quantised values are never negative and the unit is a power of two: a shift divides.
  while ((1 << shift_) < unit_) ++shift_;
  occupancy_ = new ABuffer(n * n * n);
  taken_.reserve(static_cast<size_t>(n * n * n / 16));
  kept_ = new AList<CloudPoint*>();
  ClassRegistry::created(u"CellMaker");
}

// Only the list is deleted here; the destructor does not go through the points in it.
CellMaker::~CellMaker() {
  delete occupancy_;
  delete kept_;
  ClassRegistry::deleted(u"CellMaker");
}

// Has to run before points are offered. Grid and tile are kept as pointers, so both must outlive
// their use here.
void CellMaker::reset(const Grid* tileGrid, const GridIndex* tile) {
  tileGrid_ = tileGrid;
  tile_ = tile;
  const Coordinate* p0 = tileGrid->getOrigin();
  const Coordinate* size = tileGrid->getCellSize();
  axes_[0] = {p0->getX(), size->getX(), tile->getX()};
  axes_[1] = {p0->getY(), size->getY(), tile->getY()};
  axes_[2] = {p0->getZ(), size->getZ(), tile->getZ()};
  // Clearing cell by cell pays while few cells are taken; otherwise the whole buffer at once.
  if (taken_.size() < static_cast<size_t>(occupancy_->size() / 16)) {
    uint8_t* cells = occupancy_->data();
    // Enough only because each byte set has its index in taken_; a byte without one would block
    // its cell in the next tile.
    for (int cell : taken_) cells[cell] = 0;
  } else {
    occupancy_->clear();
  }
  taken_.clear();
  while (kept_->size() > 0) kept_->removeAt(kept_->size() - 1);
}

int CellMaker::cellOf(const CloudPoint* point) const {
  if (tileGrid_ == nullptr) Assert::fail(u"The cell maker has no tile");
  int quantised[3];
  return cellOfPosition(point->getX(), point->getY(), point->getZ(), quantised);
}

// On false the point is not added to kept_ and stays with the caller; on true its pointer is held,
// not a copy.
bool CellMaker::addPoint(CloudPoint* point) {
  if (!takeCell(cellOf(point))) return false;
  kept_->add(point);
  return true;
}

void CellMaker::addTilePoints(const FileReader* fileReader, AttributeMask* mask, int,
                              TileIndex* tile, TileReadBuffer* buffers,
                              CloudPointRecycler* recycler) {
  auto request = std::make_unique<ReadRequest>();
  request->setPointRecycler(recycler);
  // The pool is lent: the request must not delete it, whatever happens.
  struct Lent {
    ReadRequest* request;
    ~Lent() { request->setPointRecycler(nullptr); }
  } lent{request.get()};
  ContentLoader loader(fileReader->getFileStorage(), halvorn_system_runtime::Strings::NULL_STRING);
  const int level = tile->getLevel();
  const GeometryReader* geometry = fileReader->getGeometryReader(level);
  const std::vector<AttributeReader*>& readers = mask->getReaders()->elements();
  AttributeList* attributes = mask->getAttributes();
  if (recycler != nullptr) recycler->setAttributes(attributes);
  const int64_t tileFirst = tile->getPointIndex().value();
  // A point is made only once its cell is known to be free: the position decodes first.
  CloudPoint position;
  const int total = tile->getPointCount();
  for (int start = 0; start < total;) {
    const int count = total - start < kChunkSize ? total - start : kChunkSize;
    loader.clear();
    // The same request runs before and after load(), with equal arguments; decoding starts only
    // after the second.
    TZVReader::requestTileData(fileReader, request.get(), mask, level, tile, ALong(start), count,
                               buffers, &loader);
    loader.load();
    TZVReader::requestTileData(fileReader, request.get(), mask, level, tile, ALong(start), count,
                               buffers, &loader);
    for (int i = 0; i < count; ++i) {
      geometry->decodePoint(tile, buffers, i, &position);
      const int cell = cellOf(&position);
      uint8_t* taken = occupancy_->data() + cell;
      if (*taken != 0) continue;
      CloudPoint* point =
          recycler != nullptr ? recycler->getPoint() : CloudPoint::create(attributes);
      try {
        // The index counts over the file: tileFirst 1000, start 500 and i 3 give 1503. Decoding
        // uses i alone, the place within the chunk.
        point->setIndex(ALong(tileFirst + start + i));
        point->setX(position.getX());
        point->setY(position.getY());
        point->setZ(position.getZ());
        for (size_t j = 0; j < readers.size(); ++j) {
          readers[j]->readPointValue(level, tile, buffers, static_cast<int>(j), i, point);
        }
        // The cell is marked only after this succeeds, so a point whose values fail to read leaves
        // its cell free.
        kept_->add(point);
      } catch (...) {
        if (recycler != nullptr) {
          recycler->recycle(point);
        } else {
          delete point;
        }
        throw;
      }
      *taken = 1;
      taken_.push_back(cell);
    }
    start += count;
  }
}

// Both lists then point to the same objects; kept_ is not emptied.
void CellMaker::appendKeptPoints(AList<CloudPoint*>* list) const {
  for (CloudPoint* point : kept_->elements()) list->add(point);
}

}  // namespace halvorn_pointcloud_format_tzv
