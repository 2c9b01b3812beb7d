// Level 0 of the TZV writer: the block files read back in block-key order, each block split into
// its tiles, the tiles thinned by the density filter, encoded, and written in tile order as the
// level's parts. A Level0Writer lives for one writeLevel0 of its TZVWriter and holds all of level
// 0's working state; its threads are described in tzv_writer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "platform/large_memory.h"

namespace halvorn_pointcloud_format_tzv {

class Level0Writer {
 public:
  // Records whose tiles may be read, thinned and encoded at once before they are written in
  // order, at least (a larger run goes alone).
  static constexpr int kWindowRecords = 131072;
  // Adjacent tiles are encoded together up to this many records.
  static constexpr int kItemRecords = 16384;

  // For the writer, which is begun and whose block files are flushed; the writer's grids,
  // storage, block map, buffer pool, worker pool and filter setting are used, nothing is owned.
  Level0Writer(TZVWriter* writer, AList<PointAttribute*>* attributes, int attributeByteCount,
               AList<EmbeddedAttributeWriter*>* attributeWriters,
               halvorn_pointcloud_model::CloudPointRecycler* pointPool);
  Level0Writer(const Level0Writer&) = delete;
  Level0Writer& operator=(const Level0Writer&) = delete;
  ~Level0Writer();

  // Builds level 0 from the block files, in block-key order, deleting each block file once it
  // is written, and appends the level's parts to the part list. The point list is empty on entry
  // and on return.
  void write(AList<CloudPoint*>* pointList, AList<ContainerFilePart*>* parts,
             ProgressListener* listener);

 private:
  struct Worker;
  struct EncodedTile;
  class TileRouter;
  // The records of a sorted block, in huge pages where the system has them: the copies to the
  // tiles' places then miss few address translations.
  class SortedRecords {
   public:
    SortedRecords() = default;
    SortedRecords(const SortedRecords&) = delete;
    SortedRecords& operator=(const SortedRecords&) = delete;
    ~SortedRecords();
    // Room for at least `bytes` bytes; what was held is dropped when the room grows.
    uint8_t* reserve(size_t bytes);
    uint8_t* data() const { return bytes_; }

   private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
  };

