/*
 * Takes the points of a cloud that is to be written and keeps the state of that writing. begin()
 * logs the set-up, makes one writer per attribute and opens a TZVIntake; addPoint() passes points
 * to it, and endIntake() moves what it gathered into points_. The getters go through taken(),
 * which looks in the intake while there is one and in points_ afterwards. Attributes, options and
 * intervals must be set before begin(), which hands them on.
 */
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

#include <cmath>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

// The storage, once the set-up is one a writer can work with; checked before anything is made.
FileStorage* checkedSetUp(FileStorage* storage, const String& outputPath, double metricCellSize) {
  // isfinite() also turns away NaN, so NaN, infinity, 0 and -1 all fail, while 0.01 passes.
  if (!(std::isfinite(metricCellSize) && metricCellSize > 0.0)) {
    Assert::fail(u"Cannot write pointcloud file '" + outputPath + u"' with the metric cell size " +
                 Strings::fromDouble(metricCellSize) + u", which is not a positive finite number");
  }
  return storage;
}

}  // namespace

TZVWriter::TZVWriter(FileStorage* storage, const String& outputPath, const String& temporaryFolder,
                     const String& crs, bool geographic, double metricCellSize)
    : storage_(checkedSetUp(storage, outputPath, metricCellSize)),
      outputPath_(outputPath),
      setup_{crs, geographic, metricCellSize, true, temporaryFolder, {}, nullptr},
      attributes_(new AList<PointAttribute*>()),
      temporaryPrefix_(Strings::NULL_STRING),
      files_(storage, outputPath) {
  ClassRegistry::created(u"TZVWriter");
}

TZVWriter::~TZVWriter() {
  // The batches in the workers still use the blocks; what is staged is dropped.
  if (intake_ != nullptr) intake_->drop();
  // The intake and the attribute writers were given the attribute list or its elements, so they
  // are destroyed before the list.
  intake_.reset();
  points_.reset();
  releaseAttributeWriters();
  delete attributes_;
  ClassRegistry::deleted(u"TZVWriter");
}

void TZVWriter::settleIntake() const {
  if (intake_ != nullptr) intake_->settle();
}

// Ownership of the points moves to points_ before the intake is destroyed, so the getters keep
// working. A second call finds no intake and changes nothing.
void TZVWriter::endIntake() {
  if (intake_ == nullptr) return;
  points_ = intake_->end();
  intake_.reset();
}

// begin() clears points_ before it opens an intake and endIntake() does the reverse, so one source
// applies at a time. Null before the first begin().
const TakenPoints* TZVWriter::taken() const {
  return intake_ != nullptr ? &intake_->points() : points_.get();
}

// The block map is the mark of a begun writer. Points without one count as not begun, and begin()
// may then run again.
bool TZVWriter::isBegun() const {
  const TakenPoints* points = taken();
  return points != nullptr && points->blocks != nullptr;
}

void TZVWriter::releaseAttributeWriters() {
  if (attributeWriters_ == nullptr) return;
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) delete writer;
  delete attributeWriters_;
  // Clearing the pointer makes repeated calls harmless; both begin() and the destructor call this.
  attributeWriters_ = nullptr;
}

void TZVWriter::addAttribute(PointAttribute* attribute) { attributes_->add(attribute); }

void TZVWriter::setDensityFilterLevel0(bool on) { setup_.densityFilter = on; }

void TZVWriter::setContext(TileContext* context) { setup_.context = context; }

void TZVWriter::setWriteOption(const String& name, const String& value) {
  setup_.writeOptions[name] = value;
}

