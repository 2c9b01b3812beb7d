// The phases of the writer's finish that build the levels: level 0 (Level0Writer, in
// tzv_writer_level0.cc) and the coarser levels (CoarserLevels, in tzv_levels.cc), each handed
// what the phase before it left.
#include <kovrane/halvorn_system_runtime/checks.h>
#include "halvorn_pointcloud_format_tzv/tzv_level0.h"
#include "halvorn_pointcloud_format_tzv/tzv_levels.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;

void TZVWriter::writeLevel0(AList<PointAttribute*>* attributes,
                            AList<EmbeddedAttributeWriter*>* attributeWriters,
                            AList<ContainerFilePart*>* parts, CloudPointRecycler* pointPool,
                            ProgressListener* listener) {
  Assert::isTrue(isBegun(),
                 u"Cannot write level 0 of '" + outputPath_ + u"' before the writer is begun");
  endIntake();
  points_->ensureGrids();
  // Every block is flushed by now: the memory of their buffers goes back to the system.
  points_->buffers->release();
  Level0Writer level0(*points_,
                      Level0Setup{&files_, attributes, attributeWriters, pointPool, &workers(),
                                  setup_.densityFilter, work_.tileSpillInterval});
  level0.write(parts, listener);
}

int TZVWriter::writeCoarserLevels(const String& crs, int startLevel,
                                  AList<PointAttribute*>* attributes,
                                  AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                                  CloudPointRecycler* pointPool, ProgressListener* listener) {
  endIntake();
  Assert::isTrue(points_ != nullptr, u"Cannot write the coarser levels of '" + outputPath_ +
                                         u"' before the writer is begun");
  CoarserLevels levels(CoarserLevelsSetup{
      &files_, points_->bounds.get(), tilesPerBlockSide_, setup_.metricCellSize, attributeWriters,
      parts, timings, pointPool, listener, work_.levelPool, work_.levelRoundPoints});
  return levels.write(crs, startLevel, attributes->size());
}

}  // namespace halvorn_pointcloud_format_tzv
