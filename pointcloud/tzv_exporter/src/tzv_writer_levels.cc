#include "halvorn_pointcloud_format_tzv/tzv_writer_levels.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/console.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::BufferedOutStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

constexpr const char16_t* kModule = u"TZVWriter";
constexpr int32_t kKeyOffset = 500000000;
constexpr int kGeometryBufferSize = 4194304;
constexpr int kDirectoryBufferSize = 1048576;
constexpr int kRecordBufferSize = 256;

void log(const String& message) { Console::println(kModule, message); }

String text(int value) { return Strings::fromInt(value); }
String text(int64_t value) { return Strings::fromLong(value); }

// The sum as the signed 32-bit value it wraps to.
int32_t shifted(int value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(kKeyOffset));
}

void appendDecimal(String* out, int32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  for (const char* c = digits; c != end; ++c) out->push_back(static_cast<char16_t>(*c));
}

template <typename T>
void deleteGroups(StringMap<AList<T*>>* groups, bool alsoElements) {
  if (groups == nullptr) return;
  for (AList<T*>* list : groups->values()) {
    if (alsoElements) {
      for (T* element : list->elements()) delete element;
    }
    delete list;
  }
  delete groups;
}

// Owns a map of lists (and, for tiles, their elements) until released.
template <typename T>
struct OwnedGroups {
  StringMap<AList<T*>>* map;
  bool ownsElements;
  ~OwnedGroups() { deleteGroups(map, ownsElements); }
};

// Running counts of the level being written.
struct LevelCounters {
  int blocksWritten = 0;
  int tilesWritten = 0;
  int64_t pointsWritten = 0;
  int largestTile = 0;
  int skippedTiles = 0;
};

// Everything one level needs while its blocks are written; nothing here is owned.
struct LevelWork {
  const CoarserLevelContext* context;
  TZVReader* reader;
  int below;  // L
  int level;  // N
  const Grid* tileGrid;
  OutStream* geometry;
  OutStream* tileDirectory;
  OutStream* blockDirectory;
  AList<EmbeddedAttributeWriter*>* attributeWriters;
  AttributeMask* mask;
  TileReadBuffer* buffers;
  CloudPointRecycler* pool;
  AList<CloudPoint*>* kept;
  LevelCounters* counters;
};

// Writes block b of level N from the child blocks (one group of the level below).
void writeParentBlock(LevelWork& work, int b, int k, int blockCount, const GridIndex* parentBlock,
                      AList<BlockIndex*>* children) {
  const int level = work.level;
  for (EmbeddedAttributeWriter* writer : work.attributeWriters->elements()) {
    writer->beginBlock(level, b);
  }
  OwnedGroups<TileIndex> groups{
      groupTilesByParent(work.context->storage, work.reader, work.below, children), true};
  const int tileGroups = groups.map->size();
  int tilesInBlock = 0;
  int64_t blockPoints = 0;
  int64_t keptInBlock = 0;
  int64_t childPoints = 0;
  LevelCounters& counters = *work.counters;
  CellMaker* cells = work.context->cellMaker;
  Bounds* bounds = work.context->bounds;
  FileReader* fileReader = work.reader->getFileReader();
  GridIndex parentTile(0, 0, 0);

  for (AList<TileIndex*>* tiles : groups.map->values()) {
    tiles->get(0)->getGridIndex()->getParentInto(&parentTile);
    cells->reset(work.tileGrid, &parentTile);
    for (const TileIndex* tile : tiles->elements()) childPoints += tile->getPointCount();
    for (TileIndex* tile : tiles->elements()) {
      cells->addTilePoints(fileReader, work.mask, work.below, tile, work.buffers, work.pool);
    }
    AList<CloudPoint*>* kept = work.kept;
    while (kept->size() > 0) kept->removeAt(kept->size() - 1);
    cells->appendKeptPoints(kept);
    const int n = kept->size();
    keptInBlock += n;
    if (n == 0) {
      ++counters.skippedTiles;
      continue;
    }
    ++tilesInBlock;
    blockPoints += n;
    writeTileGeometry(work.geometry, work.tileGrid, &parentTile, kept, n, level);
    for (EmbeddedAttributeWriter* writer : work.attributeWriters->elements()) {
      writer->writeTile(level, b, counters.tilesWritten, kept, n);
    }
    TileIndex(level, counters.tilesWritten, parentTile.copy(), ALong(counters.pointsWritten), n)
        .write(work.tileDirectory);
    ++counters.tilesWritten;
    counters.pointsWritten += n;
    for (const CloudPoint* point : kept->elements()) {
      bounds->addXYZ(point->getX(), point->getY(), point->getZ());
    }
    if (n > counters.largestTile) counters.largestTile = n;
    for (CloudPoint* point : kept->elements()) work.pool->recycle(point);
    while (kept->size() > 0) kept->removeAt(kept->size() - 1);
  }

  if (tilesInBlock == 0) {
    if (Console::logging) {
      log(u"Skipping block " + text(k) + u" of " + text(blockCount) + u" with point count " +
          text(childPoints) + u", tile count " + text(tileGroups));
    }
    return;
  }
  for (EmbeddedAttributeWriter* writer : work.attributeWriters->elements()) {
    writer->endBlock(level, b);
  }
  BlockIndex(level, b, parentBlock->copy(), 0, tilesInBlock, ALong(0), ALong(blockPoints))
      .write(work.blockDirectory);
  ++counters.blocksWritten;
  if (Console::logging) {
    log(u"Written block " + text(k) + u" of " + text(blockCount) + u", kept " +
        text(keptInBlock) + u" points of " + text(childPoints) + u", tile count " +
        text(tileGroups));
  }
}

