/*
 * Joins separate part files into one container: a header listing offset, length and name per part,
 * then the parts' bytes, with the four format characters closing the header and following each
 * part. write computes a Layout from the file lengths, and the header, the copying and the
 * progress reports work from it. The bytes reach a temporary file in one of two ways that have to
 * give the same content: copyAtOffsets places pieces at known positions, or, where that gives up,
 * streamParts writes from front to back. The temporary file replaces the target once it is
 * complete.
 */
#include "halvorn_pointcloud_format_tzv/container_file_writer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::ABufferOutStream;
using halvorn_system_io::BufferedOutStream;
using halvorn_system_io::LittleEndian;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;
using halvorn_system_storage::PositionalOutput;

namespace {

constexpr const char16_t* kContainerWriterModule = u"ContainerFileWriter";

// Writes one byte per character, which gives the 4 bytes that headerSize and layoutOf count for a
// tag; write checks the format's length beforehand.
void writeTag(OutStream* out, const String& format) {
  for (char16_t unit : format) LittleEndian::writeUInt8(out, unit);
}

}  // namespace

// The fixed fields take 16 bytes (tag 4, version 1, zeros 3, count 4, closing tag 4), and a part
// adds 8 for its offset, 8 for its length and its name. Two parts whose names take 10 bytes apiece
// give 16 * 3 + 20 = 68. A field added to writeHeader has to be counted here too, or the offsets
// no longer match.
int64_t ContainerFileWriter::headerSize(const AList<String>* partNames) {
  int64_t size = 16 * (static_cast<int64_t>(partNames->size()) + 1);
  for (const String& name : partNames->elements()) size += LittleEndian::stringSize(name);
  return size;
}

// Passes on a part's file name and name but not its offset and size, so a part has to span its
// whole file, as those from addLevelParts do.
void ContainerFileWriter::writeParts(FileStorage* storage, const AList<ContainerFilePart*>* parts,
                                     bool deleteParts, const String& fileName, const String& format,
                                     ProgressListener* listener, WorkerPool* pool) {
  AList<String> fileNames;
  AList<String> names;
  for (const ContainerFilePart* part : parts->elements()) {
    fileNames.add(part->getFileName());
    names.add(part->getName());
  }
  write(storage, &fileNames, &names, deleteParts, fileName, format, listener, pool);
}

// The two lists pair up by index, and the parts keep that order. A null pool means the shared one,
// a null listener no progress reports. The argument checks and layoutOf come before the temporary
// file is created.
void ContainerFileWriter::write(FileStorage* storage, const AList<String>* partFileNames,
                                const AList<String>* partNames, bool deleteParts,
                                const String& fileName, const String& format,
                                ProgressListener* listener, WorkerPool* pool) {
  const int count = partFileNames->size();
  Assert::isFalse(count == 0, u"Cannot write container file '" + fileName + u"' with 0 parts");
  Assert::isFalse(Strings::length(format) != 4,
                  u"The container format '" + format + u"' should have 4 characters");
  if (partNames->size() != count) {
    Assert::fail(u"Cannot write container file '" + fileName + u"' with " +
                 Strings::fromInt(count) + u" part files and " +
                 Strings::fromInt(partNames->size()) + u" part names");
  }
  const Layout layout = layoutOf(storage, partFileNames, partNames, fileName);
  Console::println(kContainerWriterModule, u"Writing container file '" + fileName + u"' (" +
                                               Strings::fromInt(count) + u" parts)");
  const String tempName = fileName + u".temp";
  WorkerPool& workers = pool != nullptr ? *pool : WorkerPool::shared();
  // The parts' deletes, when they run beside the rest; done before this returns or raises.
  WorkerPool::Job deletes;
  // False means that no temporary file could be completed this way, because the storage gave no
  // positional output or a step failed. The parts have not been deleted at that point, so
  // streamParts can start over from them.
  if (copyAtOffsets(storage, partFileNames, partNames, layout, tempName, format, workers)) {
    deletes = tellCopiedParts(storage, partFileNames, layout, deleteParts, listener, workers);
  } else {
    streamParts(storage, partFileNames, partNames, layout, deleteParts, tempName, format, listener);
  }
  Console::println(kContainerWriterModule, u"Appended all " + Strings::fromInt(count) +
                                               u" parts, filesize is " +
                                               storage->getFileLength(tempName).toString());

  if (!storage->replaceFile(tempName, fileName)) {
    // The move happened when the temporary name is gone: then only the folder's sync failed.
    if (!storage->fileExists(tempName) && storage->fileExists(fileName)) {
      Assert::fail(u"The container file '" + fileName +
                   u"' is in place, but its folder could not be synced");
    }
    // The complete container stays under the temporary name.
    Console::println(kContainerWriterModule, u"Failed to rename temp container file");
    Assert::fail(u"Failed to rename temp container file '" + tempName + u"' to '" + fileName +
                 u"'");
  }
  // The part files are to be gone before success is logged, and the job uses the storage pointer,
  // which the caller may free once this returns.
  deletes.wait();
  Console::println(kContainerWriterModule, u"Written container file '" + fileName + u"'");
}

