/*
 * Reads the directory of one level from a container: a record with totals, fixed-size block
 * records, and fixed-size tile records that blocks refer to by index. Loading takes two passes
 * over the same calls: while the loader has not loaded, a call asks for its bytes and gives null,
 * and the repeated call decodes them. readDirectory has to supply the record before
 * readBlockDirectory can decode, and readAllTiles walks the blocks that readBlockDirectory left
 * behind. First tile and first point are not taken from the records but passed in as running sums.
 */
#include "halvorn_pointcloud_format_tzv/directory_reader.h"

#include <climits>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::GridIndex;
using halvorn_system_io::ABufferInStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

namespace {

constexpr int kBlockRecordSize = 24;
constexpr int kTileRecordSize = 16;

// A list of tiles that deletes them unless it is handed over.
struct TileList {
  std::unique_ptr<AList<TileIndex*>> list = std::make_unique<AList<TileIndex*>>();
  ~TileList() {
    if (list != nullptr) {
      for (TileIndex* tile : list->elements()) delete tile;
    }
  }
  AList<TileIndex*>* release() { return list.release(); }
};

}  // namespace

DirectoryReader::DirectoryReader(ContainerFile* container, FileRecord* fileRecord, int level)
    : container_(container),
      fileRecord_(fileRecord),
      level_(level),
      tileDirectory_(container->findPart(levelPartName(level, kTileDirectorySuffix))),
      blockDirectory_(container->findPart(levelPartName(level, kBlockDirectorySuffix))),
      blocks_(new AList<BlockIndex*>()) {
  ClassRegistry::created(u"DirectoryReader");
}

DirectoryReader::~DirectoryReader() {
  delete record_;
  clearBlocks();
  delete blocks_;
  ClassRegistry::deleted(u"DirectoryReader");
}

// Deletes the blocks but keeps the list object, which readBlockDirectory hands out. Block pointers
// taken from it earlier are invalid after this.
void DirectoryReader::clearBlocks() {
  for (BlockIndex* block : blocks_->elements()) delete block;
  while (blocks_->size() > 0) blocks_->removeAt(blocks_->size() - 1);
}

const DirectoryRecord* DirectoryReader::requireRecord() const {
  if (record_ == nullptr) {
    Assert::fail(u"The directory record of level " + Strings::fromInt(level_) + u" is not read");
  }
  return record_;
}

DirectoryReader* DirectoryReader::readDirectory(bool alsoBlocks, ContentLoader* loader) {
  const ContainerFilePart* part = requirePart(container_, levelPartName(level_, kDirectorySuffix));
  DirectoryRecord* record =
      DirectoryRecord::read(part->getFileName(), part->getOffset(), part->getSize(), loader);
  // The old record goes after the new one has been read, so a read that raises leaves the previous
  // record in place.
  delete record_;
  record_ = record;
  if (alsoBlocks) readBlockDirectory(loader);
  return this;
}

AList<BlockIndex*>* DirectoryReader::readBlockDirectory(ContentLoader* loader) {
  if (blockDirectory_ == nullptr)
    requirePart(container_, levelPartName(level_, kBlockDirectorySuffix));
  // Comes before requireRecord, so the bytes can be asked for in the same pass as the record, when
  // there may be no record yet.
  if (!loader->hasLoaded()) {
    loadPart(loader, blockDirectory_);
    return nullptr;
  }
  const DirectoryRecord* record = requireRecord();
  const int count = record->getBlockCount();
  const String level = Strings::fromInt(level_);
  clearBlocks();
  std::unique_ptr<ABuffer> bytes(loadPart(loader, blockDirectory_));
  // Dividing the byte count avoids the overflow that count * 24 could have. Three blocks need 72
  // bytes: 71 / 24 gives 2 and raises, while surplus bytes are accepted.
  if (count < 0 || count > bytes->size() / kBlockRecordSize) {
    Assert::fail(u"The block directory of level " + level + u" holds " +
                 Strings::fromInt(bytes->size()) + u" bytes, not " + Strings::fromInt(count) +
                 u" blocks");
  }
  ABufferInStream in(bytes.get(), 0, bytes->size());
  int64_t tiles = 0;
  int64_t points = 0;
  for (int i = 0; i < count; ++i) {
    BlockIndex* block = BlockIndex::read(&in, level_, i, static_cast<int>(tiles), ALong(points));
    // Added before its counts are checked, so that blocks_ owns the block if the check raises.
    blocks_->add(block);
    const int64_t blockPoints = block->getPointCount().value();
    // Keeps the sum of tiles within an int, which the cast above relies on for the next block, and
    // tests the points by subtraction so that the sum itself cannot overflow. Blocks with 2 and 3
    // tiles start at tiles 0 and 2 and leave a total of 5 to compare with the record.
    if (block->getTileCount() < 0 || blockPoints < 0 || tiles + block->getTileCount() > INT_MAX ||
        blockPoints > INT64_MAX - points) {
      Assert::fail(u"Invalid block " + Strings::fromInt(i) + u" of level " + level + u" (" +
                   Strings::fromInt(block->getTileCount()) + u" tiles, " +
                   block->getPointCount().toString() + u" points)");
    }
    tiles += block->getTileCount();
    points += blockPoints;
  }
  in.close();
  bytes.reset();
  if (record->getTileCount() != tiles) {
    Assert::fail(u"Expected " + Strings::fromInt(record->getTileCount()) + u" tiles, not " +
                 Strings::fromLong(tiles));
  }
  if (record->getPointCount().value() != points) {
    Assert::fail(u"Expected " + record->getPointCount().toString() + u" points, not " +
                 Strings::fromLong(points));
  }
  return blocks_;
}