// Writes one record to a part file through a small buffer and adds the part.
template <typename Record>
void writeRecordPart(const CoarserLevelContext& context, const String& partName,
                     const Record& record, AList<ContainerFilePart*>* parts) {
  const String fileName = context.outputPath + u"." + partName;
  OutStream* out = createPartStream(context.storage, fileName, kRecordBufferSize);
  std::unique_ptr<OutStream> owned(out);
  record.write(out);
  owned.release();
  closeAndAddPart(out, context.storage, partName, fileName, parts);
}

// Builds level N from level L = N - 1; returns the points written.
int64_t writeLevel(const CoarserLevelContext& context, const String& crs, int below,
                   int attributeCount, AList<EmbeddedAttributeWriter*>* attributeWriters,
                   AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                   CloudPointRecycler* pool, ProgressListener* listener) {
  const int level = below + 1;
  const String levelText = text(level);
  log(u"Writing next level " + levelText);
  const double start = Timer::getSeconds();
  log(u"Opening level " + text(below));

  // Level L is read back from the part files written so far.
  auto copies = std::make_unique<AList<ContainerFilePart*>>();
  for (const ContainerFilePart* part : parts->elements()) copies->add(part->copy());
  auto container = std::make_unique<ContainerFile>(u"", ALong(0), u"", copies.get());
  copies.release();
  auto record = std::make_unique<FileRecord>(kFileRecordVersion, crs, level, attributeCount,
                                             context.blockSize, context.metricCellSize, ALong(0));
  std::unique_ptr<TZVReader> reader(
      TZVReader::openParts(context.storage, u"dummy", container.release(), record.release()));
  struct Closer {
    TZVReader* reader;
    ~Closer() { reader->close(); }
  } closer{reader.get()};
  std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader->getFileReader()));

  const Grid* belowGrid =
      reader->getFileReader()->getGeometryReader(below)->getGeometryRecord()->getTileGrid();
  std::unique_ptr<Grid> tileGrid(belowGrid->scaled(2.0));

  OwnedGroups<BlockIndex> groups{groupBlocksByParent(reader.get(), below), false};
  const int blockCount = groups.map->size();
  log(u"Level " + levelText + u" has " + text(blockCount) + u" blocks");

  TileReadBuffer buffers(attributeCount);
  LevelCounters counters;
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->beginLevel(context.storage, level);
  }
  const int task =
      listener != nullptr ? listener->beginTask(u"Writing target file", 0.0, blockCount) : 0;

  const String geometryPart = levelPartName(level, kGeometryDataSuffix);
  const String tilePart = levelPartName(level, kTileDirectorySuffix);
  const String blockPart = levelPartName(level, kBlockDirectorySuffix);
  const String geometryFile = context.outputPath + u"." + geometryPart;
  const String tileFile = context.outputPath + u"." + tilePart;
  const String blockFile = context.outputPath + u"." + blockPart;
  std::unique_ptr<OutStream> geometry(
      createPartStream(context.storage, geometryFile, kGeometryBufferSize));
  std::unique_ptr<OutStream> tileDirectory(
      createPartStream(context.storage, tileFile, kDirectoryBufferSize));
  std::unique_ptr<OutStream> blockDirectory(
      createPartStream(context.storage, blockFile, kDirectoryBufferSize));

  AList<CloudPoint*> kept;
  LevelWork work{&context,       reader.get(),        below,       level,
                 tileGrid.get(), geometry.get(),      tileDirectory.get(),
                 blockDirectory.get(), attributeWriters, mask.get(), &buffers,
                 pool,           &kept,               &counters};
  const std::vector<AList<BlockIndex*>*> children = groups.map->values();
  try {
    for (int i = 0; i < blockCount; ++i) {
      std::unique_ptr<GridIndex> parent(children[i]->get(0)->getGridIndex()->getParent());
      writeParentBlock(work, counters.blocksWritten, i + 1, blockCount, parent.get(),
                       children[i]);
      if (listener != nullptr) {
        listener->setProgress(task, counters.blocksWritten, u"Writing level " + levelText);
        if (listener->isCancelled(task)) break;
      }
    }
  } catch (...) {
    // Points kept for a tile that failed go back to the pool.
    for (CloudPoint* point : kept.elements()) pool->recycle(point);
    throw;
  }
  log(u"Written all " + text(counters.blocksWritten) + u" blocks on level " + levelText);

  closeAndAddPart(blockDirectory.release(), context.storage, blockPart, blockFile, parts);
  closeAndAddPart(tileDirectory.release(), context.storage, tilePart, tileFile, parts);
  closeAndAddPart(geometry.release(), context.storage, geometryPart, geometryFile, parts);
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endLevel(context.storage, level);
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->addLevelParts(context.storage, level, parts);
  }
  writeRecordPart(context, levelPartName(level, kGeometryDefinitionSuffix),
                  GeometryRecord(context.bounds->copy(), tileGrid->copy()), parts);
  writeRecordPart(context, levelPartName(level, kDirectorySuffix),
                  DirectoryRecord(ALong(counters.pointsWritten), counters.tilesWritten,
                                  counters.blocksWritten),
                  parts);

  if (Console::logging) {
    log(u"Level has " + text(counters.blocksWritten) + u" blocks");
    log(u"Level has " + text(counters.tilesWritten) + u" tiles");
    log(u"Level has " + text(counters.pointsWritten) + u" points");
    log(u"Largest tile has " + text(counters.largestTile) + u" points");
    log(u"Level bounds are " + context.bounds->toString());
    log(u"Skipped " + text(counters.skippedTiles) + u" small tiles");
    log(u"Skipped " + text(blockCount - counters.blocksWritten) + u" empty blocks");
  }
  timings->add(new MDouble(Timer::getSeconds() - start));
  return counters.pointsWritten;
}

}  // namespace

