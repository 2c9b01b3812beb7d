/*
 * Opens a tiled point cloud container and serves its levels, blocks, tiles and points. A
 * FileReader owns the container, its record and one reader per level or attribute, while each
 * TZVReader is a range of levels over a FileReader that it may share with others. Content is read
 * in two passes over one ContentLoader: the first registers what is needed, and the same calls
 * after the load decode it. Tile reads therefore return null until the loader has loaded. Within
 * one read, an attribute's position in the AttributeMask is also its slot in the TileReadBuffer.
 */
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"

#include <climits>
#include <cstring>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_system_buffer::Float64Buffer;
using halvorn_system_buffer::Uint16Buffer;
using halvorn_system_buffer::Uint8Buffer;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

namespace {

constexpr const char16_t* kReaderModule = u"FileReader";

// The colour of points of a file without colours: red 230, green 198, blue 13.
constexpr uint8_t kDefaultBlue = 13;
constexpr uint8_t kDefaultGreen = 198;
constexpr uint8_t kDefaultRed = 230;

void logReader(const String& message) {
  if (Console::logging) Console::println(kReaderModule, message);
}

String doubleText(double value) { return Strings::fromDouble(value); }

// The attribute's bytes as a view of `values` elements of `width` bytes, or a clear error when the
// bytes are too few (an attribute of that name but of another type).
ABuffer* takeValues(TileReadBuffer* buffers, int slot, const PointAttribute* attribute,
                    int64_t values, int width) {
  // The unique_ptr holds the taken buffer until the size test has passed; release() then gives it
  // to the caller. The product is 64-bit because values is, and 1000 values of 3 bytes need at
  // least 3000 bytes. A longer buffer is accepted.
  std::unique_ptr<ABuffer> bytes(buffers->takeAttributeBuffer(slot));
  if (bytes == nullptr || bytes->size() < values * width) {
    Assert::fail(u"The values of attribute '" + attribute->getName() + u"' of type " +
                 Strings::fromInt(attribute->getType()) + u" cannot be read as " +
                 Strings::fromInt(width) + u"-byte values");
  }
  return bytes.release();
}

}  // namespace

// ---- FileReader

FileReader::FileReader(FileStorage* storage, const String& fileName, ContainerFile* container,
                       FileRecord* record)
    : storage_(storage),
      fileName_(fileName),
      container_(container),
      record_(record),
      directories_(new AList<DirectoryReader*>()),
      geometries_(new AList<GeometryReader*>()),
      attributes_(new AList<EmbeddedAttributeReader*>()) {
  ClassRegistry::created(u"FileReader");
}

// The FileReader owns the container and the record from construction on. The readers were built
// with pointers to them, so the readers go first and those two last.
FileReader::~FileReader() {
  for (DirectoryReader* r : directories_->elements()) delete r;
  for (GeometryReader* r : geometries_->elements()) delete r;
  for (EmbeddedAttributeReader* r : attributes_->elements()) delete r;
  delete directories_;
  delete geometries_;
  delete attributes_;
  delete container_;
  delete record_;
  ClassRegistry::deleted(u"FileReader");
}

// Returns null when no container could be read; a container without the file part is a failure
// instead. The caller owns the result.
FileReader* FileReader::openFile(FileStorage* storage, const String& fileName, bool lazy) {
  std::unique_ptr<ContainerFile> container(
      ContainerFile::read(storage, fileName, kContainerFormat));
  if (container == nullptr) return nullptr;
  const ContainerFilePart* part = requirePart(container.get(), kFilePart);
  std::unique_ptr<FileRecord> record(
      FileRecord::read(storage, part->getFileName(), part->getOffset(), part->getSize()));
  // Both unique_ptrs keep their objects until the FileReader exists, so an exception while it is
  // being made frees them once. After the two releases the FileReader's destructor is responsible
  // for them.
  auto reader = std::make_unique<FileReader>(storage, fileName, container.get(), record.get());
  container.release();
  record.release();
  reader->open(lazy);
  return reader.release();
}

