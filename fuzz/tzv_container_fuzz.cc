// Opens arbitrary bytes as a TZV container and reads every part of it. A bad file must give none
// or a runtime error; it must never crash, read outside a buffer or ask the storage for more
// bytes than the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "memory_storage.h"

using namespace halvorn_pointcloud_format_tzv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed checks print a notice line each; keep the fuzzer's output readable.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  tzv_testing::MemoryStorage storage;
  const String name = u"fuzz.tzv";
  storage.files[name].assign(reinterpret_cast<const char*>(data), size);
  storage.readLimit = static_cast<int64_t>(size);
  std::unique_ptr<ContainerFile> container(ContainerFile::read(&storage, name, kContainerFormat));
  if (container == nullptr) return 0;
  for (ContainerFilePart* part : container->getParts()->elements()) {
    // Every part the reader accepts lies within the file: none of these may raise.
    if (container->findPart(part->getName()) == nullptr) __builtin_trap();
    part->checkRange(part->getOffset(), part->getSize());
    std::unique_ptr<ABuffer> bytes(part->readContent());
    if (bytes->size() != part->getSize().value()) __builtin_trap();
  }
  container->close(true);
  return 0;
}
