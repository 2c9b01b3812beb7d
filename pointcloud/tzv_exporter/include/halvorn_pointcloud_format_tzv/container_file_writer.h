// Assembles a TZV container from part files of one storage (layout in container_file.h).
//
// The container is written under fileName + ".temp" through one 4 MiB buffer, each part file
// copied through one 4 MiB buffer, and then moved over fileName in one step, so an existing file
// of that name stays whole until the new one is complete. Errors are raised as runtime errors;
// when one happens after the ".temp" file was opened, that file is closed and removed, except
// when only the final move failed: the complete container then stays under the ".temp" name.
#pragma once

#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_system_io/streams.h"

namespace halvorn_pointcloud_format_tzv {

class ContainerFileWriter {
 public:
  static constexpr int kBufferSize = 4 * 1024 * 1024;

  // Every part is a whole file: the parts' offsets and sizes are ignored. The caller keeps the
  // list and the parts.
  static void writeParts(FileStorage* storage, const AList<ContainerFilePart*>* parts,
                         bool deleteParts, const String& fileName, const String& format,
                         ProgressListener* listener);

  // The two lists have the same length and order. Raises, before any file is touched, for 0
  // parts, a format that is not 4 characters long, a missing part file, and a header that the
  // reader could not take whole (more than kMaxHeaderSize bytes).
  static void write(FileStorage* storage, const AList<String>* partFileNames,
                    const AList<String>* partNames, bool deleteParts, const String& fileName,
                    const String& format, ProgressListener* listener);

  // Copies `length` bytes of one part file into `out`: straight into the output's own buffer
  // where it has one, else through `copyBuffer`. Raises "Error while reading file '<name>'" when
  // the file holds fewer bytes.
  static void appendPart(FileStorage* storage, const String& partFileName, ALong length,
                         halvorn_system_io::OutStream* out, ABuffer* copyBuffer,
                         ProgressListener* listener, const String& message);

  // The header length of a container of these part names: 16 x (N + 1) + the encoded names.
  static int64_t headerSize(const AList<String>* partNames);
};

}  // namespace halvorn_pointcloud_format_tzv