FileReader* FileReader::open(bool lazy) {
  const int levels = record_->getLevelCount();
  // A lazy open passes true to readDirectory for the last six levels only: with 10 levels it
  // starts at 4, so levels 4 to 9 get true and 0 to 3 get false. With fewer than six levels, or
  // without lazy, it starts at 0 and covers all of them.
  return openFrom(lazy && levels >= 6 ? levels - 6 : 0, lazy);
}

// Reads the record's counts, checks them against the container, then runs all directory, geometry
// and attribute readers through one loader. The choice of levels rests on firstWithBlocks alone;
// lazy only changes the log lines. Returns this, so ownership does not move.
FileReader* FileReader::openFrom(int firstWithBlocks, bool lazy) {
  const int levels = record_->getLevelCount();
  const int attributeCount = record_->getAttributeCount();
  logReader(u"Opening TZV with " + Strings::fromInt(levels) + u" levels (crs " + record_->getCRS() +
            u", lazy? " + Strings::fromBoolean(lazy) + u")");
  logReader(u"Container has " + Strings::fromInt(container_->getPartCount()) + u" parts");
  logReader(u"Loading " + Strings::fromInt(levels) + u" levels and " +
            Strings::fromInt(attributeCount) + u" attributes");
  // Every level has five parts and every attribute a definition and three parts per level: a
  // record that announces more than the container holds is refused before anything is made. The
  // product is never formed, so counts near 2^31 cannot overflow it.
  const int64_t parts = container_->getPartCount();
  const int64_t levelParts = 5 * int64_t{levels};
  // The order of the tests matters: once levelParts is known to fit, the remainder cannot be
  // negative and the divisor is at least 1. With 50 parts and 4 levels, 20 parts go to the levels,
  // and the other 30 allow 30 / 13 = 2 attributes.
  const bool tooMany = levels < 0 || attributeCount < 0 || levelParts > parts ||
                       int64_t{attributeCount} > (parts - levelParts) / (1 + 3 * int64_t{levels});
  if (tooMany) {
    Assert::fail(u"The file record of '" + fileName_ + u"' announces " + Strings::fromInt(levels) +
                 u" levels and " + Strings::fromInt(attributeCount) +
                 u" attributes, more than its " + Strings::fromInt(container_->getPartCount()) +
                 u" parts hold");
  }
  const int prefetch = firstWithBlocks;
  // The line says what an open that is lazy or not reads.
  logReader(u"Prefetching from level " + Strings::fromInt(lazy && levels >= 6 ? levels - 6 : 0));

  // The loader is local to this call, so the readers must have taken what they need from it by the
  // time the second pass ends.
  ContentLoader loader(storage_, fileName_);
  for (int level = 0; level < levels; ++level) {
    directories_->add(new DirectoryReader(container_, record_, level));
    // First pass: the reader is made and called before the load. The flag has to be the same in
    // the second pass, so that both calls concern the same content.
    directories_->get(level)->readDirectory(level >= prefetch, &loader);
  }
  for (int level = 0; level < levels; ++level) {
    geometries_->add(new GeometryReader(container_, level));
    geometries_->get(level)->readDefinition(&loader);
  }
  for (int index = 0; index < attributeCount; ++index) {
    attributes_->add(new EmbeddedAttributeReader(container_, index, levels));
    attributes_->get(index)->readDefinition(&loader);
  }
  loader.logRequests();
  // Everything registered so far is loaded here. The loops below repeat the earlier calls with the
  // same arguments, and only after them are the records used.
  loader.load();
  for (int level = 0; level < levels; ++level) {
    directories_->get(level)->readDirectory(level >= prefetch, &loader);
  }
  for (GeometryReader* reader : geometries_->elements()) reader->readDefinition(&loader);
  for (EmbeddedAttributeReader* reader : attributes_->elements()) reader->readDefinition(&loader);
  // The points of a level are bounded by its geometry data, so no count read from the file can
  // ask for more than the file holds.
  for (int level = 0; level < levels; ++level) {
    const ALong points = directories_->get(level)->getDirectoryRecord()->getPointCount();
    const ContainerFilePart* data = container_->findPart(levelPartName(level, kGeometryDataSuffix));
    const int b = geometries_->get(level)->bytesPerPoint();
    // Dividing the part's size instead of multiplying the point count keeps the test free of
    // overflow: 1200 bytes at 12 bytes per point admit 100 points. A level without a geometry data
    // part is only checked for a negative count.
    if (points.isNegative() || (data != nullptr && points.value() > data->getSize().value() / b)) {
      Assert::fail(u"Level " + Strings::fromInt(level) + u" of '" + fileName_ + u"' announces " +
                   points.toString() + u" points, more than its geometry data holds");
    }
  }

  // What follows only gathers and prints log text, so the whole of it is skipped when logging is
  // off.
  if (!Console::logging) return this;
  if (levels > 0) {
    const GeometryRecord* level0 = geometries_->get(0)->getGeometryRecord();
    const Coordinate* size = level0->getTileGrid()->getCellSize();
    logReader(u"TZV bounds are " + level0->getBounds()->toString());
    logReader(u"TZV level0 tile size is (" + doubleText(size->getX()) + u"," +
              doubleText(size->getY()) + u"," + doubleText(size->getZ()) + u")");
  }
  int64_t points = 0;
  int64_t tiles = 0;
  int64_t blocks = 0;
  for (int level = 0; level < levels; ++level) {
    const DirectoryRecord* directory = directories_->get(level)->getDirectoryRecord();
    const GeometryRecord* geometry = geometries_->get(level)->getGeometryRecord();
    // The voxel size shown is the tile's height divided by 64, so a tile 32 units high is logged
    // with 0.5.
    logReader(u"Level " + Strings::fromInt(level) + u" has " +
              directory->getPointCount().toString() + u" points, " +
              Strings::fromInt(directory->getTileCount()) + u" tiles, " +
              Strings::fromInt(directory->getBlockCount()) + u" blocks, voxel size " +
              doubleText(geometry->getTileGrid()->getCellSize()->getZ() / 64));
    points += directory->getPointCount().value();
    tiles += directory->getTileCount();
    blocks += directory->getBlockCount();
  }
  logReader(u"Pointcloud has " + Strings::fromLong(points) + u" points, " +
            Strings::fromLong(tiles) + u" tiles, " + Strings::fromLong(blocks) + u" blocks");
  logReader(u"Pointcloud has " + Strings::fromInt(attributeCount) + u" static attributes:");
  for (int j = 0; j < attributes_->size(); ++j) {
    const EmbeddedAttributeReader* reader = attributes_->get(j);
    logReader(u"Attribute " + Strings::fromInt(j) + u": " + reader->getAttribute()->toString() +
              u" min: " + reader->getMinValue()->toString() + u" max: " +
              reader->getMaxValue()->toString());
  }
  return this;
}

