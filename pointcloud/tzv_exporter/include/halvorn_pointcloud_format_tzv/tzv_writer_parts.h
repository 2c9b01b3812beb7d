// The part files of the TZV writer. Every part of the file is first written to its own file, the
// output path + "." + part name, through a buffered stream; once the stream is closed the part is
// added to the part list as a part over the whole file. The streams and the list are used by one
// thread at a time (the writer's caller).
#pragma once

#include <functional>
#include <memory>

#include <kovrane/halvorn_system_io/streams.h>
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"

namespace halvorn_pointcloud_format_tzv {

class PartFiles {
 public:
  // Buffers of the level part files.
  static constexpr int kGeometryDataBufferSize = 4194304;
  static constexpr int kDirectoryBufferSize = 1048576;
  static constexpr int kRecordBufferSize = 256;

  // The storage is not owned.
  PartFiles(FileStorage* storage, const String& outputPath)
      : storage_(storage), outputPath_(outputPath) {}
  FileStorage* storage() const { return storage_; }
  // The output path + "." + part name.
  String fileName(const String& partName) const { return outputPath_ + u"." + partName; }
  // A new buffered stream onto the part's file, emptied first.
  std::unique_ptr<OutStream> open(const String& partName, int bufferSize) const;
  // Closes the stream, deletes it and adds a whole-file part of that name.
  void close(std::unique_ptr<OutStream> stream, const String& partName,
             AList<ContainerFilePart*>* parts) const;
  // A part of one small record: its stream opened, the record written by `write`, closed and
  // added.
  void writeRecord(const String& partName, const std::function<void(OutStream*)>& write,
                   AList<ContainerFilePart*>* parts) const;

 private:
  FileStorage* storage_;
  String outputPath_;
};

// The parts of one level while it is built: the geometry data, tile directory and block directory
// streams, opened in this order when it is made. end closes them and adds their parts (block
// directory, tile directory, geometry data), ends the level in the attribute writers and adds
// theirs, then writes and adds the geometry definition and the directory record. Streams not
// ended are dropped unclosed.
class LevelPartStreams {
 public:
  LevelPartStreams(const PartFiles& files, int level);
  LevelPartStreams(const LevelPartStreams&) = delete;
  LevelPartStreams& operator=(const LevelPartStreams&) = delete;
  OutStream* geometryData() const { return geometryData_.get(); }
  OutStream* tileDirectory() const { return tileDirectory_.get(); }
  OutStream* blockDirectory() const { return blockDirectory_.get(); }
  // The geometry definition holds the bounds and the level's tile grid.
  void end(AList<EmbeddedAttributeWriter*>* attributeWriters, const Bounds* bounds,
           const Grid* tileGrid, const DirectoryRecord& directory,
           AList<ContainerFilePart*>* parts);

 private:
  const PartFiles& files_;
  int level_;
  std::unique_ptr<OutStream> geometryData_, tileDirectory_, blockDirectory_;
};

}  // namespace halvorn_pointcloud_format_tzv
