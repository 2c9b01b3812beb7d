// DirectoryReader: the directories of one level of an opened TZV file, read lazily and in two
// phases over a ContentLoader (each read runs once while the loader collects, registering its
// ranges and answering null, and once after ContentLoader::load, when it takes the bytes).
//
// Within a level, blocks are numbered in block-directory order; the tiles of block 0 come first in
// the tile directory, then those of block 1, and so on, and the points are stored tile by tile in
// that order, so the first tile and first point of a block or tile are running sums that the
// reader computes. Counts read from the file are checked against the parts that hold them before
// they are used.
#pragma once

#include "halvorn_pointcloud_format_tzv/level_records.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::BlockIndex;
using halvorn_pointcloud_model::TileIndex;

class DirectoryReader {
 public:
  // Neither the container nor the file record is owned.
  DirectoryReader(ContainerFile* container, FileRecord* fileRecord, int level);
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  // Deletes the directory record and every block.
  virtual ~DirectoryReader();
  // Null until read.
  virtual DirectoryRecord* getDirectoryRecord() const { return record_; }
  // Empty until the block directory is read; owned by the reader.
  virtual AList<BlockIndex*>* getBlocks() const { return blocks_; }
  // Reads the level's directory record (kept; null while collecting), then, with alsoBlocks, the
  // block directory. Returns the reader.
  virtual DirectoryReader* readDirectory(bool alsoBlocks, ContentLoader* loader);
  // Null while collecting; once loaded, the block list (owned by the reader). Raises "Expected
  // <n> tiles, not <m>" and "Expected <n> points, not <m>" when the blocks disagree with the
  // directory record (the list then holds every block read).
  virtual AList<BlockIndex*>* readBlockDirectory(ContentLoader* loader);
  // Null while collecting; once loaded, a new list (the caller's, with its tiles) of the block's
  // tiles with their indexes and point indexes in the level.
  virtual AList<TileIndex*>* readBlockTiles(const BlockIndex* block, ContentLoader* loader);
  // As readBlockTiles, from the bytes of the level's whole tile directory (loadTileDirectory).
  AList<TileIndex*>* readBlockTiles(const BlockIndex* block, const ABuffer* tileDirectory);
  // Null while collecting; once loaded, the bytes of the whole tile directory part (the
  // caller's): the tiles of every block at the cost of one read.
  ABuffer* loadTileDirectory(ContentLoader* loader);
  // The size of the tile directory part in bytes (0 without one).
  int64_t getTileDirectorySize() const;
  // The tiles of every block, block by block: registers every block's range while collecting
  // (answering null), a new list once loaded.
  virtual AList<TileIndex*>* readAllTiles(ContentLoader* loader);

  int getLevel() const { return level_; }
  // Kept for the callers; the reader does not consult it.
  FileRecord* getFileRecord() const { return fileRecord_; }

 private:
  void clearBlocks();
  const DirectoryRecord* requireRecord() const;
  // The tiles of the block from `bytes`, which hold its records from byte `at` on.
  AList<TileIndex*>* tilesOf(const BlockIndex* block, const ABuffer* bytes, int64_t at);

  ContainerFile* container_;
  FileRecord* fileRecord_;
  int level_;
  ContainerFilePart* tileDirectory_;
  ContainerFilePart* blockDirectory_;
  DirectoryRecord* record_ = nullptr;
  AList<BlockIndex*>* blocks_;
};

}  // namespace halvorn_pointcloud_format_tzv