// Attribute readers are closed before the container they were built on. Nothing is deleted here;
// that is left to the destructor.
void FileReader::close() {
  for (EmbeddedAttributeReader* reader : attributes_->elements()) reader->close();
  container_->close(true);
}

// The list is new and belongs to the caller, but its elements are the readers' own attributes and
// must not outlive this FileReader.
AList<PointAttribute*>* FileReader::getAttributes() const {
  auto* list = new AList<PointAttribute*>();
  for (const EmbeddedAttributeReader* reader : attributes_->elements()) {
    list->add(reader->getAttribute());
  }
  return list;
}

// Gives the first match in file order, or null when no attribute has the name. Callers rely on the
// null to leave out attributes that the file lacks.
EmbeddedAttributeReader* FileReader::findAttributeReader(const String& name) const {
  for (EmbeddedAttributeReader* reader : attributes_->elements()) {
    if (reader->getAttribute() != nullptr && reader->getAttribute()->hasName(name)) return reader;
  }
  return nullptr;
}

// ---- TZVReader

TZVReader::TZVReader(std::shared_ptr<FileReader> fileReader, int levelOffset, int levelCount)
    : fileReader_(std::move(fileReader)), levelOffset_(levelOffset), levelCount_(levelCount) {
  ClassRegistry::created(u"TZVReader");
}

