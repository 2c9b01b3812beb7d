// The coarser levels of the TZV writer: level N is made from level N - 1 read back through the
// TZV reader over an in-memory container of the part files written so far. Its tile grid has the
// same origin and twice the tile size, and each of its tiles keeps at most one point per cell of
// the cell maker, the first one met in the order of the level below.
#include <cstdint>
#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/console.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

constexpr const char16_t* kModule = u"TZVWriter";
// A level with fewer points is the last one.
constexpr int kMinLevelPoints = 1000;

void log(const String& message) { Console::println(kModule, message); }

String text(int value) { return Strings::fromInt(value); }
String text(int64_t value) { return Strings::fromLong(value); }

template <typename T>
void clearList(AList<T*>* list) {
  while (list->size() > 0) list->removeAt(list->size() - 1);
}

// Owns a map of lists, and with ownsElements their elements, until it is released.
template <typename T>
struct OwnedGroups {
  StringMap<AList<T*>>* map;
  bool ownsElements;
  StringMap<AList<T*>>* release() {
    StringMap<AList<T*>>* out = map;
    map = nullptr;
    return out;
  }
  ~OwnedGroups() {
    if (map == nullptr) return;
    for (AList<T*>* list : map->values()) {
      if (ownsElements) {
        for (T* element : list->elements()) delete element;
      }
      delete list;
    }
    delete map;
  }
};

// Adds the element to the list of its key, making the list when it is new.
template <typename T>
void addToGroup(StringMap<AList<T*>>* groups, const String& key, T* element) {
  AList<T*>* list = groups->get(key);
  if (list == nullptr) {
    list = new AList<T*>();
    groups->set(key, list);
  }
  list->add(element);
}

}  // namespace

StringMap<AList<BlockIndex*>>* TZVWriter::groupBlocksByParent(TZVReader* reader, int level) {
  OwnedGroups<BlockIndex> groups{new StringMap<AList<BlockIndex*>>(), false};
  GridIndex parent(0, 0, 0);
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  for (BlockIndex* block : directory->getBlocks()->elements()) {
    block->getGridIndex()->getParentInto(&parent);
    addToGroup(groups.map, blockKey(&parent), block);
  }
  return groups.release();
}

StringMap<AList<TileIndex*>>* TZVWriter::groupTilesByParent(TZVReader* reader, int level,
                                                            AList<BlockIndex*>* blocks) {
  OwnedGroups<TileIndex> groups{new StringMap<AList<TileIndex*>>(), true};
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  GridIndex parent(0, 0, 0);
  for (const BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles;
    {
      ContentLoader loader(storage_, Strings::NULL_STRING);
      directory->readBlockTiles(block, &loader);
      loader.load();
      tiles.reset(directory->readBlockTiles(block, &loader));
    }
    // Tiles not yet grouped go with the list when grouping fails.
    const std::vector<TileIndex*>& list = tiles->elements();
    size_t grouped = 0;
    try {
      for (; grouped < list.size(); ++grouped) {
        list[grouped]->getGridIndex()->getParentInto(&parent);
        addToGroup(groups.map, blockKey(&parent), list[grouped]);
      }
    } catch (...) {
      for (size_t i = grouped; i < list.size(); ++i) delete list[i];
      throw;
    }
  }
  return groups.release();
}