void TZVWriter::begin(ProgressListener* listener) {
  Assert::isFalse(isBegun(), u"The writer of '" + outputPath_ + u"' is already begun");
  writer_log::log(u"Writing pointcloud file '" + outputPath_ + u"' (version 3)");
  for (const auto& option : setup_.writeOptions) {
    writer_log::log(u"Write option '" + option.first + u"' = '" + option.second + u"'");
  }
  writer_log::log(u"The pointcloud CRS is " + setup_.crs + u" (geographic? " +
                  Strings::fromBoolean(setup_.geographic) + u")");
  writer_log::log(u"Density filter for level 0? " + Strings::fromBoolean(setup_.densityFilter));
  writer_log::log(u"The metric cell size is " + Strings::fromDouble(setup_.metricCellSize));
  colorAttributeIndex_ = PointAttribute::indexOf(attributes_, u"Color");
  intensityAttributeIndex_ = PointAttribute::indexOf(attributes_, u"Intensity");
  writer_log::log(u"The target point cloud has " + writer_log::text(attributes_->size()) +
                  u" attributes:");
  for (int i = 0; i < attributes_->size(); ++i) {
    writer_log::log(u"Attribute " + writer_log::text(i) + u" is " +
                    attributes_->get(i)->toString());
  }
  releaseAttributeWriters();
  attributeWriters_ = new AList<EmbeddedAttributeWriter*>();
  for (int i = 0; i < attributes_->size(); ++i) {
    // The position in the list becomes the attribute's index in the file writer. An attribute
    // added after this loop would have no writer.
    attributeWriters_->add(new EmbeddedAttributeWriter(outputPath_, attributes_->get(i), i));
  }
  taskId_ = listener != nullptr ? listener->startTask(u"Reading source file") : 0;
  tilesPerBlockSide_ = tzv_layout::kTilesPerBlockSide;
  writer_log::log(u"The block size is " + writer_log::text(tzv_layout::kTilesPerBlockSide) + u"x" +
                  writer_log::text(tzv_layout::kTilesPerBlockSide) + u"x" +
                  writer_log::text(tzv_layout::kTilesPerBlockSide) + u" tiles");
  // Without a temporary folder the temporary names start with the output path itself; with the
  // folder "work" they start with "work/tzv_block".
  temporaryPrefix_ = Strings::isNull(setup_.temporaryFolder)
                         ? outputPath_
                         : setup_.temporaryFolder + u"/tzv_block";
  startTime_ = Timer::getSeconds();
  points_.reset();
  intake_ = std::make_unique<TZVIntake>(
      IntakeSetup{storage_, outputPath_, temporaryPrefix_, attributes_, colorAttributeIndex_,
                  intensityAttributeIndex_, setup_.geographic, setup_.metricCellSize, &workers(),
                  work_.logInterval, work_.flushInterval},
      std::move(work_.buffers));
  writer_log::log(u"Reading all source points");
}

void TZVWriter::addPoint(const CloudPoint* point) {
  if (!isBegun()) Assert::fail(u"Cannot add a point before the writer is begun");
  intake_->add(point);
}

void TZVWriter::addPoint(const double xyz[3], const uint8_t* values) {
  if (!isBegun()) Assert::fail(u"Cannot add a point before the writer is begun");
  intake_->add(xyz, values);
}

// Takes effect at the next begin(), which passes both values to the new intake.
void TZVWriter::setIntakeIntervals(int logInterval, int flushInterval) {
  work_.logInterval = logInterval;
  work_.flushInterval = flushInterval;
}

// A pool set in work_ takes precedence; otherwise the shared pool of the process is used.
halvorn_system_runtime::WorkerPool& TZVWriter::workers() const {
  return work_.pool != nullptr ? *work_.pool : halvorn_system_runtime::WorkerPool::shared();
}

const Grid* TZVWriter::getTileGrid() const {
  return taken() == nullptr ? nullptr : taken()->tileGrid.get();
}

const Grid* TZVWriter::getBlockGrid() const {
  return taken() == nullptr ? nullptr : taken()->blockGrid.get();
}

// Batches may still be with the workers, so the intake is settled before the bounds are handed
// out. getBlockMap() does the same, while the grid getters do not wait.
const Bounds* TZVWriter::getBounds() const {
  settleIntake();
  return taken() == nullptr ? nullptr : taken()->bounds.get();
}

StringMap<OutputStreamBlock>* TZVWriter::getBlockMap() const {
  settleIntake();
  return taken() == nullptr ? nullptr : taken()->blocks.get();
}

ALong TZVWriter::getPointCount() const {
  // When neither an intake nor gathered points exist, the count comes from the statistics.
  return taken() == nullptr ? statistics_.pointsAdded : taken()->pointCount;
}

// Makes the same choice as taken(), but on the modifiable points, since taken() only gives const
// access. Does nothing before begin().
void TZVWriter::ensureGrids() {
  if (intake_ != nullptr) {
    intake_->points().ensureGrids();
  } else if (points_ != nullptr) {
    points_->ensureGrids();
  }
}

// Runs the whole sequence of begin(), addPoint() and finish() for one source. A source without an
// attribute list is treated as having no attributes.
String TZVWriter::writeFromSource(PointSource* source, ProgressListener* listener) {
  AttributeList* sourceAttributes = source->getAttributes();
  const int n = sourceAttributes == nullptr ? 0 : sourceAttributes->size();
  writer_log::log(u"The source point cloud has " + writer_log::text(n) + u" attributes:");
  for (int i = 0; i < n; ++i) {
    writer_log::log(u"Attribute " + writer_log::text(i) + u" is " +
                    sourceAttributes->get(i)->toString());
  }
  // Each source attribute is numbered by its place in the list before any point is read.
  for (int i = 0; i < n; ++i) sourceAttributes->get(i)->setIndex(i);
  begin(listener);
  for (CloudPoint* point = source->nextPoint(); point != nullptr; point = source->nextPoint()) {
    addPoint(point);
    // Cancelling is checked after the point has been added, so that point is kept, and finish()
    // still runs on what was read so far.
    if (listener != nullptr && listener->isCancelled(taskId_)) break;
  }
  return finish(listener);
}

}  // namespace halvorn_pointcloud_format_tzv
