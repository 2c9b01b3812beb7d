// Shared by the TZV fuzz targets: the input as the one file of a memory storage, two-phase reads
// and the walk over every tile of a level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "memory_storage.h"

namespace tzv_fuzz {

using namespace halvorn_pointcloud_format_tzv;

// Inputs larger than this are passed over.
constexpr size_t kMaxInput = 1 << 20;

// Failed checks print a notice line each: they go nowhere, so the fuzzer's output stays readable.
inline void quietStandardOutput() { std::freopen("/dev/null", "w", stdout); }

// Holds the input as the file `name`, of which no more bytes than it holds may be read.
inline void holdInput(tzv_testing::MemoryStorage& storage, const String& name, const uint8_t* data,
                      size_t size) {
  storage.files[name].assign(reinterpret_cast<const char*>(data), size);
  storage.readLimit = static_cast<int64_t>(size);
}

// Runs a two-phase read of the file `name`: once collecting, once loaded.
template <typename Read>
auto twoPhase(FileStorage* storage, const String& name, Read read) {
  halvorn_system_storage::ContentLoader loader(storage, name);
  read(&loader);
  loader.load();
  return read(&loader);
}

// Hands every tile of every block of `level` to `visit`, the blocks read first when the reader
// holds none. The tiles of a block are owned before any is visited: a visit that raises leaves
// none behind.
template <typename Reader, typename Visit>
void forEachTile(FileStorage* storage, const String& name, Reader* reader, int level, Visit visit) {
  AList<BlockIndex*>* blocks = reader->getBlocks(level);
  if (blocks->size() == 0) {
    blocks =
        twoPhase(storage, name, [&](ContentLoader* l) { return reader->readBlocks(level, l); });
  }
  for (BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles(
        twoPhase(storage, name, [&](ContentLoader* l) { return reader->readTiles(block, l); }));
    std::vector<std::unique_ptr<TileIndex>> owned;
    for (TileIndex* tile : tiles->elements()) owned.emplace_back(tile);
    for (const auto& tile : owned) visit(tile.get());
  }
}

}  // namespace tzv_fuzz
