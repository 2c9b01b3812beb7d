// Finish and file assembly of the TZV writer: the block files are closed and tested, level 0 and
// the coarser levels are written as part files, then the part "file"; the parts, smallest first,
// are assembled into the output file, which is read back for its statistics.
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include "halvorn_pointcloud_format_tzv/container_file_writer.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

// Points the pool keeps for reuse.
constexpr int kPointPoolSize = 100000;

String seconds(double value) { return Strings::fromDouble(value); }

}  // namespace

// What finish makes for its duration, released however it ends.
struct TZVWriter::FinishWork {
  // Owns the list and its parts: the level and attribute writers only append to it, and the
  // destructor deletes the elements before the list itself.
  AList<ContainerFilePart*>* parts = new AList<ContainerFilePart*>();
  // One entry per level, with the index as the level number: writeLevels adds level 0 first and
  // writeCoarserLevels appends the rest.
  AList<MDouble*>* timings = new AList<MDouble*>();
  // Null except while writeLevels runs. The destructor frees it only when an error leaves
  // writeLevels early.
  CloudPointRecycler* pool = nullptr;

  FinishWork() = default;
  // A copy would hold the same raw pointers, and both destructors would delete them.
  FinishWork(const FinishWork&) = delete;
  FinishWork& operator=(const FinishWork&) = delete;
  ~FinishWork() {
    for (ContainerFilePart* part : parts->elements()) delete part;
    delete parts;
    for (MDouble* timing : timings->elements()) delete timing;
    delete timings;
    delete pool;
  }
};

// Returns the null string on success and "cancelled" when the listener stopped the run; other
// failures are raised. The writer must have been begun, and a successful finish ends by releasing
// its points, so it can't be repeated.
String TZVWriter::finish(ProgressListener* listener) {
  if (!isBegun()) {
    Assert::fail(u"Cannot finish pointcloud file '" + outputPath_ +
                 u"': the writer was not begun (or is finished already)");
  }
  endIntake();
  writer_log::log(u"Processed " + points_->pointCount.toString() + u" points (in " +
                  writer_log::text(points_->blocks->size()) + u" blocks)");
  writer_log::log(u"Point bounds are " + points_->bounds->toString());
  points_->ensureGrids();
  // Without a listener the run can't be cancelled, and the flag stays false to the end.
  bool cancelled = listener != nullptr && listener->isCancelled(taskId_);

  if (!closeBlockFiles(cancelled)) return u"cancelled";
  const double readTime = Timer::getSeconds() - startTime_;

  FinishWork work;
  // Levels come before the file part because FileRecord stores their count, which is known only
  // once the coarser levels are done.
  const int levelCount = writeLevels(&work, listener, &cancelled);
  files_.writeRecord(
      kFilePart,
      [&](OutStream* out) {
        FileRecord(kFileRecordVersion, setup_.crs, levelCount, attributes_->size(),
                   tilesPerBlockSide_, setup_.metricCellSize, ALong(0))
            .write(out);
      },
      work.parts);
  // Puts the shared list into the order in which writeParts below receives it.
  sortParts(work.parts);

  // A cancel seen during the levels is acted on only here, when the list names the parts of the
  // levels, the attributes and the file record, so one loop deletes them and no output file is
  // assembled.
  if (cancelled) {
    writer_log::log(u"Cancelled writing pointcloud file '" + outputPath_ + u"'");
    for (const ContainerFilePart* part : work.parts->elements()) {
      storage_->deleteFile(part->getFileName());
    }
    return u"cancelled";
  }

  const double start = Timer::getSeconds();
  ContainerFileWriter::writeParts(storage_, work.parts, true, outputPath_, kContainerFormat,
                                  listener, &workers());
  const double assembleTime = Timer::getSeconds() - start;
  // Needs the assembled file on storage and points_ still alive, so it stands between writeParts
  // and releaseFinished. It also sets pointsAdded, which the last log line prints.
  readBackStatistics();

  statistics_.assemblySeconds = assembleTime;
  statistics_.level0Seconds = work.timings->get(0)->get();
  statistics_.coarserLevelsSeconds = 0.0;
  // Starts at 1 because entry 0 is level 0: timings of 4, 2 and 1 seconds give level0Seconds 4 and
  // coarserLevelsSeconds 3.
  for (int i = 1; i < work.timings->size(); ++i) {
    statistics_.coarserLevelsSeconds += work.timings->get(i)->get();
  }
  writer_log::log(u"Read original in " + seconds(readTime) + u" seconds");
  for (int i = 0; i < work.timings->size(); ++i) {
    writer_log::log(u"Created level " + writer_log::text(i) + u" in " +
                    seconds(work.timings->get(i)->get()) + u" seconds");
  }
  writer_log::log(u"Assembled file in " + seconds(assembleTime) + u" seconds");
  writer_log::log(u"Processed " + statistics_.pointsAdded.toString() + u" source points in " +
                  seconds(Timer::getSeconds() - startTime_) + u" seconds");

  releaseFinished();
  return Strings::NULL_STRING;
}

