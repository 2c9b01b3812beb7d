// Opens arbitrary bytes as a whole TZV file, in full and lazily, and reads each level through a
// reader of that level alone: its blocks, tiles and every tile's points in short runs from
// inside the tile, each run by a step of points and with every attribute. The seeds are files
// the TZV writer made. A bad file must give none or a runtime error; it must never crash, read
// outside a buffer or ask the storage for more bytes than the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "memory_storage.h"

using namespace halvorn_pointcloud_format_tzv;

namespace {

const String kName = u"seed.tzv";

template <typename Read>
auto twoPhase(FileStorage* storage, Read read) {
  halvorn_system_storage::ContentLoader loader(storage, kName);
  read(&loader);
  loader.load();
  return read(&loader);
}

// Runs of up to 7 points from inside the tile, every other point, all attributes.
void readRuns(FileStorage* storage, TZVReader* reader, TileIndex* tile) {
  FileReader* file = reader->getFileReader();
  std::unique_ptr<ReadRequest> request(ReadRequest::create(true, true, 2));
  request->addAttributeName(u"*");
  std::unique_ptr<AttributeMask> mask(TZVReader::makeAttributeMask(file, request.get()));
  const int count = tile->getPointCount();
  for (int first = count / 3; first < count; first += 7) {
    TileReadBuffer buffers(mask->getReaders()->size());
    const int run = count - first < 7 ? count - first : 7;
    std::unique_ptr<AList<CloudPoint*>> points(twoPhase(storage, [&](ContentLoader* l) {
      return TZVReader::readTilePoints(file, request.get(), mask.get(), tile->getLevel(), tile,
                                       ALong(first), run, &buffers, l);
    }));
    for (CloudPoint* point : points->elements()) delete point;
  }
}

void readEachLevel(FileStorage* storage, bool lazy) {
  std::unique_ptr<TZVReader> whole(TZVReader::open(storage, kName, lazy));
  if (whole == nullptr) return;
  for (int level = 0; level < whole->getLevelCount(); ++level) {
    std::unique_ptr<PointCloudReader> range(whole->getLevelRange(level, 1));
    auto* reader = static_cast<TZVReader*>(range.get());
    (void)reader->getBounds();
    (void)reader->getCellSize(level);
    AList<BlockIndex*>* blocks = reader->getBlocks(level);
    if (blocks->size() == 0) {
      blocks = twoPhase(storage, [&](ContentLoader* l) { return reader->readBlocks(level, l); });
    }
    for (BlockIndex* block : blocks->elements()) {
      std::unique_ptr<AList<TileIndex*>> tiles(
          twoPhase(storage, [&](ContentLoader* l) { return reader->readTiles(block, l); }));
      // Owned before any is read: a read that raises leaves none behind.
      std::vector<std::unique_ptr<TileIndex>> owned;
      for (TileIndex* tile : tiles->elements()) owned.emplace_back(tile);
      for (const auto& tile : owned) readRuns(storage, reader, tile.get());
    }
  }
  whole->close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed checks print a notice line each; keep the fuzzer's output readable.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  tzv_testing::MemoryStorage storage;
  storage.files[kName].assign(reinterpret_cast<const char*>(data), size);
  storage.readLimit = static_cast<int64_t>(size);
  for (bool lazy : {false, true}) {
    try {
      readEachLevel(&storage, lazy);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