TZVReader::~TZVReader() { ClassRegistry::deleted(u"TZVReader"); }

TZVReader* TZVReader::open(FileStorage* storage, const String& fileName, bool lazy) {
  std::shared_ptr<FileReader> fileReader(FileReader::openFile(storage, fileName, lazy));
  if (fileReader == nullptr) return nullptr;
  // The level count is taken before std::move empties the local pointer; reading it inside the
  // constructor call would depend on the order in which the arguments are evaluated.
  const int levels = fileReader->getLevelCount();
  return new TZVReader(std::move(fileReader), 0, levels);
}

// Builds a reader from a container and record already in memory. Both pass into the FileReader's
// ownership, so the caller must not delete them. The record is still valid in the last line
// because the shared FileReader keeps it alive.
TZVReader* TZVReader::openParts(FileStorage* storage, const String& name, ContainerFile* container,
                                FileRecord* record, int firstWithBlocks) {
  auto fileReader = std::make_shared<FileReader>(storage, name, container, record);
  fileReader->openFrom(firstWithBlocks, false);
  return new TZVReader(std::move(fileReader), 0, record->getLevelCount());
}

// The FileReader is shared, so this also closes it for every reader made from this one by
// getLevelRange().
void TZVReader::close() { fileReader_->close(); }

// Knows a single property, matched without regard to case. Its value is carried in x of a new
// Coordinate with y and z zero; any other name gives null.
Coordinate* TZVReader::getProperty(const String& name) const {
  if (!Strings::equalsIgnoreCase(name, u"metricCellSize")) return nullptr;
  return new Coordinate(fileReader_->getFileRecord()->getMetricCellSize(), 0.0, 0.0);
}

Bounds* TZVReader::getBounds() const { return getLevelBounds(0); }

// Looks the attribute up by name, not by identity, so a PointAttribute from another cloud finds
// its namesake here. A null attribute, a null name or an unknown name gives null, which
// getMinValue() and getMaxValue() pass on.
const EmbeddedAttributeReader* TZVReader::readerOf(const PointAttribute* attribute) const {
  if (attribute == nullptr || Strings::isNull(attribute->getName())) return nullptr;
  return fileReader_->findAttributeReader(attribute->getName());
}

AttributeValue* TZVReader::getMinValue(const PointAttribute* attribute) const {
  const EmbeddedAttributeReader* reader = readerOf(attribute);
  return reader == nullptr ? nullptr : reader->getMinValue();
}

AttributeValue* TZVReader::getMaxValue(const PointAttribute* attribute) const {
  const EmbeddedAttributeReader* reader = readerOf(attribute);
  return reader == nullptr ? nullptr : reader->getMaxValue();
}

ALong TZVReader::getPointCount(int level) const {
  const DirectoryRecord* record = fileReader_->getDirectoryReader(level)->getDirectoryRecord();
  return record == nullptr ? ALong(0) : record->getPointCount();
}

Bounds* TZVReader::getLevelBounds(int level) const {
  return fileReader_->getGeometryReader(level)->getGeometryRecord()->getBounds();
}

Grid* TZVReader::getBlockGrid(int level) const {
  return fileReader_->getGeometryReader(level)->getGeometryRecord()->getBlockGrid(getBlockSize());
}

Grid* TZVReader::getTileGrid(int level) const {
  return fileReader_->getGeometryReader(level)->getGeometryRecord()->getTileGrid();
}

double TZVReader::getCellSize(int level) const {
  return fileReader_->getGeometryReader(level)->getGeometryRecord()->getCellSize();
}

AList<BlockIndex*>* TZVReader::getBlocks(int level) const {
  return fileReader_->getDirectoryReader(level)->getBlocks();
}

