/*
 * Writes each part of a level as a file of its own in the storage and lists it as a
 * ContainerFilePart. A LevelPartStreams opens three streams when it is made, and its end closes
 * them, lets the attribute writers add their parts and writes two small records through PartFiles.
 * A part is listed after its stream is closed, so the list's order is the order of closing.
 */
#include "halvorn_pointcloud_format_tzv/tzv_writer_parts.h"

#include <utility>

#include "halvorn_pointcloud_format_tzv/tzv_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::BufferedOutStream;

std::unique_ptr<OutStream> PartFiles::open(const String& partName, int bufferSize) const {
  return std::make_unique<BufferedOutStream>(
      storage_->createOutputStream(fileName(partName), false), bufferSize);
}

void PartFiles::close(std::unique_ptr<OutStream> stream, const String& partName,
                      AList<ContainerFilePart*>* parts) const {
  // Closed before the length is asked for below: bytes still in the buffer would be missing from
  // the size.
  stream->close();
  stream.reset();
  const String name = fileName(partName);
  // Offset 0 with size 0 stands for the whole file.
  parts->add(new ContainerFilePart(
      partName, new FileAccess(storage_, name, storage_->getFileLength(name)), ALong(0), ALong(0)));
}

void PartFiles::writeRecord(const String& partName, const std::function<void(OutStream*)>& write,
                            AList<ContainerFilePart*>* parts) const {
  std::unique_ptr<OutStream> stream = open(partName, kRecordBufferSize);
  write(stream.get());
  close(std::move(stream), partName, parts);
}

LevelPartStreams::LevelPartStreams(const PartFiles& files, int level)
    : files_(files), level_(level) {
  geometryData_ =
      files.open(levelPartName(level, kGeometryDataSuffix), PartFiles::kGeometryDataBufferSize);
  tileDirectory_ =
      files.open(levelPartName(level, kTileDirectorySuffix), PartFiles::kDirectoryBufferSize);
  blockDirectory_ =
      files.open(levelPartName(level, kBlockDirectorySuffix), PartFiles::kDirectoryBufferSize);
}

void LevelPartStreams::end(AList<EmbeddedAttributeWriter*>* attributeWriters, const Bounds* bounds,
                           const Grid* tileGrid, const DirectoryRecord& directory,
                           AList<ContainerFilePart*>* parts) {
  // Moving the streams out leaves the members null, so end can run just once for a level.
  files_.close(std::move(blockDirectory_), levelPartName(level_, kBlockDirectorySuffix), parts);
  files_.close(std::move(tileDirectory_), levelPartName(level_, kTileDirectorySuffix), parts);
  files_.close(std::move(geometryData_), levelPartName(level_, kGeometryDataSuffix), parts);
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endLevel(files_.storage(), level_);
  }
  // A loop of its own, so that every writer has ended the level before the first one adds its
  // parts.
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->addLevelParts(files_.storage(), level_, parts);
  }
  files_.writeRecord(
      levelPartName(level_, kGeometryDefinitionSuffix),
      [&](OutStream* out) { GeometryRecord(bounds->copy(), tileGrid->copy()).write(out); }, parts);
  files_.writeRecord(
      levelPartName(level_, kDirectorySuffix), [&](OutStream* out) { directory.write(out); },
      parts);
}

}  // namespace halvorn_pointcloud_format_tzv
