// The layout the TZV writer and its phases share: the tile grid's blocks, the block record, the
// block keys and the names of the block and tile files. A block record is 12 bytes of
// coordinates (see output_stream_block.h) and then the attributes' values in attribute order.
#pragma once

#include <kovrane/halvorn_pointcloud_model/attributes.h>
#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_pointcloud_format_tzv::tzv_layout {

// Tiles along each side of a block.
inline constexpr int kTilesPerBlockSide = 32;
// Cells per tile side of the density filter and of every coarser level.
inline constexpr int kCellsPerTileSide = 64;
// Added to each block index coordinate in the block key.
inline constexpr int kBlockKeyOffset = 500000000;
// Bytes of the coordinates at the start of each block and tile record.
inline constexpr int kRecordCoordinateBytes = 12;

// Bytes of one block record: 12 + the attributes' type sizes.
int recordLength(
    const halvorn_system_runtime::AList<halvorn_pointcloud_model::PointAttribute*>* attributes);

// "<x + 500000000>;<y + 500000000>;<z + 500000000>" of a block index, or of a parent tile that
// the coarser levels group by
halvorn_system_runtime::String blockKey(const halvorn_pointcloud_model::GridIndex* index);
// prefix + ".block." + x + "." + y + "." + z
halvorn_system_runtime::String blockFileName(const halvorn_system_runtime::String& prefix,
                                             const halvorn_pointcloud_model::GridIndex* index);
// blockFileName + ".tile." + x + "." + y + "." + z
halvorn_system_runtime::String tileFileName(const halvorn_system_runtime::String& blockFileName,
                                            const halvorn_pointcloud_model::GridIndex* tile);

}  // namespace halvorn_pointcloud_format_tzv::tzv_layout