ContainerFileWriter::Layout ContainerFileWriter::layoutOf(FileStorage* storage,
                                                          const AList<String>* partFileNames,
                                                          const AList<String>* partNames,
                                                          const String& fileName) {
  Layout layout;
  for (const String& partFileName : partFileNames->elements()) {
    const ALong length = storage->getFileLength(partFileName);
    if (length.isNegative()) {
      Assert::fail(u"Invalid length " + length.toString() + u" for file '" + partFileName + u"'");
    }
    layout.lengths.push_back(length);
  }
  // The reader takes the header from its first kMaxHeaderSize bytes: a longer one would make a
  // file that cannot be opened.
  layout.header = headerSize(partNames);
  if (layout.header > kMaxHeaderSize) {
    Assert::fail(u"The header of container file '" + fileName + u"' would take " +
                 Strings::fromLong(layout.header) + u" bytes, more than " +
                 Strings::fromInt(kMaxHeaderSize));
  }
  // The 4 added per part leaves room for its tag. With a header of 68 bytes and lengths 10 and 20
  // the parts start at 68 and 68 + 10 + 4 = 82, and the file ends at 82 + 20 + 4 = 106. An empty
  // part still takes its 4 bytes.
  int64_t offset = layout.header;
  for (const ALong& length : layout.lengths) {
    layout.offsets.push_back(offset);
    offset += length.value() + 4;
  }
  return layout;
}

// Has to write exactly layout.header bytes, because the first part is placed at that position.
// Both ways of writing the file share it, so their headers agree.
void ContainerFileWriter::writeHeader(OutStream* out, const AList<String>* partNames,
                                      const Layout& layout, const String& format) {
  writeTag(out, format);
  LittleEndian::writeUInt8(out, kContainerVersion);
  for (int i = 0; i < 3; ++i) LittleEndian::writeUInt8(out, 0);
  LittleEndian::writeInt32(out, partNames->size());
  for (int i = 0; i < partNames->size(); ++i) {
    LittleEndian::writeInt64(out, ALong(layout.offsetOf(i)));
    LittleEndian::writeInt64(out, layout.lengths[static_cast<size_t>(i)]);
    LittleEndian::writeString(out, partNames->get(i));
  }
  writeTag(out, format);
}

// Returns true when the header, the tags, the pieces and the close have all succeeded. Otherwise
// the temporary file is deleted and false sends write on to streamParts.
bool ContainerFileWriter::copyAtOffsets(FileStorage* storage, const AList<String>* partFileNames,
                                        const AList<String>* partNames, const Layout& layout,
                                        const String& tempName, const String& format,
                                        WorkerPool& workers) {
  std::unique_ptr<PositionalOutput> out(storage->createPositionalOutput(tempName));
  if (out == nullptr) return false;
  ABufferOutStream header(static_cast<int>(layout.header));
  writeHeader(&header, partNames, layout, format);
  bool failed = !out->writeAt(ALong(0), header.getBuffer(), header.getSize());
  ABuffer tag(4);
  for (int i = 0; i < 4; ++i) tag.set(i, format[static_cast<size_t>(i)] & 0xFF);
  for (int i = 0; i < partFileNames->size() && !failed; ++i) {
    // The tag goes right behind the part's last byte, and may be written before the part since
    // positions are explicit. A part at 68 with 10 bytes has its tag at 78 to 81, and the next
    // part starts at 82.
    const int64_t end = layout.offsetOf(i) + layout.lengths[static_cast<size_t>(i)].value();
    if (!out->writeAt(ALong(end), &tag, 4)) failed = true;
  }
  // A failure is told by the stream that writes the file again.
  if (!failed) failed = !copyPieces(storage, partFileNames, layout, out.get(), workers);
  if (!out->close()) failed = true;
  // Lets go of the output before the delete below, as some platforms refuse to delete a file that
  // is still open.
  out.reset();
  if (failed) storage->deleteFile(tempName);
  return !failed;
}

