// Level 0 of the TZV writer: the block files read back in block-key order, each block split into
// its tiles (tzv_level0_tiles.h), the tiles thinned by the density filter, encoded, and written in
// tile order as the level's parts. A Level0Writer lives for one writeLevel0 of its TZVWriter.
//
// Threads: one thread, the caller, drives it and alone touches its fields, the part streams, the
// attribute writers, the point pool and the listener. A block held in memory is sorted by tile on
// the pool (BlockSorter); its tiles are then encoded by tasks of an ordered pipeline, each reading
// its tiles' records (not changing them) into results of its own with scratch state leased for the
// task, and the caller writes the results in tile order, counts them, gives the point pool its
// share and deletes the tiles. A block of the spill interval's records or more, and every block on
// one thread, is routed to tile buffers on the caller (TileRouter); a spilled block's tiles are
// read from their files and encoded on the caller. A written block file is deleted by a task of a
// second pipeline when the storage allows concurrent reads, else by the caller; those tasks are
// waited for when the level ends (or skipped, when the level fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/tzv_intake.h"
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "halvorn_pointcloud_format_tzv/tzv_level0_tiles.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPointRecycler;

// What level 0 is built from besides the intake's points: where its parts go and how.
struct Level0Setup {
  const PartFiles* files;
  AList<PointAttribute*>* attributes;
  AList<EmbeddedAttributeWriter*>* attributeWriters;
  CloudPointRecycler* pointPool;
  halvorn_system_runtime::WorkerPool* workers;
  bool densityFilter;
  int spillInterval;
};

class Level0Writer {
 public:
  // Records whose tiles may be read, thinned and encoded at once before they are written in
  // order, at least (a larger run goes alone).
  static constexpr int kWindowRecords = 131072;
  // Adjacent tiles are encoded together up to this many records.
  static constexpr int kItemRecords = 16384;

  // Reads the points, whose block files are flushed (nothing is owned).
  Level0Writer(const TakenPoints& points, const Level0Setup& setup);
  Level0Writer(const Level0Writer&) = delete;
  Level0Writer& operator=(const Level0Writer&) = delete;
  ~Level0Writer();

  // Builds level 0 from the block files, in block-key order, deleting each block file once it
  // is written, and appends the level's parts to the part list.
  void write(AList<ContainerFilePart*>* parts, ProgressListener* listener);

 private:
  struct Worker;
  struct EncodedTile;
  struct TileEncoding;
  // Where each attribute writer's value lies in a record, its width and its type.
  struct RecordSlots {
    RecordSlots(AList<PointAttribute*>* attributes,
                AList<EmbeddedAttributeWriter*>* attributeWriters);
    int recordLength;
    std::vector<int> offset, width, type;
  };
  // The counts of the level, and of the block in hand.
  struct Counts {
    int blocksWritten = 0;
    int tilesWritten = 0;
    ALong pointsWritten;
    int largestTile = 0;
    ALong largestBlock;
    int tilesInBlock = 0;
    ALong blockPoints;
  };
  // The tiles of one block in key order, and where their records are.
  struct BlockTiles {
    std::vector<std::unique_ptr<OutputStreamBlockTile>> tiles;
    // The sorted records, or null when they are in the tiles' buffers or files.
    const SortedBlock* sorted = nullptr;
    bool spilled = false;
  };

  // Deletes a written block's file: on the pool when the storage may delete beside other calls.
  void deleteBlockFile(const String& fileName);
  // Closes the part streams, adds their parts and the level records, and logs the totals.
  void end(AList<ContainerFilePart*>* parts);
  // Writes the tiles of one block and, when any kept a point, its block record.
  void writeBlock(const OutputStreamBlock* block);
  // The block's tiles: sorted on the pool, or routed here.
  BlockTiles splitBlockIntoTiles(const OutputStreamBlock* block);
  // Logs the block's tiles and checks them against its record count.
  void checkTiles(const OutputStreamBlock* block, const BlockTiles& tiles) const;
  // The tiles of a block held in memory, encoded at once on the worker pool and written in
  // order; each written tile is deleted.
  void writeTilesAtOnce(const OutputStreamBlock* block, BlockTiles* tiles, const TileKeys& keys);
  // Encodes and writes one tile of a spilled block on this thread.
  void writeSpilledTile(const OutputStreamBlock* block, OutputStreamBlockTile* tile);
  // Writes what encodeTile made of the tile and counts it.
  void writeEncodedTile(const OutputStreamBlockTile* tile, EncodedTile* encoded);
  // Leaves the point pool as reading a tile of these runs of kept and dropped records point by
  // point leaves it.
  void lendTilePoints(const std::vector<int>& runs, int kept);
  // Counts a written tile of n points and writes its tile record.
  void countTile(const GridIndex* tileIndex, int n);
  // The kept points of one tile (thinned by the density filter when it is on) as geometry bytes
  // and encoded attribute values; changes nothing of this writer but the worker. The tile's
  // records are those at `records` or, when that is null, those of its memory buffer or, once it
  // is flushed, of its file.
  void encodeTile(Worker* worker, const OutputStreamBlock* block, OutputStreamBlockTile* tile,
                  const uint8_t* records, EncodedTile* out) const;
  // Thins and packs a run of the tile's records.
  void keepRecords(const uint8_t* at, int records, TileEncoding* encoding) const;
  // The kept values of each attribute writer, packed by encodeTile, encoded with their range.
  void encodeKeptValues(Worker* worker, EncodedTile* out) const;

  // Set up by the constructor, read by the tasks.
  const TakenPoints& points_;
  const Level0Setup setup_;
  const RecordSlots slots_;
  // The caller's.
  std::unique_ptr<LevelPartStreams> streams_;
  Counts counts_;
  BlockSorter sorter_;
  TileRouter router_;
  // The per-thread state of the tasks that encode tiles (any thread leases one).
  halvorn_system_runtime::ScratchPool<Worker> scratch_;
  // Block files being deleted; drained when the level ends.
  halvorn_system_runtime::OrderedPipeline deletes_;
};

}  // namespace halvorn_pointcloud_format_tzv