void TZVWriter::writeParentBlock(TZVReader* reader, int level, int blockIndex, int parentNumber,
                                 int parentCount, const GridIndex* parentBlock,
                                 AList<BlockIndex*>* childBlocks, const Grid* tileGrid,
                                 OutStream* geometryData, OutStream* tileDirectory,
                                 OutStream* blockDirectory,
                                 AList<EmbeddedAttributeWriter*>* attributeWriters,
                                 AttributeMask* mask, MInteger* blocksWritten,
                                 MInteger* tilesWritten, MLong* pointsWritten,
                                 MInteger* largestTile, MInteger* skippedTiles, Bounds* bounds,
                                 TileReadBuffer* tileReadBuffer, CloudPointRecycler* pointPool) {
  const int newLevel = level + 1;
  const int b = blockIndex;
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->beginBlock(newLevel, b);
  }
  OwnedGroups<TileIndex> groups{groupTilesByParent(reader, level, childBlocks), true};
  const int tileGroups = groups.map->size();
  int tilesInBlock = 0;
  int64_t blockPoints = 0;
  int64_t keptInBlock = 0;
  int64_t childPoints = 0;
  const FileReader* fileReader = reader->getFileReader();
  GridIndex parentTile(0, 0, 0);
  AList<CloudPoint*> kept;
  try {
    for (AList<TileIndex*>* tiles : groups.map->values()) {
      tiles->get(0)->getGridIndex()->getParentInto(&parentTile);
      cellMaker_->reset(tileGrid, &parentTile);
      for (const TileIndex* tile : tiles->elements()) childPoints += tile->getPointCount();
      for (TileIndex* tile : tiles->elements()) {
        cellMaker_->addTilePoints(fileReader, mask, level, tile, tileReadBuffer, pointPool);
      }
      clearList(&kept);
      cellMaker_->appendKeptPoints(&kept);
      const int n = kept.size();
      keptInBlock += n;
      if (n == 0) {
        skippedTiles->add(1);
        continue;
      }
      ++tilesInBlock;
      blockPoints += n;
      const int t = tilesWritten->get();
      writeTileGeometry(geometryData, tileGrid, &parentTile, &kept, n, newLevel);
      for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
        writer->writeTile(newLevel, b, t, &kept, n);
      }
      TileIndex(newLevel, t, parentTile.copy(), pointsWritten->get(), n).write(tileDirectory);
      tilesWritten->add(1);
      pointsWritten->addInt(n);
      // The box of the tile's points widens the bounds as the points one by one would.
      double lo[3] = {kept.get(0)->getX(), kept.get(0)->getY(), kept.get(0)->getZ()};
      double hi[3] = {lo[0], lo[1], lo[2]};
      for (const CloudPoint* point : kept.elements()) {
        const double c[3] = {point->getX(), point->getY(), point->getZ()};
        for (int axis = 0; axis < 3; ++axis) {
          if (c[axis] < lo[axis]) lo[axis] = c[axis];
          if (c[axis] > hi[axis]) hi[axis] = c[axis];
        }
      }
      bounds->addXYZ(lo[0], lo[1], lo[2]);
      bounds->addXYZ(hi[0], hi[1], hi[2]);
      if (n > largestTile->get()) largestTile->set(n);
      for (CloudPoint* point : kept.elements()) pointPool->recycle(point);
      clearList(&kept);
    }
  } catch (...) {
    for (CloudPoint* point : kept.elements()) pointPool->recycle(point);
    throw;
  }

  if (tilesInBlock == 0) {
    if (Console::logging) {
      log(u"Skipping block " + text(parentNumber) + u" of " + text(parentCount) +
          u" with point count " + text(childPoints) + u", tile count " + text(tileGroups));
    }
    return;
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endBlock(newLevel, b);
  }
  BlockIndex(newLevel, b, parentBlock->copy(), 0, tilesInBlock, ALong(0), ALong(blockPoints))
      .write(blockDirectory);
  blocksWritten->add(1);
  if (Console::logging) {
    log(u"Written block " + text(parentNumber) + u" of " + text(parentCount) + u", kept " +
        text(keptInBlock) + u" points of " + text(childPoints) + u", tile count " +
        text(tileGroups));
  }
}

