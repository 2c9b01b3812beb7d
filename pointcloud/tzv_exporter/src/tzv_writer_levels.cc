// The coarser levels of the TZV writer.
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

#include "halvorn_system_runtime/checks.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;

int TZVWriter::writeCoarserLevels(const String&, int, AList<PointAttribute*>*,
                                  AList<EmbeddedAttributeWriter*>*, AList<ContainerFilePart*>*,
                                  AList<MDouble*>*, CloudPointRecycler*, ProgressListener*) {
  Assert::fail(u"TZVWriter::writeCoarserLevels is not built yet");
}

StringMap<AList<BlockIndex*>>* TZVWriter::groupBlocksByParent(TZVReader*, int) {
  Assert::fail(u"TZVWriter::groupBlocksByParent is not built yet");
}

StringMap<AList<TileIndex*>>* TZVWriter::groupTilesByParent(TZVReader*, int, AList<BlockIndex*>*) {
  Assert::fail(u"TZVWriter::groupTilesByParent is not built yet");
}

void TZVWriter::writeParentBlock(TZVReader*, int, int, int, int, const GridIndex*,
                                 AList<BlockIndex*>*, const Grid*, OutStream*, OutStream*,
                                 OutStream*, AList<EmbeddedAttributeWriter*>*, AttributeMask*,
                                 MInteger*, MInteger*, MLong*, MInteger*, MInteger*, Bounds*,
                                 TileReadBuffer*, CloudPointRecycler*) {
  Assert::fail(u"TZVWriter::writeParentBlock is not built yet");
}

}  // namespace halvorn_pointcloud_format_tzv
