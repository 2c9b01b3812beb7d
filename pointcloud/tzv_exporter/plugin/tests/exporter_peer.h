// What the tests read of an ExporterKovraneTZV's state, and the file system they put under its
// storage.
#pragma once

#include "exporter_kovrane_tzv.h"

namespace halvorn_pointcloud_format_tzv {

class ExporterKovraneTZVPeer {
 public:
  static double estimatedCellSize(const ExporterKovraneTZV& e) { return e.estimatedCellSize_; }
  static uint32_t pass1Flags(const ExporterKovraneTZV& e) { return e.pass1Flags_; }
  // The table's attribute at the position, or null.
  static PointAttribute* tableAttribute(const ExporterKovraneTZV& e, int position) {
    return e.attributeAt(position);
  }
  static AList<PointAttribute*>* attributeList(const ExporterKovraneTZV& e) {
    return e.attributeList_.get();
  }
  static CloudPoint* currentPoint(const ExporterKovraneTZV& e) { return e.currentPoint_.get(); }
  static FileStorage* storage(const ExporterKovraneTZV& e) { return e.storage_.get(); }
  // The writer held, without making one.
  static TZVWriter* writer(const ExporterKovraneTZV& e) { return e.writer_.get(); }
  static bool hasEstimate(const ExporterKovraneTZV& e) { return e.estimate_ != nullptr; }
  // The file system under the storages made from now on (not owned).
  static void setFileSystem(ExporterKovraneTZV& e, platform::Env* env) { e.hostEnv_ = env; }
};

}  // namespace halvorn_pointcloud_format_tzv