// Cuts the parts into pieces of kCopyPieceSize, the last one possibly shorter. If that size were
// 100, a part of 250 bytes would give pieces from 0, 100 and 200 with 100, 100 and 50 bytes. A
// part of length 0 adds no piece. An exception becomes false, so that the caller can fall back to
// the stream.
bool ContainerFileWriter::copyPieces(FileStorage* storage, const AList<String>* partFileNames,
                                     const Layout& layout, PositionalOutput* out,
                                     WorkerPool& workers) {
  struct Piece {
    int part;
    int64_t from, size;
    // What the copy gave: the bytes copied, -1 for a failure.
    int64_t copied = -1;
  };
  // Copies of pieces at once, in part order, where the storage allows reads beside each other
  // (one at a time otherwise); a failed one ends the copying (the pieces no thread has started
  // are skipped).
  halvorn_system_runtime::OrderedPipeline copies(&workers,
                                                 storage->allowsConcurrentReads() ? kCopyLanes : 1);
  bool failed = false;
  try {
    for (int i = 0; i < partFileNames->size() && !failed; ++i) {
      const int64_t length = layout.lengths[static_cast<size_t>(i)].value();
      for (int64_t from = 0; from < length && !failed; from += kCopyPieceSize) {
        const int64_t size = std::min(kCopyPieceSize, length - from);
        auto piece = std::make_shared<Piece>(Piece{i, from, size});
        // Both functions hold the piece through a shared_ptr, so it outlives this turn of the
        // loop. The first one copies and stores the byte count; the second compares it with the
        // wanted size, so a short copy counts as a failure just like the initial -1.
        copies.add(
            [storage, partFileNames, &layout, out, piece] {
              const ALong at(layout.offsetOf(piece->part) + piece->from);
              piece->copied = storage
                                  ->copyFilePart(partFileNames->get(piece->part),
                                                 ALong(piece->from), ALong(piece->size), out, at)
                                  .value();
            },
            [piece, &failed] { failed = failed || piece->copied != piece->size; });
      }
    }
    if (failed) {
      copies.cancel();
    } else {
      // Pieces may still be under way when the loop ends, and their results can yet set failed, so
      // the return value is taken after this.
      copies.drain();
    }
  } catch (...) {
    failed = true;
  }
  return !failed;
}

// Catches up on what streamParts does along the way: log lines, progress tasks and deletes, in
// part order. The bytes are in place by now, so the progress is worked out from the layout. The
// result is the job running the deletes, or an empty one.
WorkerPool::Job ContainerFileWriter::tellCopiedParts(FileStorage* storage,
                                                     const AList<String>* partFileNames,
                                                     const Layout& layout, bool deleteParts,
                                                     ProgressListener* listener,
                                                     WorkerPool& workers) {
  const bool deleteBeside = deleteParts && storage->allowsConcurrentReads();
  std::vector<String> deleted;
  for (int i = 0; i < partFileNames->size(); ++i) {
    const String& partFileName = partFileNames->get(i);
    const ALong length = layout.lengths[static_cast<size_t>(i)];
    const int64_t offset = layout.offsetOf(i);
    if (Console::logging) {
      Console::println(kContainerWriterModule, u"Appending part '" + partFileName + u"' size " +
                                                   length.toString() + u" at " +
                                                   Strings::fromLong(offset));
    }
    if (listener != nullptr) {
      // What the stream reports: the bytes done each time its buffer fills, and at the end.
      const String message = u"Appending part " + Strings::fromInt(i + 1);
      const int task = listener->beginTask(message, 0.0, length.toDouble());
      int64_t done = 0;
      // The first multiple of the buffer size beyond the part's offset, where the stream's buffer
      // would fill. If the buffer held 100 bytes, a part of 180 bytes at offset 250 would start
      // with 300 and report 50, 150 and then 180. A part of length 0 reports no progress, just the
      // begin and end of its task.
      int64_t bufferEnd = (offset / kBufferSize + 1) * kBufferSize;
      while (done < length.value()) {
        done = std::min(length.value(), bufferEnd - offset);
        bufferEnd += kBufferSize;
        listener->setProgress(task, static_cast<double>(done), message);
      }
      listener->endTask(task, Strings::NULL_STRING);
    }
    if (deleteBeside) {
      deleted.push_back(partFileName);
    } else if (deleteParts) {
      storage->deleteFile(partFileName);
    }
  }
  if (deleted.empty()) return WorkerPool::Job();
  // The names move into the job because the local list ends with this method. The storage is a
  // bare pointer and has to outlive the job.
  return workers.start([storage, deleted = std::move(deleted)] {
    for (const String& name : deleted) storage->deleteFile(name);
  });
}

