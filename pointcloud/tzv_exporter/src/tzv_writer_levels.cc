// The coarser levels as the writer's finish calls them (CoarserLevels in tzv_levels.cc), and the
// records that close every level.
#include <memory>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tzv_levels.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

namespace halvorn_pointcloud_format_tzv {

int TZVWriter::writeCoarserLevels(const String& crs, int startLevel,
                                  AList<PointAttribute*>* attributes,
                                  AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                                  CloudPointRecycler* pointPool, ProgressListener* listener) {
  CoarserLevels levels(this, attributeWriters, parts, timings, pointPool, listener, levelPool_,
                       levelRoundPoints_);
  return levels.write(crs, startLevel, attributes->size());
}

void TZVWriter::writeLevelRecords(int level, AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  const Grid* tileGrid, const DirectoryRecord& directoryRecord,
                                  AList<ContainerFilePart*>* parts) {
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endLevel(storage_, level);
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->addLevelParts(storage_, level, parts);
  }
  const String definitionPart = levelPartName(level, kGeometryDefinitionSuffix);
  OutStream* definition = createPartStream(definitionPart, kRecordBufferSize);
  {
    std::unique_ptr<OutStream> owned(definition);
    GeometryRecord(bounds_->copy(), tileGrid->copy()).write(definition);
    owned.release();
  }
  closeAndAddPart(definition, definitionPart, parts);
  const String directoryPart = levelPartName(level, kDirectorySuffix);
  OutStream* directory = createPartStream(directoryPart, kRecordBufferSize);
  {
    std::unique_ptr<OutStream> owned(directory);
    directoryRecord.write(directory);
    owned.release();
  }
  closeAndAddPart(directory, directoryPart, parts);
}

}  // namespace halvorn_pointcloud_format_tzv
