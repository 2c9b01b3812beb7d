// Assembles a TZV container from part files of one storage (layout in container_file.h).
//
// The container is written under fileName + ".temp" and then moved over fileName in one step, so
// an existing file of that name stays whole until the new one is complete. Where the storage has
// positional outputs, the header and tags are written at their offsets and the parts' bytes copied
// to theirs in pieces, a few at once on an ordered pipeline over a worker pool (the caller checks
// each copy in part order; after a failed one, the pieces no thread has started are skipped);
// otherwise, and again whenever that fails, the
// container is streamed through one 4 MiB buffer, each part file copied through one 4 MiB buffer,
// so that the errors, log lines, progress and files left are those of the stream. Errors are
// raised as runtime errors; when one happens after the ".temp" file was opened, that file is
// closed and removed, except when only the final move failed: the complete container then stays
// under the ".temp" name.
#pragma once

#include <vector>

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/container_file.h"

namespace halvorn_pointcloud_format_tzv {

class ContainerFileWriter {
 public:
  static constexpr int kBufferSize = 4 * 1024 * 1024;
  // The most bytes of a part one task of the pool copies.
  static constexpr int64_t kCopyPieceSize = 16 * 1024 * 1024;
  // Tasks that copy pieces at once: writes to one file take turns, so two keep it busy (one
  // reads while the other writes) and more only wait.
  static constexpr int kCopyLanes = 2;

  // Every part is a whole file: the parts' offsets and sizes are ignored. The caller keeps the
  // list and the parts.
  static void writeParts(FileStorage* storage, const AList<ContainerFilePart*>* parts,
                         bool deleteParts, const String& fileName, const String& format,
                         ProgressListener* listener,
                         halvorn_system_runtime::WorkerPool* pool = nullptr);

  // The two lists have the same length and order. Raises, before any file is touched, for 0
  // parts, a format that is not 4 characters long, a missing part file, and a header that the
  // reader could not take whole (more than kMaxHeaderSize bytes). The parts are copied on `pool`
  // (null: the process's pool); the listener is called on the caller only.
  static void write(FileStorage* storage, const AList<String>* partFileNames,
                    const AList<String>* partNames, bool deleteParts, const String& fileName,
                    const String& format, ProgressListener* listener,
                    halvorn_system_runtime::WorkerPool* pool = nullptr);

  // Copies `length` bytes of one part file into `out`: straight into the output's own buffer
  // where it has one, else through `copyBuffer`. Raises "Error while reading file '<name>'" when
  // the file holds fewer bytes.
  static void appendPart(FileStorage* storage, const String& partFileName, ALong length,
                         halvorn_system_io::OutStream* out, ABuffer* copyBuffer,
                         ProgressListener* listener, const String& message);

  // The header length of a container of these part names: 16 x (N + 1) + the encoded names.
  static int64_t headerSize(const AList<String>* partNames);

 private:
  // Where everything goes: the header's length, and each part's length and offset (after the
  // header and the parts before, each with its 4-byte tag).
  struct Layout {
    int64_t header = 0;
    std::vector<ALong> lengths;
    std::vector<int64_t> offsets;
    int64_t offsetOf(int part) const { return offsets[static_cast<size_t>(part)]; }
  };

  // Raises for a missing part file and a header the reader could not take whole.
  static Layout layoutOf(FileStorage* storage, const AList<String>* partFileNames,
                         const AList<String>* partNames, const String& fileName);
  static void writeHeader(halvorn_system_io::OutStream* out, const AList<String>* partNames,
                          const Layout& layout, const String& format);
  // The container under tempName through a positional output, the parts' pieces copied on the
  // pool. False, with tempName removed, when the storage has no positional outputs or anything
  // failed.
  static bool copyAtOffsets(FileStorage* storage, const AList<String>* partFileNames,
                            const AList<String>* partNames, const Layout& layout,
                            const String& tempName, const String& format,
                            halvorn_system_runtime::WorkerPool& workers);
  // The parts' bytes copied into the output at their offsets, in pieces, kCopyLanes at once on
  // the pool where the storage allows concurrent reads, else one at a time; false when a copy
  // failed or raised.
  static bool copyPieces(FileStorage* storage, const AList<String>* partFileNames,
                         const Layout& layout, halvorn_system_storage::PositionalOutput* out,
                         halvorn_system_runtime::WorkerPool& workers);
  // After copyAtOffsets, in part order: the log lines and progress the stream gives, and the
  // deletes of the parts. On a storage that may delete alongside other calls the deletes run on
  // the pool, in order, in the returned job.
  static halvorn_system_runtime::WorkerPool::Job tellCopiedParts(
      FileStorage* storage, const AList<String>* partFileNames, const Layout& layout,
      bool deleteParts, ProgressListener* listener, halvorn_system_runtime::WorkerPool& workers);
  // The container under tempName through one buffered stream, one part after the other.
  static void streamParts(FileStorage* storage, const AList<String>* partFileNames,
                          const AList<String>* partNames, const Layout& layout, bool deleteParts,
                          const String& tempName, const String& format, ProgressListener* listener);
};

}  // namespace halvorn_pointcloud_format_tzv