void ContainerFileWriter::streamParts(FileStorage* storage, const AList<String>* partFileNames,
                                      const AList<String>* partNames, const Layout& layout,
                                      bool deleteParts, const String& tempName,
                                      const String& format, ProgressListener* listener) {
  OutStream* target = storage->createOutputStream(tempName, false);
  Assert::isFalse(target == nullptr,
                  u"Error when creating output stream to file '" + tempName + u"'");
  std::unique_ptr<OutStream> out(new BufferedOutStream(target, kBufferSize));
  try {
    writeHeader(out.get(), partNames, layout, format);
    auto copyBuffer = std::make_unique<ABuffer>(kBufferSize);
    for (int i = 0; i < partFileNames->size(); ++i) {
      const String& partFileName = partFileNames->get(i);
      const ALong length = layout.lengths[static_cast<size_t>(i)];
      if (Console::logging) {
        Console::println(kContainerWriterModule, u"Appending part '" + partFileName + u"' size " +
                                                     length.toString() + u" at " +
                                                     Strings::fromLong(layout.offsetOf(i)));
      }
      appendPart(storage, partFileName, length, out.get(), copyBuffer.get(), listener,
                 u"Appending part " + Strings::fromInt(i + 1));
      writeTag(out.get(), format);
      if (deleteParts) storage->deleteFile(partFileName);
    }
    copyBuffer.reset();
    // Stays inside the try, because closing writes out what is still buffered and a failure there
    // has to remove the file as well.
    out->close();
  } catch (...) {
    // Nothing half-written stays behind: close what is open and remove the partial file.
    try {
      out->close();
    } catch (...) {
    }
    out.reset();
    storage->deleteFile(tempName);
    throw;
  }
}

void ContainerFileWriter::appendPart(FileStorage* storage, const String& partFileName, ALong length,
                                     OutStream* out, ABuffer* copyBuffer,
                                     ProgressListener* listener, const String& message) {
  const int task = listener != nullptr ? listener->beginTask(message, 0.0, length.toDouble()) : 0;
  Assert::isFalse(storage->getFileLength(partFileName).isNegative(),
                  u"Cannot read from file '" + partFileName + u"' (negative file length)");
  // The part's bytes go straight into the output's buffer where it has one (else through the
  // copy buffer), in pieces of at most the buffer's size.
  int64_t done = 0;
  const int64_t written =
      out->writeFrom(length.value(), copyBuffer, [&](ABuffer* buffer, int offset, int n) {
        const int got = storage->readFilePartInto(partFileName, ALong(done), n, buffer, offset);
        // done is the position of the next read as well as the progress value, so it advances by
        // the bytes really read, not by the n asked for.
        done += got;
        if (listener != nullptr && got > 0) {
          listener->setProgress(task, static_cast<double>(done), message);
        }
        return got;
      });
  // The header already promises this length and the offsets behind it, so a part that has become
  // shorter since layoutOf must stop the writing.
  Assert::isFalse(written < length.value(), u"Error while reading file '" + partFileName + u"'");
  if (listener != nullptr) listener->endTask(task, Strings::NULL_STRING);
}

}  // namespace halvorn_pointcloud_format_tzv