AList<BlockIndex*>* TZVReader::readBlocks(int level, ContentLoader* loader) {
  DirectoryReader* directory = fileReader_->getDirectoryReader(level);
  // Blocks already held by the directory are returned without touching the loader. An empty list
  // counts as not read yet and leads to readBlockDirectory().
  if (directory->getBlocks()->size() > 0) return directory->getBlocks();
  return directory->readBlockDirectory(loader);
}

AList<TileIndex*>* TZVReader::readTiles(const BlockIndex* block, ContentLoader* loader) {
  return fileReader_->getDirectoryReader(block->getLevel())->readBlockTiles(block, loader);
}

// Chooses the attribute readers for a request. Their order fixes the slots: file order when all
// are wanted, otherwise Color, Intensity and then the names as listed. Names that the file lacks
// are left out without an error.
AttributeMask* TZVReader::makeAttributeMask(const FileReader* fileReader,
                                            const ReadRequest* request) {
  auto readers = std::make_unique<AList<AttributeReader*>>();
  if (request->isReadAllAttributes()) {
    for (EmbeddedAttributeReader* reader : fileReader->getStaticAttributeReaders()->elements()) {
      readers->add(reader);
    }
  } else {
    auto addNamed = [&](const String& name) {
      EmbeddedAttributeReader* reader = fileReader->findAttributeReader(name);
      if (reader != nullptr) readers->add(reader);
    };
    if (request->getReadColor()) addNamed(u"Color");
    if (request->getReadIntensity()) addNamed(u"Intensity");
    if (request->getAttributeNames() != nullptr) {
      for (const String& name : request->getAttributeNames()->elements()) {
        // A name already covered by a colour or intensity flag is skipped so that it does not get
        // a second slot. With the colour flag set and the names "color" and "GPSTime", the mask
        // holds two readers, not three.
        if (request->getReadColor() && Strings::equalsIgnoreCase(name, u"Color")) continue;
        if (request->getReadIntensity() && Strings::equalsIgnoreCase(name, u"Intensity")) continue;
        addNamed(name);
      }
    }
  }
  auto* mask = new AttributeMask(readers.get());
  // The list is released only after the mask has been made, so a failure in between still frees
  // it.
  readers.release();
  return mask;
}

// Runs once before the load and once after it with the same arguments. Geometry is optional, and
// each attribute in the mask is read under its own slot.
void TZVReader::requestTileData(const FileReader* fileReader, ReadRequest* request,
                                AttributeMask* mask, int level, TileIndex* tile, ALong first,
                                int count, TileReadBuffer* buffers, ContentLoader* loader) {
  if (request->getReadGeometry()) {
    fileReader->getGeometryReader(level)->readTileGeometry(tile, first, count, buffers, request,
                                                           loader);
  }
  AList<AttributeReader*>* readers = mask->getReaders();
  for (int j = 0; j < readers->size(); ++j) {
    // j is the slot in buffers. readPointValue() and takeValues() later use the same j, so the
    // mask must not be reordered between these calls.
    readers->get(j)->readTileValues(level, tile, first, count, buffers, j, request, loader);
  }
}

