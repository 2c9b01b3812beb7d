// Test helper: every point of one level of an opened TZV file, read back through the reader,
// with the tile that holds it and its colour and intensity.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_reader.h"

namespace tzv_test {

using halvorn_pointcloud_format_tzv::TZVReader;
using halvorn_pointcloud_model::BlockIndex;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::ReadRequest;
using halvorn_pointcloud_model::TileIndex;
using halvorn_system_runtime::AList;
using halvorn_system_storage::ContentLoader;

struct LevelPoint {
  int tx, ty, tz;
  double x, y, z;
  int color, intensity;
};

// Runs `read` once while a loader of the storage collects and once after it has loaded.
template <typename Read>
auto readTwoPhase(halvorn_system_storage::FileStorage* storage, Read read) {
  ContentLoader loader(storage, halvorn_system_runtime::Strings::NULL_STRING);
  read(&loader);
  loader.load();
  return read(&loader);
}

// The points of the level in file order: block after block, tile after tile.
inline std::vector<LevelPoint> levelPoints(TZVReader* reader, int level) {
  std::vector<LevelPoint> out;
  halvorn_system_storage::FileStorage* storage = reader->getFileStorage();
  AList<BlockIndex*>* blocks = reader->getBlocks(level);
  if (blocks->size() == 0) {
    blocks = readTwoPhase(storage, [&](ContentLoader* l) { return reader->readBlocks(level, l); });
  }
  for (BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles(
        readTwoPhase(storage, [&](ContentLoader* l) { return reader->readTiles(block, l); }));
    for (TileIndex* tile : tiles->elements()) {
      std::unique_ptr<TileIndex> owned(tile);
      ReadRequest request;
      std::unique_ptr<AList<CloudPoint*>> points(readTwoPhase(
          storage, [&](ContentLoader* l) { return reader->readPoints(tile, &request, l); }));
      for (CloudPoint* p : points->elements()) {
        const auto* g = tile->getGridIndex();
        out.push_back({g->getX(), g->getY(), g->getZ(), p->getX(), p->getY(), p->getZ(),
                       p->getColor(), p->getIntensity()});
        delete p;
      }
    }
  }
  return out;
}

}  // namespace tzv_test