// Writes all levels and the attribute parts into work->parts and returns the number of levels. A
// cancel doesn't return early: it sets *cancelled, and the caller cleans up.
int TZVWriter::writeLevels(FinishWork* work, ProgressListener* listener, bool* cancelled) {
  const int recordBytes = tzv_layout::recordLength(attributes_);
  // A record is its coordinates followed by the attribute values, so taking off the coordinate
  // bytes leaves what the attributes use.
  writer_log::log(u"The attributes need " +
                  writer_log::text(recordBytes - tzv_layout::kRecordCoordinateBytes) + u" bytes");
  writer_log::log(u"The raw imported points need " + writer_log::text(recordBytes) + u" bytes");

  work->pool = new CloudPointRecycler(kPointPoolSize);
  work->pool->setAttributes(attributes_);
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) writer->init();

  const double start = Timer::getSeconds();
  writeLevel0(attributes_, attributeWriters_, work->parts, work->pool, listener);
  work->timings->add(new MDouble(Timer::getSeconds() - start));
  writer_log::log(u"Level0 metric cell size is " + Strings::fromDouble(setup_.metricCellSize));
  // The old value is or-ed in, so a cancel noticed earlier is never cleared by a later answer of
  // false.
  if (listener != nullptr) *cancelled = listener->isCancelled(taskId_) || *cancelled;
  // Level 0 was the last reader of the blocks, so their memory goes before the coarser levels are
  // built. points_ itself stays, as its pointCount is still needed for the statistics.
  points_->releaseBlocks();

  const int lastLevel = writeCoarserLevels(setup_.crs, 0, attributes_, attributeWriters_,
                                           work->parts, work->timings, work->pool, listener);
  if (listener != nullptr) *cancelled = listener->isCancelled(taskId_) || *cancelled;
  // Two passes: every attribute writer has ended its levels before the first one adds its parts.
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) writer->endLevels();
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) {
    writer->addFileParts(work->parts);
  }
  writer_log::log(u"Recycled " + writer_log::text(work->pool->getRecycledCount()) + u" points, " +
                  writer_log::text(work->pool->getPoolSize()) + u" active");
  // Freed here and not with FinishWork, so the pooled points don't take up memory during assembly.
  // The null keeps the destructor from deleting the pool twice.
  delete work->pool;
  work->pool = nullptr;
  // Levels count from 0, so a last level of 3 means 4 levels.
  return lastLevel + 1;
}