AList<TileIndex*>* DirectoryReader::readBlockTiles(const BlockIndex* block, ContentLoader* loader) {
  if (tileDirectory_ == nullptr)
    requirePart(container_, levelPartName(level_, kTileDirectorySuffix));
  const int first = block->getTileIndex();
  const int count = block->getTileCount();
  // Computed in 64 bits, because 16 * first leaves the int range from tile 134217728 on. A block
  // with 3 tiles from tile 5 takes the 48 bytes that start 80 bytes into the part.
  const ALong offset = tileDirectory_->getOffset().add(ALong(kTileRecordSize * int64_t{first}));
  const ALong size(kTileRecordSize * int64_t{count});
  tileDirectory_->checkRange(offset, size);
  std::unique_ptr<ABuffer> bytes(loadRange(loader, tileDirectory_->getFileName(), offset, size));
  if (bytes == nullptr) return nullptr;
  return tilesOf(block, bytes.get(), 0);
}

// Works on a tile directory loaded whole, as loadTileDirectory gives it, so many blocks can share
// one load. Positions count from the start of that buffer, not of the file. The buffer stays with
// the caller.
AList<TileIndex*>* DirectoryReader::readBlockTiles(const BlockIndex* block,
                                                   const ABuffer* tileDirectory) {
  const int64_t at = kTileRecordSize * int64_t{block->getTileIndex()};
  const int64_t size = kTileRecordSize * int64_t{block->getTileCount()};
  if (block->getTileIndex() < 0 || size < 0 || at + size > tileDirectory->size()) {
    Assert::fail(u"The tile directory of level " + Strings::fromInt(level_) + u" holds " +
                 Strings::fromInt(tileDirectory->size()) + u" bytes, not the " +
                 Strings::fromInt(block->getTileCount()) + u" tiles from tile " +
                 Strings::fromInt(block->getTileIndex()));
  }
  return tilesOf(block, tileDirectory, at);
}

ABuffer* DirectoryReader::loadTileDirectory(ContentLoader* loader) {
  if (tileDirectory_ == nullptr)
    requirePart(container_, levelPartName(level_, kTileDirectorySuffix));
  return loadPart(loader, tileDirectory_);
}

int64_t DirectoryReader::getTileDirectorySize() const {
  return tileDirectory_ == nullptr ? 0 : tileDirectory_->getSize().value();
}

AList<TileIndex*>* DirectoryReader::tilesOf(const BlockIndex* block, const ABuffer* bytes,
                                            int64_t at) {
  const int first = block->getTileIndex();
  const int count = block->getTileCount();
  TileList tiles;
  ABufferInStream in(const_cast<ABuffer*>(bytes), static_cast<int>(at),
                     static_cast<int>(kTileRecordSize * int64_t{count}));
  int64_t pointIndex = block->getPointIndex().value();
  // Tiles lie within the level's points (when its directory record is read).
  const int64_t levelPoints = record_ != nullptr ? record_->getPointCount().value() : INT64_MAX;
  for (int i = 0; i < count; ++i) {
    auto* tile = new TileIndex(level_, first + i, new GridIndex(0, 0, 0), ALong(0), 0);
    // Listed before it is read, so that TileList deletes the tile if read or the check below
    // raises.
    tiles.list->add(tile);
    tile->read(&in, level_, first + i, ALong(pointIndex));
    // Compares with the points that remain, which avoids an overflowing sum. In a level of 100
    // points, a tile that starts at point 90 may hold at most 10.
    if (tile->getPointCount() < 0 || tile->getPointCount() > levelPoints - pointIndex) {
      Assert::fail(u"Invalid tile " + Strings::fromInt(first + i) + u" of level " +
                   Strings::fromInt(level_) + u" (" + Strings::fromInt(tile->getPointCount()) +
                   u" points)");
    }
    pointIndex += tile->getPointCount();
  }
  in.close();
  return tiles.release();
}

// The first pass asks for the range of each known block and returns null; the second joins the
// tiles in block order. The caller owns the list and its tiles. With no blocks read, the second
// pass gives an empty list.
AList<TileIndex*>* DirectoryReader::readAllTiles(ContentLoader* loader) {
  if (!loader->hasLoaded()) {
    for (const BlockIndex* block : blocks_->elements()) readBlockTiles(block, loader);
    return nullptr;
  }
  TileList all;
  for (const BlockIndex* block : blocks_->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles(readBlockTiles(block, loader));
    for (TileIndex* tile : tiles->elements()) all.list->add(tile);
  }
  return all.release();
}

}  // namespace halvorn_pointcloud_format_tzv
