// Opens arbitrary bytes as a TZV container and reads every part of it, then opens them as a TZV
// file and reads every level, block, tile and point. A bad file must give none or a runtime
// error; it must never crash, read outside a buffer or ask the storage for more bytes than the
// file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "memory_storage.h"

using namespace halvorn_pointcloud_format_tzv;

namespace {

const String kName = u"fuzz.tzv";

// Runs a two-phase read: once collecting, once loaded.
template <typename Read>
auto twoPhase(FileStorage* storage, Read read) {
  halvorn_system_storage::ContentLoader loader(storage, kName);
  read(&loader);
  loader.load();
  return read(&loader);
}

void readWholeFile(FileStorage* storage) {
  std::unique_ptr<TZVReader> reader(TZVReader::open(storage, kName, true));
  if (reader == nullptr) return;
  std::unique_ptr<AList<PointAttribute*>> attributes(reader->getAttributes());
  for (PointAttribute* attribute : attributes->elements()) {
    (void)reader->getMinValue(attribute);
    (void)attribute->toString();
  }
  for (int level = 0; level < reader->getLevelCount(); ++level) {
    (void)reader->getPointCount(level);
    (void)reader->getTileGrid(level)->toString();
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
      for (const auto& held : owned) {
        TileIndex* tile = held.get();
        std::unique_ptr<PointData> data(twoPhase(storage, [&](ContentLoader* l) {
          return reader->readTile(tile, 1 | 2 | 4 | 8 | 16, nullptr, l);
        }));
        if (data->getPointCount() > 0) (void)data->getX(data->getPointCount() - 1);
        ReadRequest request;
        std::unique_ptr<AList<CloudPoint*>> points(twoPhase(
            storage, [&](ContentLoader* l) { return reader->readPoints(tile, &request, l); }));
        for (CloudPoint* point : points->elements()) delete point;
      }
    }
  }
  reader->close();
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
  {
    std::unique_ptr<ContainerFile> container(ContainerFile::read(&storage, kName, kContainerFormat));
    if (container == nullptr) return 0;
    for (ContainerFilePart* part : container->getParts()->elements()) {
      // Every part the reader accepts lies within the file: none of these may raise.
      if (container->findPart(part->getName()) == nullptr) __builtin_trap();
      part->checkRange(part->getOffset(), part->getSize());
      std::unique_ptr<ABuffer> bytes(part->readContent());
      if (bytes->size() != part->getSize().value()) __builtin_trap();
    }
    container->close(true);
  }
  try {
    readWholeFile(&storage);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
