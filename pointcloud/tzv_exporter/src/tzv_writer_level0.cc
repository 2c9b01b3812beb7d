// Level 0 of the TZV writer: the block files split into tiles and written as the level's parts.
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

#include "halvorn_system_runtime/checks.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;

void TZVWriter::writeLevel0(AList<PointAttribute*>*, int, AList<EmbeddedAttributeWriter*>*,
                            AList<CloudPoint*>*, AList<ContainerFilePart*>*, CloudPointRecycler*,
                            ProgressListener*) {
  Assert::fail(u"TZVWriter::writeLevel0 is not built yet");
}

void TZVWriter::writeBlock(int, const GridIndex*, OutputStreamBlock*, OutStream*,
                           AList<PointAttribute*>*, int, AList<EmbeddedAttributeWriter*>*,
                           OutStream*, OutStream*, MInteger*, MInteger*, MLong*, MInteger*,
                           AList<CloudPoint*>*, CloudPointRecycler*) {
  Assert::fail(u"TZVWriter::writeBlock is not built yet");
}

AList<OutputStreamBlockTile*>* TZVWriter::splitBlockIntoTiles(int, OutputStreamBlock*, const Grid*,
                                                              int) {
  Assert::fail(u"TZVWriter::splitBlockIntoTiles is not built yet");
}

void TZVWriter::readTilePoints(OutputStreamBlock*, const Grid*, OutputStreamBlockTile*,
                               const GridIndex*, AList<CloudPoint*>*, CloudPointRecycler*,
                               AList<PointAttribute*>*) {
  Assert::fail(u"TZVWriter::readTilePoints is not built yet");
}

}  // namespace halvorn_pointcloud_format_tzv
