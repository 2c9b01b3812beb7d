// Opens arbitrary bytes as a TZV container and reads every part of it, then opens them as a TZV
// file and reads every level, block, tile and point. A bad file must give none or a runtime
// error; it must never crash, read outside a buffer or ask the storage for more bytes than the
// file holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "tzv_fuzz_support.h"

using namespace halvorn_pointcloud_format_tzv;
using tzv_fuzz::twoPhase;

namespace {

const String kName = u"fuzz.tzv";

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
    tzv_fuzz::forEachTile(storage, kName, reader.get(), level, [&](TileIndex* tile) {
      std::unique_ptr<PointData> data(twoPhase(storage, kName, [&](ContentLoader* l) {
        return reader->readTile(tile, 1 | 2 | 4 | 8 | 16, nullptr, l);
      }));
      if (data->getPointCount() > 0) (void)data->getX(data->getPointCount() - 1);
      ReadRequest request;
      std::unique_ptr<AList<CloudPoint*>> points(twoPhase(
          storage, kName, [&](ContentLoader* l) { return reader->readPoints(tile, &request, l); }));
      for (CloudPoint* point : points->elements()) delete point;
    });
  }
  reader->close();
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
  {
    std::unique_ptr<ContainerFile> container(
        ContainerFile::read(&storage, kName, kContainerFormat));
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