AList<CloudPoint*>* TZVReader::readTilePoints(const FileReader* fileReader, ReadRequest* request,
                                              AttributeMask* mask, int level, TileIndex* tile,
                                              ALong first, int count, TileReadBuffer* buffers,
                                              ContentLoader* loader) {
  requestTileData(fileReader, request, mask, level, tile, first, count, buffers, loader);
  // Before the load there is nothing to decode; the null tells the caller to load and call again.
  if (!loader->hasLoaded()) return nullptr;

  const GeometryReader* geometry =
      request->getReadGeometry() ? fileReader->getGeometryReader(level) : nullptr;
  // A step below 2 becomes 0, meaning every point, which also keeps zero and negative steps out of
  // the modulo. A step of 3 over 10 points takes points 0, 3, 6 and 9.
  const int step = request->getPointStep() < 2 ? 0 : request->getPointStep();
  CloudPointRecycler* pool = request->getPointRecycler();
  AttributeList* attributes = mask->getAttributes();
  // The pool must know the attributes before getPoint() is called in the loop.
  if (pool != nullptr) pool->setAttributes(attributes);
  const std::vector<AttributeReader*>& readers = mask->getReaders()->elements();
  const int readerCount = static_cast<int>(readers.size());
  // Point indexes count from the start of the tile's own index. A tile at 5000 read from first =
  // 100 numbers its points from 5100, and thinning leaves gaps instead of renumbering.
  const int64_t firstIndex = tile->getPointIndex().value() + first.value();

  auto points = std::make_unique<AList<CloudPoint*>>();
  try {
    for (int i = 0; i < count; ++i) {
      if (step != 0 && i % step != 0) continue;
      CloudPoint* point = pool != nullptr ? pool->getPoint() : CloudPoint::create(attributes);
      // The point joins the list before it is decoded, so the handler below also covers a point
      // whose decoding fails.
      points->add(point);
      point->setIndex(ALong(firstIndex + i));
      if (geometry != nullptr) geometry->decodePoint(tile, buffers, i, point);
      for (int j = 0; j < readerCount; ++j)
        readers[j]->readPointValue(level, tile, buffers, j, i, point);
    }
  } catch (...) {
    // The list does not free its points, so those made so far go back to the pool they came from,
    // or are deleted when there is none, before the error travels on.
    for (CloudPoint* point : points->elements()) {
      if (pool != nullptr) {
        pool->recycle(point);
      } else {
        delete point;
      }
    }
    throw;
  }
  return points.release();
}

// Fills data with whole-tile buffers instead of single points. Before the load it returns without
// touching data, which may then be null.
void TZVReader::loadTile(const FileReader* fileReader, ReadRequest* request, AttributeMask* mask,
                         TileIndex* tile, TileReadBuffer* buffers, PointData* data,
                         ContentLoader* loader) {
  const int count = tile->getPointCount();
  requestTileData(fileReader, request, mask, tile->getLevel(), tile, ALong(0), count, buffers,
                  loader);
  if (!loader->hasLoaded()) return;
  if (request->getReadGeometry()) {
    fileReader->getGeometryReader(tile->getLevel())->createGeometryBuffer(tile, buffers, data);
  }
  AList<AttributeReader*>* readers = mask->getReaders();
  for (int j = 0; j < readers->size(); ++j) {
    const PointAttribute* attribute = readers->get(j)->getAttribute();
    const String& name = attribute->getName();
    // The name decides the element width and the target, whatever its case. For 100 points the
    // buffers must hold at least 300 bytes of colour, 200 of intensity, 800 of GPS time and 100 of
    // classification. Attributes with other names are not stored in data.
    if (Strings::equalsIgnoreCase(name, u"Color")) {
      data->setColors(new Uint8Buffer(takeValues(buffers, j, attribute, count, 3), 0, 3 * count));
    } else if (Strings::equalsIgnoreCase(name, u"Intensity")) {
      data->setIntensities(new Uint16Buffer(takeValues(buffers, j, attribute, count, 2), 0, count));
    } else if (Strings::equalsIgnoreCase(name, u"GPSTime")) {
      data->setGPSTimes(new Float64Buffer(takeValues(buffers, j, attribute, count, 8), 0, count));
    } else if (Strings::equalsIgnoreCase(name, u"Classification")) {
      data->setClassifications(
          new Uint8Buffer(takeValues(buffers, j, attribute, count, 1), 0, count));
    }
  }
}

