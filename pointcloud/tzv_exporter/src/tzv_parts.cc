/*
 * Finds named parts of a container file and reads their bytes through a ContentLoader in two
 * passes. A call made before the loader has loaded only registers the byte range and returns null;
 * the same call repeated afterwards returns the bytes.
 */
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"

#include <climits>

#include <kovrane/halvorn_system_runtime/checks.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Strings;

String levelPartName(int level, const String& suffix) { return Strings::fromInt(level) + suffix; }

ContainerFilePart* requirePart(const ContainerFile* container, const String& name) {
  ContainerFilePart* part = container->findPart(name);
  if (part == nullptr) {
    Assert::fail(u"Container file '" + container->getFileName() + u"' has no part '" + name + u"'");
  }
  return part;
}

ABuffer* loadRange(ContentLoader* loader, const String& fileName, ALong offset, ALong size) {
  // The range test comes before toInt() narrows the 64-bit size, so a size of INT_MAX + 1 fails
  // here instead of being cut.
  if (size.isNegative() || size.value() > INT_MAX) {
    Assert::fail(u"Cannot read " + size.toString() + u" bytes at " + offset.toString() + u" of '" +
                 fileName + u"'");
  }
  // Null means "requested, not read yet", so a caller must stop there and repeat the call after
  // load().
  if (!loader->hasLoaded()) {
    loader->requestRange(fileName, offset, size.toInt());
    return nullptr;
  }
  ABuffer* bytes = loader->getRangeContent(fileName, offset, size.toInt());
  if (bytes == nullptr) {
    Assert::fail(u"No content for " + size.toString() + u" bytes at " + offset.toString() +
                 u" of '" + fileName + u"'");
  }
  return bytes;
}

ABuffer* loadPart(ContentLoader* loader, const ContainerFilePart* part) {
  return loadRange(loader, part->getFileName(), part->getOffset(), part->getSize());
}

}  // namespace halvorn_pointcloud_format_tzv