String gridKeyText(const GridIndex* index) {
  String key;
  key.reserve(32);
  appendDecimal(&key, shifted(index->getX()));
  key.push_back(u';');
  appendDecimal(&key, shifted(index->getY()));
  key.push_back(u';');
  appendDecimal(&key, shifted(index->getZ()));
  return key;
}

OutStream* createPartStream(FileStorage* storage, const String& fileName, int bufferSize) {
  OutStream* target = storage->createOutputStream(fileName, false);
  Assert::isFalse(target == nullptr,
                  u"Error when creating output stream to file '" + fileName + u"'");
  return new BufferedOutStream(target, bufferSize);
}

void closeAndAddPart(OutStream* out, FileStorage* storage, const String& partName,
                     const String& fileName, AList<ContainerFilePart*>* parts) {
  std::unique_ptr<OutStream> owned(out);
  owned->close();
  owned.reset();
  parts->add(new ContainerFilePart(
      partName, new FileAccess(storage, fileName, storage->getFileLength(fileName)), ALong(0),
      ALong(0)));
}

StringMap<AList<BlockIndex*>>* groupBlocksByParent(TZVReader* reader, int level) {
  auto groups = std::make_unique<StringMap<AList<BlockIndex*>>>();
  OwnedGroups<BlockIndex> owned{groups.get(), false};
  GridIndex parent(0, 0, 0);
  for (BlockIndex* block : reader->getFileReader()->getDirectoryReader(level)->getBlocks()->elements()) {
    block->getGridIndex()->getParentInto(&parent);
    const String key = gridKeyText(&parent);
    AList<BlockIndex*>* list = groups->get(key);
    if (list == nullptr) {
      list = new AList<BlockIndex*>();
      groups->set(key, list);
    }
    list->add(block);
  }
  owned.map = nullptr;
  return groups.release();
}

StringMap<AList<TileIndex*>>* groupTilesByParent(FileStorage* storage, TZVReader* reader,
                                                 int level, AList<BlockIndex*>* blocks) {
  auto groups = std::make_unique<StringMap<AList<TileIndex*>>>();
  OwnedGroups<TileIndex> owned{groups.get(), true};
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  GridIndex parent(0, 0, 0);
  for (const BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles;
    {
      ContentLoader loader(storage, Strings::NULL_STRING);
      directory->readBlockTiles(block, &loader);
      loader.load();
      tiles.reset(directory->readBlockTiles(block, &loader));
    }
    // Tiles not yet in a group are deleted with the list when a later one fails.
    size_t moved = 0;
    try {
      for (TileIndex* tile : tiles->elements()) {
        tile->getGridIndex()->getParentInto(&parent);
        const String key = gridKeyText(&parent);
        AList<TileIndex*>* list = groups->get(key);
        if (list == nullptr) {
          list = new AList<TileIndex*>();
          groups->set(key, list);
        }
        list->add(tile);
        ++moved;
      }
    } catch (...) {
      for (size_t i = moved; i < tiles->elements().size(); ++i) delete tiles->elements()[i];
      throw;
    }
  }
  owned.map = nullptr;
  return groups.release();
}

int writeCoarserLevels(const CoarserLevelContext& context, const String& crs, int startLevel,
                       int attributeCount, AList<EmbeddedAttributeWriter*>* attributeWriters,
                       AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                       CloudPointRecycler* pool, ProgressListener* listener) {
  for (int below = startLevel;; ++below) {
    const int level = below + 1;
    const int64_t points = writeLevel(context, crs, below, attributeCount, attributeWriters, parts,
                                      timings, pool, listener);
    if (points < kMinLevelPoints) {
      log(u"Only " + text(points) + u" points, stopping");
      return level;
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
