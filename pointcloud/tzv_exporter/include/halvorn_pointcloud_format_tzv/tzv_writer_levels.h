// The coarser levels of the TZV writer and the part files they share with level 0.
//
// Level N is made from level N - 1 read back through the TZV reader over an in-memory container
// of the part files written so far: its tile grid has the same origin and twice the tile size,
// and each of its tiles keeps at most one point per cell of the cell maker, the first one met in
// the order of the level below. Levels are built until one holds fewer than 1000 points.
//
// Part files are named by the output path, a full stop and the part name; a part covers its
// whole file.
#pragma once

#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_system_runtime/numbers.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::MDouble;
using halvorn_system_runtime::StringMap;

// A level with fewer points than this is the last one.
inline constexpr int kMinLevelPoints = 1000;

// The key text of a grid index: x, y and z each plus 500000000 (as signed 32-bit sums), in
// decimal, joined by ";". Ordered as texts, keys of nine-digit sums go by x, then y, then z.
String gridKeyText(const GridIndex* index);

// A new buffered stream onto the part file, emptied first. Raises when it cannot be created.
OutStream* createPartStream(FileStorage* storage, const String& fileName, int bufferSize);

// Closes and deletes the stream, then appends a part of that name over the whole file.
void closeAndAddPart(OutStream* out, FileStorage* storage, const String& partName,
                     const String& fileName, AList<ContainerFilePart*>* parts);

// What the coarser levels take from the writer; nothing is owned.
struct CoarserLevelContext {
  FileStorage* storage;
  String outputPath;
  // Tiles per block side.
  int blockSize;
  double metricCellSize;
  // Widened by every point kept at a coarser level.
  Bounds* bounds;
  CellMaker* cellMaker;
};

// Builds levels startLevel + 1, startLevel + 2, ... and returns the number of the highest level
// written. The parts of every new level are appended to `parts`, the seconds each level took to
// `timings`. Errors of the reader and the storage pass through; the part files stay.
int writeCoarserLevels(const CoarserLevelContext& context, const String& crs, int startLevel,
                       int attributeCount, AList<EmbeddedAttributeWriter*>* attributeWriters,
                       AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                       CloudPointRecycler* pool, ProgressListener* listener);

// For every block of the level, in block order, the key text of its parent block maps to the
// blocks with that parent. The map and its lists are the caller's; the blocks stay the reader's.
StringMap<AList<BlockIndex*>>* groupBlocksByParent(TZVReader* reader, int level);

// The tiles of the blocks, block after block in tile order, under the key text of their parent
// tile; each block's tiles are read over a loader of its own. Map, lists and tiles are the
// caller's.
StringMap<AList<TileIndex*>>* groupTilesByParent(FileStorage* storage, TZVReader* reader,
                                                 int level, AList<BlockIndex*>* blocks);

}  // namespace halvorn_pointcloud_format_tzv