int TZVWriter::writeCoarserLevels(const String& crs, int startLevel,
                                  AList<PointAttribute*>* attributes,
                                  AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                                  CloudPointRecycler* pointPool, ProgressListener* listener) {
  const int attributeCount = attributes->size();
  for (int below = startLevel;; ++below) {
    const int level = below + 1;
    const String levelText = text(level);
    log(u"Writing next level " + levelText);
    const double start = Timer::getSeconds();
    log(u"Opening level " + text(below));

    // The level below, read back from the part files written so far.
    auto copies = std::make_unique<AList<ContainerFilePart*>>();
    for (const ContainerFilePart* part : parts->elements()) copies->add(part->copy());
    auto container = std::make_unique<ContainerFile>(u"", ALong(0), u"", copies.get());
    copies.release();
    auto record = std::make_unique<FileRecord>(kFileRecordVersion, crs, level, attributeCount,
                                               tilesPerBlockSide_, metricCellSize_, ALong(0));
    std::unique_ptr<TZVReader> reader(
        TZVReader::openParts(storage_, u"dummy", container.release(), record.release()));
    struct Closer {
      TZVReader* reader;
      ~Closer() { reader->close(); }
    } closer{reader.get()};
    std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader->getFileReader()));

    const GeometryReader* belowGeometry = reader->getFileReader()->getGeometryReader(below);
    std::unique_ptr<Grid> tileGrid(belowGeometry->getGeometryRecord()->getTileGrid()->scaled(2.0));

    OwnedGroups<BlockIndex> groups{groupBlocksByParent(reader.get(), below), false};
    const int parentCount = groups.map->size();
    log(u"Level " + levelText + u" has " + text(parentCount) + u" blocks");

    TileReadBuffer tileReadBuffer(attributeCount);
    MInteger blocksWritten(0);
    MInteger tilesWritten(0);
    MLong pointsWritten(ALong(0));
    MInteger largestTile(0);
    MInteger skippedTiles(0);
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      writer->beginLevel(storage_, level);
    }
    const int task =
        listener != nullptr ? listener->beginTask(u"Writing target file", 0.0, parentCount) : 0;

    const String geometryPart = levelPartName(level, kGeometryDataSuffix);
    const String tilePart = levelPartName(level, kTileDirectorySuffix);
    const String blockPart = levelPartName(level, kBlockDirectorySuffix);
    std::unique_ptr<OutStream> geometryData(createPartStream(geometryPart, kGeometryDataBufferSize));
    std::unique_ptr<OutStream> tileDirectory(createPartStream(tilePart, kDirectoryBufferSize));
    std::unique_ptr<OutStream> blockDirectory(createPartStream(blockPart, kDirectoryBufferSize));

    const std::vector<AList<BlockIndex*>*> children = groups.map->values();
    for (int k = 1; k <= parentCount; ++k) {
      AList<BlockIndex*>* childBlocks = children[static_cast<size_t>(k - 1)];
      std::unique_ptr<GridIndex> parent(childBlocks->get(0)->getGridIndex()->getParent());
      writeParentBlock(reader.get(), below, blocksWritten.get(), k, parentCount, parent.get(),
                       childBlocks, tileGrid.get(), geometryData.get(), tileDirectory.get(),
                       blockDirectory.get(), attributeWriters, mask.get(), &blocksWritten,
                       &tilesWritten, &pointsWritten, &largestTile, &skippedTiles, bounds_,
                       &tileReadBuffer, pointPool);
      if (listener != nullptr) {
        listener->setProgress(task, blocksWritten.get(), u"Writing level " + levelText);
        if (listener->isCancelled(task)) break;
      }
    }
    log(u"Written all " + text(blocksWritten.get()) + u" blocks on level " + levelText);

    closeAndAddPart(blockDirectory.release(), blockPart, parts);
    closeAndAddPart(tileDirectory.release(), tilePart, parts);
    closeAndAddPart(geometryData.release(), geometryPart, parts);
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      writer->endLevel(storage_, level);
    }
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      writer->addLevelParts(storage_, level, parts);
    }
    const String definitionPart = levelPartName(level, kGeometryDefinitionSuffix);
    OutStream* definition = createPartStream(definitionPart, kRecordBufferSize);
    {
      std::unique_ptr<OutStream> owned(definition);
      GeometryRecord(bounds_->copy(), tileGrid->copy()).write(definition);
      owned.release();
    }
    closeAndAddPart(definition, definitionPart, parts);
    const String directoryPart = levelPartName(level, kDirectorySuffix);
    OutStream* directory = createPartStream(directoryPart, kRecordBufferSize);
    {
      std::unique_ptr<OutStream> owned(directory);
      DirectoryRecord(pointsWritten.get(), tilesWritten.get(), blocksWritten.get()).write(directory);
      owned.release();
    }
    closeAndAddPart(directory, directoryPart, parts);

    const int64_t points = pointsWritten.get().value();
    if (Console::logging) {
      log(u"Level has " + text(blocksWritten.get()) + u" blocks");
      log(u"Level has " + text(tilesWritten.get()) + u" tiles");
      log(u"Level has " + text(points) + u" points");
      log(u"Largest tile has " + text(largestTile.get()) + u" points");
      log(u"Level bounds are " + bounds_->toString());
      log(u"Skipped " + text(skippedTiles.get()) + u" small tiles");
      log(u"Skipped " + text(parentCount - blocksWritten.get()) + u" empty blocks");
    }
    timings->add(new MDouble(Timer::getSeconds() - start));
    if (points < kMinLevelPoints) {
      log(u"Only " + text(points) + u" points, stopping");
      return level;
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