void TZVWriter::readBackStatistics() {
  std::unique_ptr<TZVReader> reader(TZVReader::open(storage_, outputPath_, true));
  if (reader == nullptr) {
    Assert::fail(u"Cannot read back the written pointcloud file '" + outputPath_ + u"'");
  }
  {
    // The caller owns this list; the inner scope frees it before the reader is closed.
    std::unique_ptr<AList<PointAttribute*>> written(reader->getAttributes());
    for (const PointAttribute* attribute : written->elements()) {
      // The attribute ranges are fetched for the log alone, so with logging off the loop ends at
      // once.
      if (!Console::logging) break;
      writer_log::log(u"Written attribute " + attribute->toString());
      writer_log::log(u"Min value " + reader->getMinValue(attribute)->toString());
      writer_log::log(u"Max value " + reader->getMaxValue(attribute)->toString());
    }
  }
  // Taken from the intake and not from the file: level 0 may have dropped points through the
  // density filter, so level0Points can be smaller.
  statistics_.pointsAdded = points_->pointCount;
  statistics_.level0Points = reader->getPointCount(0);
  statistics_.level1Points = reader->getPointCount(1);
  reader->close();
}

// Makes each block's records final, in memory or in its file, and checks them against the intake's
// count. Returns false only on a cancel; a bad length or count is raised.
bool TZVWriter::closeBlockFiles(bool cancelled) {
  const int blockCount = points_->blocks->size();
  writer_log::log(u"Closing " + writer_log::text(blockCount) + u" block file buffers");
  int64_t totalBytes = 0;
  int64_t totalPoints = 0;
  // Blocks of a few records stay in memory under one budget: a cloud of many sparse blocks then
  // makes no file for each.
  int64_t heldBytes = 0;
  for (OutputStreamBlock* block : points_->blocks->values()) {
    // Read before holdRecords or flush, because it serves below as the length of a held block.
    const int64_t buffered = block->bufferedBytes();
    // A block is held only if nothing of it is on file yet and it fits both limits. Were these
    // 1000 bytes a block and 2500 in total, blocks of 900, 900, 900 and 600 would be held, held,
    // flushed (2700 is too much) and held (2400).
    if (!block->isFlushed() && buffered > 0 && buffered <= kHeldBlockBytes &&
        heldBytes + buffered <= kHeldBlocksBytes) {
      heldBytes += buffered;
      block->holdRecords();
    } else {
      block->flush();
    }
    const ALong count = block->getPointCount();
    totalPoints += count.value();
    // A held block has no file to measure, so its buffered bytes stand in. Level 0 makes the same
    // distinction and deletes a block's file only when heldRecords is null.
    const ALong length = block->heldRecords() != nullptr ? ALong(buffered) : block->getFileLength();
    // A block without any bytes is an error too, not just a failed file.
    if (!length.isPositive()) {
      Assert::fail(u"Invalid length (" + length.toString() + u") of block file '" +
                   block->getFileName() + u"', pointcount " + count.toString());
    }
    totalBytes += length.value();
    if (cancelled) {
      storage_->deleteFile(block->getFileName());
      return false;
    }
  }
  writer_log::log(u"Written " + writer_log::text(totalBytes) + u" total bytes of block data in " +
                  writer_log::text(blockCount) + u" blocks");
  // Catches records lost or doubled between intake and blocks before any level is built; level 0
  // then repeats the check for each block against its tiles.
  if (totalPoints != points_->pointCount.value()) {
    Assert::fail(u"Read " + points_->pointCount.toString() + u" points, but found " +
                 writer_log::text(totalPoints) + u" points in the block files");
  }
  return true;
}

// Sorts the caller's list in place; ownership of the parts doesn't change.
void TZVWriter::sortParts(AList<ContainerFilePart*>* parts) {
  ContainerFilePartSizeSorter sorter;
  parts->sort(&sorter);
  int64_t totalSize = 0;
  for (const ContainerFilePart* part : parts->elements()) {
    if (Console::logging)
      writer_log::log(u"Part '" + part->getName() + u"' size " + part->getSizeText());
    totalSize += part->getSize().value();
  }
  writer_log::log(u"Total part size " + writer_log::text(totalSize));
}

// Called last in a successful finish: points_ is null afterwards, so whatever reads its counts or
// bounds has to run earlier.
void TZVWriter::releaseFinished() {
  releaseAttributeWriters();
  points_.reset();
}

}  // namespace halvorn_pointcloud_format_tzv