  // Deletes a written block's file: on the pool when the storage may delete beside other calls.
  void deleteBlockFile(const String& fileName);
  // Opens the level's part streams and begins the level in the attribute writers.
  void begin();
  // Closes the part streams, adds their parts and the level records, and logs the totals.
  void end(AList<ContainerFilePart*>* parts);
  // Writes the tiles of one block and, when any kept a point, its block record.
  void writeBlock(OutputStreamBlock* block, AList<CloudPoint*>* pointList);
  // Routes the block's records to their tiles: a new list (the caller's, with its tiles) in
  // ascending x, then y, then z order. A tile is recomputed from the float offsets and held to
  // the block's 32 x 32 x 32 tiles.
  AList<OutputStreamBlockTile*>* splitBlockIntoTiles(OutputStreamBlock* block);
  // Deletes the tiles of the slots in use.
  void dropTileSlots();
  // The tiles of the slots in use in key order (the caller's), flushed when the block spilled,
  // checked against the block's record count.
  AList<OutputStreamBlockTile*>* collectTiles(int64_t count, bool spilled);
  // The tiles from *next on of a block held in memory, read, thinned and encoded at once on the
  // worker pool and written in order; each written tile is deleted and *next moves past it.
  void writeTilesInMemory(OutputStreamBlock* block, const std::vector<OutputStreamBlockTile*>& list,
                          size_t* next);
  // Reads, thins and writes one tile of a spilled block on this thread.
  void writeTileFromFile(OutputStreamBlock* block, OutputStreamBlockTile* tile,
                         AList<CloudPoint*>* pointList);
  // Appends the tile's points (thinned by the density filter when it is on) to the point list;
  // points come from the pool.
  void readTilePoints(OutputStreamBlock* block, OutputStreamBlockTile* tile,
                      AList<CloudPoint*>* pointList);
  // Makes points of the records at the start of `bytes` and offers them to the list or, when it
  // is on, the filter.
  void takeRecords(const ABuffer* bytes, int records, int recordLength, const double* origin,
                   AList<CloudPoint*>* pointList);
  // Writes what encodeTile made of the tile and counts it.
  void writeEncodedTile(OutputStreamBlockTile* tile, EncodedTile* encoded);
  // Leaves the point pool as reading a tile of these runs of kept and dropped records point by
  // point leaves it.
  void lendTilePoints(const std::vector<int>& runs, int kept);
  // Counts a written tile of n points and writes its tile record.
  void countTile(const GridIndex* tileIndex, int n);
  // The kept points of one tile held in memory as geometry bytes and encoded attribute values;
  // changes nothing of the writer but the worker. The tile's records are those at `records`
  // or, when that is null, those of its memory buffer.
  void encodeTile(Worker* worker, OutputStreamBlock* block, OutputStreamBlockTile* tile,
                  const uint8_t* records, EncodedTile* out) const;
  // Where the records of the n-th tile of the block in hand lie when the block was sorted;
  // null when they are in the tile's buffer.
  const uint8_t* sortedRecordsOf(size_t n) const;
  // The kept values of each attribute writer, packed by encodeTile, encoded with their range.
  void encodeKeptValues(Worker* worker, const std::vector<int>& types, EncodedTile* out) const;
  // The buffer the records of a chunk of a tile are read into, of at least `bytes` bytes.
  static ABuffer* readBufferOf(std::unique_ptr<ABuffer>* buffer, int bytes);

  TZVWriter* writer_;
  AList<PointAttribute*>* attributes_;
  int attributeByteCount_;
  AList<EmbeddedAttributeWriter*>* attributeWriters_;
  halvorn_pointcloud_model::CloudPointRecycler* pointPool_;
  halvorn_system_runtime::WorkerPool* workers_;
  bool filter_;
  const Grid* tileGrid_;

  // The level's part streams.
  std::unique_ptr<OutStream> geometryData_, tileDirectory_, blockDirectory_;
  // Counts of the level and of the block in hand.
  int blocksWritten_ = 0;
  int tilesWritten_ = 0;
  ALong pointsWritten_;
  int largestTile_ = 0;
  ALong largestBlock_;
  int tilesInBlock_ = 0;
  ALong blockPoints_;

  // Block and tile files are read through this buffer.
  std::unique_ptr<ABuffer> readBuffer_;
  // The tile of each in-block key of the block in hand, and the keys in use.
  std::vector<OutputStreamBlockTile*> tileSlots_;
  std::vector<int> usedSlots_;
  // A block sorted by tile (on several threads): the tile key of each record; per range of its
  // records, the count of each tile key and then where its next record goes; the range's read
  // buffer; the block's records in tile order, and where each tile's begin, in tile order.
  bool sorted_ = false;
  std::vector<uint16_t, platform::LargePageAllocator<uint16_t>> splitKeys_;
  // The most records of a block held in memory.
  int64_t largestHeld_ = 0;
  std::vector<uint32_t> rangeCounts_;
  std::vector<std::unique_ptr<ABuffer>> rangeBuffers_;
  SortedRecords sortedRecords_;
  std::vector<int64_t> tileStarts_;
  // Thins the tiles of a spilled block.
  std::unique_ptr<CellMaker> cellMaker_;
  // The per-thread state of the tasks that encode tiles.
  halvorn_system_runtime::ScratchPool<Worker> scratch_;
  // Block files being deleted; waited for when the level ends (or the writer is dropped).
  std::vector<halvorn_system_runtime::WorkerPool::Job> deletes_;
};

}  // namespace halvorn_pointcloud_format_tzv
