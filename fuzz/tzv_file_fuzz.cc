// Opens arbitrary bytes as a whole TZV file, in full and lazily, and reads each level through a
// reader of that level alone: its blocks, tiles and every tile's points in short runs from
// inside the tile, each run by a step of points and with every attribute. The seeds are files
// the TZV writer made. A bad file must give none or a runtime error; it must never crash, read
// outside a buffer or ask the storage for more bytes than the file holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "tzv_fuzz_support.h"

using namespace halvorn_pointcloud_format_tzv;
using tzv_fuzz::twoPhase;

namespace {

const String kName = u"seed.tzv";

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
    std::unique_ptr<AList<CloudPoint*>> points(twoPhase(storage, kName, [&](ContentLoader* l) {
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
    tzv_fuzz::forEachTile(storage, kName, reader, level,
                          [&](TileIndex* tile) { readRuns(storage, reader, tile); });
  }
  whole->close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tzv_fuzz::quietStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tzv_fuzz::kMaxInput) return 0;
  tzv_testing::MemoryStorage storage;
  tzv_fuzz::holdInput(storage, kName, data, size);
  for (bool lazy : {false, true}) {
    try {
      readEachLevel(&storage, lazy);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
