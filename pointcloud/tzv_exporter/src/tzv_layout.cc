#include "halvorn_pointcloud_format_tzv/tzv_layout.h"

#include <cassert>
#include <cstdint>

namespace halvorn_pointcloud_format_tzv::tzv_layout {

using halvorn_pointcloud_model::GridIndex;
using halvorn_pointcloud_model::PointAttribute;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

// A key coordinate whose sum with the offset stays within 32 bits (a negative sum is fine).
[[maybe_unused]] bool fitsKey(int coordinate) { return coordinate <= INT32_MAX - kBlockKeyOffset; }

}  // namespace

int recordLength(const AList<PointAttribute*>* attributes) {
  int length = kRecordCoordinateBytes;
  for (const PointAttribute* attribute : attributes->elements()) {
    length += attribute->getTypeByteSize();
  }
  return length;
}

String blockKey(const GridIndex* index) {
  // A block index is a tile index divided by 32, and the parent tiles the coarser levels group by
  // key are at most half a tile index, so these sums stay inside 32 bits.
  assert(fitsKey(index->getX()) && fitsKey(index->getY()) && fitsKey(index->getZ()));
  return Strings::fromInt(index->getX() + kBlockKeyOffset) + u";" +
         Strings::fromInt(index->getY() + kBlockKeyOffset) + u";" +
         Strings::fromInt(index->getZ() + kBlockKeyOffset);
}

String blockFileName(const String& prefix, const GridIndex* index) {
  return prefix + u".block." + Strings::fromInt(index->getX()) + u"." +
         Strings::fromInt(index->getY()) + u"." + Strings::fromInt(index->getZ());
}

String tileFileName(const String& blockFileName, const GridIndex* tile) {
  return blockFileName + u".tile." + Strings::fromInt(tile->getX()) + u"." +
         Strings::fromInt(tile->getY()) + u"." + Strings::fromInt(tile->getZ());
}

}  // namespace halvorn_pointcloud_format_tzv::tzv_layout