// The bits of maskBits select 1 geometry, 2 colour, 4 intensity, 8 GPS time and 16 classification,
// so 19 asks for geometry, colour and classification. Returns null before the load; the caller
// owns the result after it.
PointData* TZVReader::readTile(TileIndex* tile, int maskBits, void*, ContentLoader* loader) {
  std::unique_ptr<ReadRequest> request(ReadRequest::createDefault());
  auto readers = std::make_unique<AList<AttributeReader*>>();
  auto addNamed = [&](const String& name) {
    EmbeddedAttributeReader* reader = fileReader_->findAttributeReader(name);
    if (reader != nullptr) readers->add(reader);
    return reader != nullptr;
  };
  if (maskBits & 1) request->setReadGeometry(true);
  // Colour is requested only when the file has it. Otherwise the reader list stays without it, and
  // the missing colours are filled in after the load.
  if ((maskBits & 2) && addNamed(u"Color")) request->setReadColor(true);
  if (maskBits & 4) {
    request->setReadIntensity(true);
    addNamed(u"Intensity");
  }
  if (maskBits & 8) {
    request->addAttributeName(u"GPSTime");
    addNamed(u"GPSTime");
  }
  if (maskBits & 16) {
    request->addAttributeName(u"Classification");
    addNamed(u"Classification");
  }
  AttributeMask mask(readers.release());
  TileReadBuffer buffers(mask.getAttributes()->size());
  std::unique_ptr<PointData> data;
  // PointData is made only when content is there, so a null data below marks the first pass.
  if (loader->hasLoaded()) {
    Bounds* bounds = getTileGrid(tile->getLevel())->getCellBounds(tile->getGridIndex());
    data = std::make_unique<PointData>(tile, bounds, nullptr, nullptr, nullptr);
  }
  loadTile(fileReader_.get(), request.get(), &mask, tile, &buffers, data.get(), loader);
  if (data == nullptr) return nullptr;
  if ((maskBits & 2) && data->getColors() == nullptr) {
    const int count = tile->getPointCount();
    // The limit keeps 3 * count within an int: INT_MAX / 3 is 715827882, and one point more would
    // overflow the buffer size.
    Assert::isFalse(count < 0 || count > INT_MAX / 3,
                    u"Cannot colour " + Strings::fromInt(count) + u" points");
    auto* colors = new ABuffer(3 * count);
    for (int i = 0; i < count; ++i) {
      // Each point takes three bytes in the order blue, green, red; point 2 fills bytes 6 to 8.
      colors->data()[3 * i] = kDefaultBlue;
      colors->data()[3 * i + 1] = kDefaultGreen;
      colors->data()[3 * i + 2] = kDefaultRed;
    }
    data->setColors(new Uint8Buffer(colors, 0, 3 * count));
  }
  return data.release();
}

// Reads all points of a tile, or returns null before the load. Mask and buffers are made anew in
// each pass, so the request has to select the same content both times.
AList<CloudPoint*>* TZVReader::readPoints(TileIndex* tile, ReadRequest* request,
                                          ContentLoader* loader) {
  std::unique_ptr<AttributeMask> mask(makeAttributeMask(fileReader_.get(), request));
  TileReadBuffer buffers(mask->getAttributes()->size());
  AList<CloudPoint*>* points =
      readTilePoints(fileReader_.get(), request, mask.get(), tile->getLevel(), tile, ALong(0),
                     tile->getPointCount(), &buffers, loader);
  // The points' attribute list must outlive the mask.
  if (points != nullptr && request->getPointRecycler() == nullptr) {
    // The request receives the list because the points were created with it; it has to stay alive
    // as long as they are used.
    request->setAttributes(mask->releaseAttributes());
  }
  return points;
}

// Returns a new reader on the same FileReader, which the caller must delete. The offset counts
// from this reader's first level, so taking offset 1 from a reader at offset 2 gives 3.
PointCloudReader* TZVReader::getLevelRange(int offset, int count) {
  Assert::isTrue(offset >= 0, u"Invalid level offset " + Strings::fromInt(offset));
  Assert::isTrue(count >= 1, u"Invalid level count " + Strings::fromInt(count));
  // The sum is formed in 64 bits, since an offset near INT_MAX plus the count would overflow an
  // int. In 4 levels, 1+3 is accepted and 1+4 is refused.
  if (int64_t{offset} + count > levelCount_) {
    Assert::fail(u"Level range " + Strings::fromInt(offset) + u"+" + Strings::fromInt(count) +
                 u" not possible in " + Strings::fromInt(levelCount_) + u" levels");
  }
  return new TZVReader(fileReader_, levelOffset_ + offset, count);
}

}  // namespace halvorn_pointcloud_format_tzv
