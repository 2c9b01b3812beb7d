#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/class_registry.h"
#include "halvorn_system_runtime/console.h"
#include "halvorn_system_runtime/ordered_pipeline.h"
#include "value_encoding.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_io::BufferedOutStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;
using halvorn_system_runtime::WorkerPool;

namespace {

const String kModule = u"TZVWriter";

void log(const String& message) {
  if (Console::logging) Console::println(kModule, message);
}

String fromInt(int value) { return Strings::fromInt(value); }

// floor((v - p0) / c) when it is a signed 32-bit number.
bool cellOf(double v, double p0, double c, int* out) {
  const double q = (v - p0) / c;
  // floor(q) lies in the range exactly when q does (a NaN fails too).
  if (!(q >= -2147483648.0 && q < 2147483648.0)) return false;
  int t = static_cast<int>(q);
  if (static_cast<double>(t) > q) --t;
  *out = t;
  return true;
}

// The storage, once the set-up is one a writer can work with; checked before anything is made.
FileStorage* checkedSetUp(FileStorage* storage, const String& outputPath, double metricCellSize) {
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
      crs_(crs),
      geographic_(geographic),
      attributes_(new AList<PointAttribute*>()),
      metricCellSize_(metricCellSize),
      temporaryFolder_(temporaryFolder),
      writeOptions_(new std::map<String, String>()),
      temporaryPrefix_(Strings::NULL_STRING) {
  ClassRegistry::created(u"TZVWriter");
}

TZVWriter::~TZVWriter() {
  // The batch in the worker still uses the blocks; what is staged is dropped.
  try {
    collectIntakeJob();
  } catch (...) {
  }
  stagedCount_ = 0;
  releaseIntake();
  releaseBlocks();
  releaseAttributeWriters();
  delete cellMaker_;
  delete tileGrid_;
  delete blockGrid_;
  delete bounds_;
  delete blockBufferPool_;
  delete recordBuffer_;
  delete attributes_;
  delete writeOptions_;
  ClassRegistry::deleted(u"TZVWriter");
}

void TZVWriter::releaseIntake() {
  settleIntake();
  delete tileIndex_;
  tileIndex_ = nullptr;
  delete blockIndex_;
  blockIndex_ = nullptr;
  delete scratchCoordinate_;
  scratchCoordinate_ = nullptr;
  delete scratchValue_;
  scratchValue_ = nullptr;
  delete lastBlockIndex_;
  lastBlockIndex_ = nullptr;
  lastBlock_ = nullptr;
}

void TZVWriter::releaseBlocks() {
  if (blockMap_ == nullptr) return;
  for (OutputStreamBlock* block : blockMap_->values()) delete block;
  delete blockMap_;
  blockMap_ = nullptr;
  blocksByIndex_.clear();
  for (RecentBlock& recent : recentBlocks_) recent.block = nullptr;
  lastBlock_ = nullptr;
}

void TZVWriter::releaseAttributeWriters() {
  if (attributeWriters_ == nullptr) return;
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) delete writer;
  delete attributeWriters_;
  attributeWriters_ = nullptr;
}

void TZVWriter::addAttribute(PointAttribute* attribute) { attributes_->add(attribute); }

void TZVWriter::setDensityFilterLevel0(bool on) { densityFilterLevel0_ = on; }

void TZVWriter::setContext(TileContext* context) { context_ = context; }

void TZVWriter::setWriteOption(const String& name, const String& value) {
  (*writeOptions_)[name] = value;
}

int TZVWriter::getRecordLength() const {
  int length = kRecordCoordinateBytes;
  for (PointAttribute* attribute : attributes_->elements()) length += attribute->getTypeByteSize();
  return length;
}

void TZVWriter::begin(ProgressListener* listener) {
  Assert::isFalse(isBegun(), u"The writer of '" + outputPath_ + u"' is already begun");
  log(u"Writing pointcloud file '" + outputPath_ + u"' (version 3)");
  for (const auto& option : *writeOptions_) {
    log(u"Write option '" + option.first + u"' = '" + option.second + u"'");
  }
  log(u"The pointcloud CRS is " + crs_ + u" (geographic? " + Strings::fromBoolean(geographic_) +
      u")");
  log(u"Density filter for level 0? " + Strings::fromBoolean(densityFilterLevel0_));
  log(u"The metric cell size is " + Strings::fromDouble(metricCellSize_));
  colorAttributeIndex_ = PointAttribute::indexOf(attributes_, u"Color");
  intensityAttributeIndex_ = PointAttribute::indexOf(attributes_, u"Intensity");
  log(u"The target point cloud has " + fromInt(attributes_->size()) + u" attributes:");
  for (int i = 0; i < attributes_->size(); ++i) {
    log(u"Attribute " + fromInt(i) + u" is " + attributes_->get(i)->toString());
  }
  releaseAttributeWriters();
  attributeWriters_ = new AList<EmbeddedAttributeWriter*>();
  for (int i = 0; i < attributes_->size(); ++i) {
    attributeWriters_->add(new EmbeddedAttributeWriter(outputPath_, attributes_->get(i), i));
  }
  taskId_ = listener != nullptr ? listener->startTask(u"Reading source file") : 0;
  delete bounds_;
  bounds_ = new Bounds();
  tilesPerBlockSide_ = kTilesPerBlockSide;
  log(u"The block size is " + fromInt(kTilesPerBlockSide) + u"x" + fromInt(kTilesPerBlockSide) +
      u"x" + fromInt(kTilesPerBlockSide) + u" tiles");
  blockMap_ = new StringMap<OutputStreamBlock>();
  blocksByIndex_.clear();
  for (RecentBlock& recent : recentBlocks_) recent.block = nullptr;
  if (blockBufferPool_ == nullptr) blockBufferPool_ = new BlockBufferPool();
  temporaryPrefix_ =
      Strings::isNull(temporaryFolder_) ? outputPath_ : temporaryFolder_ + u"/tzv_block";
  startTime_ = Timer::getSeconds();
  delete tileGrid_;
  tileGrid_ = nullptr;
  delete blockGrid_;
  blockGrid_ = nullptr;
  releaseIntake();
  tileIndex_ = new GridIndex(0, 0, 0);
  blockIndex_ = new GridIndex(0, 0, 0);
  scratchCoordinate_ = new Coordinate(0.0, 0.0, 0.0);
  scratchValue_ = new AttributeValue();
  delete cellMaker_;
  cellMaker_ = new CellMaker(kCellsPerTileSide);
  pointsAdded_ = ALong(0);
  pointsTaken_ = 0;
  logCounter_ = 0;
  flushCounter_ = 0;
  makeRecordPlan();
  log(u"Reading all source points");
}

String TZVWriter::refusedPointText(const String& number, const CloudPoint* point,
                                   const String& outputPath, const String& reason) {
  return u"Cannot add point " + number + u" (" + Strings::fromDouble(point->getX()) + u"," +
         Strings::fromDouble(point->getY()) + u"," + Strings::fromDouble(point->getZ()) +
         u") to '" + outputPath + u"': " + reason;
}

void TZVWriter::failPoint(const CloudPoint* point, const String& reason) const {
  Assert::fail(refusedPointText(pointsAdded_.addInt(1).toString(), point, outputPath_, reason));
}

void TZVWriter::makeGrids(const CloudPoint* point) {
  const double x = point->getX(), y = point->getY();
  double cx = metricCellSize_, cy = metricCellSize_;
  const double cz = metricCellSize_;
  if (geographic_) {
    cx = metricCellSize_ / ((Numbers::cos((y / 180.0) * 3.141592653589793) * 40000000.0) / 360.0);
    cy = metricCellSize_ / 111111.11111111111;
  }
  for (double c : {cx, cy, cz}) {
    if (!(std::isfinite(c) && c > 0.0)) {
      failPoint(point, u"the first point gives the tile size " + Strings::fromDouble(c) +
                           u", which is not a positive finite number");
    }
  }
  if (geographic_) {
    log(u"Local geographic lon " + Strings::fromDouble(x));
    log(u"Local geographic lat " + Strings::fromDouble(y));
    log(u"Local meters/deg lon " + Strings::fromDouble(1.0 / cx));
    log(u"Local meters/deg lat " + Strings::fromDouble(1.0 / cy));
  }
  tileGrid_ = new Grid(new Coordinate(x, y, point->getZ()), new Coordinate(cx, cy, cz));
  const Coordinate* p0 = tileGrid_->getOrigin();
  log(u"Grid origin x is " + Strings::fromDouble(p0->getX()));
  log(u"Grid origin y is " + Strings::fromDouble(p0->getY()));
  log(u"Grid origin z is " + Strings::fromDouble(p0->getZ()));
  log(u"Grid size x is " + Strings::fromDouble(cx));
  log(u"Grid size y is " + Strings::fromDouble(cy));
  log(u"Grid size z is " + Strings::fromDouble(cz));
  blockGrid_ = tileGrid_->scaled(static_cast<double>(kTilesPerBlockSide));
  log(u"Tile grid is " + tileGrid_->toString());
  log(u"Block grid is " + blockGrid_->toString());
}

void TZVWriter::addPoint(const CloudPoint* point) {
  if (!isBegun()) Assert::fail(u"Cannot add a point before the writer is begun");
  const double x = point->getX(), y = point->getY(), z = point->getZ();
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) {
    settleIntake();
    failPoint(point, kNotFiniteReason);
  }
  if (tileGrid_ == nullptr) makeGrids(point);
  // The tile index is checked before anything of the point is taken.
  const Coordinate* p0 = tileGrid_->getOrigin();
  const Coordinate* c = tileGrid_->getCellSize();
  int t[3];
  if (!cellOf(x, p0->getX(), c->getX(), &t[0]) || !cellOf(y, p0->getY(), c->getY(), &t[1]) ||
      !cellOf(z, p0->getZ(), c->getZ(), &t[2])) {
    settleIntake();
    failPoint(point, u"its tile index leaves the signed 32-bit range");
  }
  // Attributes added after begin still go into the records.
  if (recordPlan_.size() != attributes_->elements().size()) {
    settleIntake();
    makeRecordPlan();
  }
  if (stagedCount_ == 0) {
    // A batch ends where a progress line or a flush is due, the last few points on their own.
    const int64_t every = Console::logging ? kLogInterval : kFlushInterval;
    const int64_t due = every - pointsAdded_.value() % every;
    stagedLimit_ = due > kIntakeBatch + kIntakeTail ? kIntakeBatch
                   : due > kIntakeTail              ? static_cast<int>(due) - kIntakeTail
                                                    : static_cast<int>(due);
    stagedStride_ = 24 + recordLength_ - kRecordCoordinateBytes;
    std::vector<uint8_t>& buffer = staged_[stagedBuffer_];
    // Room for the encoder's four bytes past a value and for reading the values as two words.
    const size_t bytes = static_cast<size_t>(stagedLimit_) * stagedStride_ + 16;
    if (buffer.size() < bytes) buffer.resize(bytes);
  }
  pointsAdded_ = pointsAdded_.addInt(1);
  uint8_t* at = staged_[stagedBuffer_].data() + static_cast<size_t>(stagedCount_) * stagedStride_;
  const double xyz[3] = {x, y, z};
  std::memcpy(at, xyz, sizeof xyz);
  encodeValues(point, at + 24);
  if (++stagedCount_ == stagedLimit_) passStaged();
}

void TZVWriter::passStaged() {
  const int count = stagedCount_;
  const int buffer = stagedBuffer_;
  const int64_t every = Console::logging ? kLogInterval : kFlushInterval;
  const bool due = pointsAdded_.value() % every == 0 || pointsAdded_.value() % kFlushInterval == 0;
  collectIntakeJob();
  stagedCount_ = 0;
  WorkerPool& workers = workerPool_ != nullptr ? *workerPool_ : WorkerPool::shared();
  if (due || workers.threads() == 1) {
    takeStagedHere(buffer, count);
    return;
  }
  stagedLines_[buffer].clear();
  jobBuffer_ = buffer;
  stagedBuffer_ = (buffer + 1) % kStagedBuffers;
  // One batch at a time: each goes into the blocks after the one before it.
  if (intake_ == nullptr || intakePool_ != &workers) {
    intake_ = std::make_unique<halvorn_system_runtime::OrderedPipeline>(&workers, 1);
    intakePool_ = &workers;
  }
  intake_->add([this, buffer, count] {
        takeStaged(staged_[buffer].data(), count, &stagedLines_[buffer]);
      },
      [this, buffer] {
        for (const String& line : stagedLines_[buffer]) log(line);
      });
}

void TZVWriter::collectIntakeJob() {
  if (jobBuffer_ < 0) return;
  const int buffer = jobBuffer_;
  jobBuffer_ = -1;
  try {
    intake_->drain();
  } catch (...) {
    for (const String& line : stagedLines_[buffer]) log(line);
    // The staged points after the one that failed are dropped.
    stagedCount_ = 0;
    pointsAdded_ = ALong(pointsTaken_);
    throw;
  }
}

void TZVWriter::settleIntake() {
  const int count = stagedCount_;
  const int buffer = stagedBuffer_;
  collectIntakeJob();
  stagedCount_ = 0;
  if (count > 0) takeStagedHere(buffer, count);
}

void TZVWriter::takeStagedHere(int buffer, int count) {
  stagedLines_[buffer].clear();
  try {
    takeStaged(staged_[buffer].data(), count, &stagedLines_[buffer]);
  } catch (...) {
    for (const String& line : stagedLines_[buffer]) log(line);
    pointsAdded_ = ALong(pointsTaken_);
    throw;
  }
  for (const String& line : stagedLines_[buffer]) log(line);
}

const Bounds* TZVWriter::getBounds() const {
  const_cast<TZVWriter*>(this)->settleIntake();
  return bounds_;
}

StringMap<OutputStreamBlock>* TZVWriter::getBlockMap() const {
  const_cast<TZVWriter*>(this)->settleIntake();
  return blockMap_;
}

// The intake's running state, held in locals while a batch is taken in (the caller stages the
// next points beside the fields) and stored back however the batch ends.
struct TZVWriter::IntakeCursor {
  explicit IntakeCursor(TZVWriter* writer)
      : w(writer),
        taken(writer->pointsTaken_),
        logCounter(writer->logCounter_),
        flushCounter(writer->flushCounter_),
        block(writer->lastBlock_),
        x(writer->lastBlockX_),
        y(writer->lastBlockY_),
        z(writer->lastBlockZ_),
        ox(writer->lastOriginX_),
        oy(writer->lastOriginY_),
        oz(writer->lastOriginZ_) {}
  IntakeCursor(const IntakeCursor&) = delete;
  IntakeCursor& operator=(const IntakeCursor&) = delete;
  ~IntakeCursor() {
    w->pointsTaken_ = taken;
    w->logCounter_ = logCounter;
    w->flushCounter_ = flushCounter;
    w->lastBlock_ = block;
    w->lastBlockX_ = x;
    w->lastBlockY_ = y;
    w->lastBlockZ_ = z;
    w->lastOriginX_ = ox;
    w->lastOriginY_ = oy;
    w->lastOriginZ_ = oz;
  }
  TZVWriter* w;
  int64_t taken;
  int logCounter, flushCounter;
  OutputStreamBlock* block;
  int x, y, z;
  double ox, oy, oz;
};

void TZVWriter::takeStaged(const uint8_t* staged, int count, std::vector<String>* lines) {
  const size_t valueBytes = static_cast<size_t>(recordLength_ - kRecordCoordinateBytes);
  const size_t stride = 24 + valueBytes;
  IntakeCursor h(this);
  // The tile index again, as the caller found it when it checked the point.
  const Coordinate* origin = tileGrid_->getOrigin();
  const Coordinate* size = tileGrid_->getCellSize();
  const double p0[3] = {origin->getX(), origin->getY(), origin->getZ()};
  const double c[3] = {size->getX(), size->getY(), size->getZ()};
  auto stagedTile = [&p0, &c](const double* xyz, int* t) {
    for (int a = 0; a < 3; ++a) cellOf(xyz[a], p0[a], c[a], &t[a]);
  };
  // The batch's box, kept as Bounds::addXYZ keeps it, then added to the bounds by its corners
  // (which gives the same box).
  double lo[3], hi[3];
  if (count > 0) {
    std::memcpy(lo, staged, sizeof lo);
    std::memcpy(hi, staged, sizeof hi);
  }
  struct AddBox {
    Bounds* bounds;
    const double* lo;
    const double* hi;
    bool any;
    ~AddBox() {
      if (!any) return;
      bounds->addXYZ(lo[0], lo[1], lo[2]);
      bounds->addXYZ(hi[0], hi[1], hi[2]);
    }
  } box{bounds_, lo, hi, count > 0};
  for (int i = 0; i < count; ++i, staged += stride) {
    double xyz[3];
    int t[3] = {0, 0, 0};
    std::memcpy(xyz, staged, sizeof xyz);
    stagedTile(xyz, t);
    ++h.taken;
    for (int a = 0; a < 3; ++a) {
      if (lo[a] > xyz[a]) lo[a] = xyz[a];
      if (xyz[a] > hi[a]) hi[a] = xyz[a];
    }
    // Floor division by the 32 tiles of a block side.
    static_assert(kTilesPerBlockSide == 32);
    const int bx = t[0] >> 5, by = t[1] >> 5, bz = t[2] >> 5;
    if (lastBlockIndex_ == nullptr || bx != h.x || by != h.y || bz != h.z) {
      moveToBlock(&h, bx, by, bz);
    }
    appendRecord(&h, xyz, staged + 24);
    if (++h.logCounter == kLogInterval) {
      h.logCounter = 0;
      if (Console::logging) lines->push_back(progressLine(h.taken));
    }
    if (++h.flushCounter == kFlushInterval) {
      h.flushCounter = 0;
      lines->push_back(u"Flushing " + fromInt(blockMap_->size()) + u" block output buffers");
      for (OutputStreamBlock* b : blockMap_->values()) b->flush();
    }
  }
  if (lastBlockIndex_ != nullptr) lastBlockIndex_->set(h.x, h.y, h.z);
  if (count > 0) {
    staged -= stride;
    double xyz[3];
    int t[3] = {0, 0, 0};
    std::memcpy(xyz, staged, sizeof xyz);
    stagedTile(xyz, t);
    scratchCoordinate_->setXYZ(xyz[0], xyz[1], xyz[2]);
    tileIndex_->set(t[0], t[1], t[2]);
  }
}

void TZVWriter::moveToBlock(IntakeCursor* h, int bx, int by, int bz) {
  blockIndex_->set(bx, by, bz);
  // Points in random order change blocks all the time: recent blocks are found here first.
  RecentBlock& recent = recentBlocks_[static_cast<size_t>(
      (static_cast<uint32_t>(bx) * 73856093u ^ static_cast<uint32_t>(by) * 19349663u ^
       static_cast<uint32_t>(bz) * 83492791u) %
      kRecentBlocks)];
  if (recent.block == nullptr || recent.x != bx || recent.y != by || recent.z != bz) {
    recent.block = lookUpBlock();
    recent.x = bx;
    recent.y = by;
    recent.z = bz;
    const Coordinate* origin = recent.block->getOrigin();
    recent.originX = origin->getX();
    recent.originY = origin->getY();
    recent.originZ = origin->getZ();
  }
  h->block = recent.block;
  if (lastBlockIndex_ == nullptr) lastBlockIndex_ = blockIndex_->copy();
  h->x = bx;
  h->y = by;
  h->z = bz;
  h->ox = recent.originX;
  h->oy = recent.originY;
  h->oz = recent.originZ;
}

void TZVWriter::appendRecord(IntakeCursor* h, const double* xyz, const uint8_t* values) {
  OutputStreamBlock* block = h->block;
  block->countPoint();
  const float offsets[3] = {static_cast<float>(xyz[0] - h->ox), static_cast<float>(xyz[1] - h->oy),
                            static_cast<float>(xyz[2] - h->oz)};
  static_assert(std::endian::native == std::endian::little);
  BlockMemoryBuffer* out = block->getOutputStream();
  const size_t valueBytes = static_cast<size_t>(recordLength_ - kRecordCoordinateBytes);
  // Most records go straight into the buffer, their values copied as two words (the staged
  // values have room past their end, the buffer's piece has it too).
  const bool wordCopy = valueBytes <= 16;
  uint8_t* at = wordCopy ? out->claim(static_cast<size_t>(recordLength_), kRecordCoordinateBytes + 16)
                         : nullptr;
  if (at != nullptr) {
    std::memcpy(at, offsets, sizeof offsets);
    uint64_t words[2];
    std::memcpy(words, values, sizeof words);
    std::memcpy(at + kRecordCoordinateBytes, words, sizeof words);
    return;
  }
  uint8_t* record = recordBuffer_->data();
  std::memcpy(record, offsets, sizeof offsets);
  std::memcpy(record + kRecordCoordinateBytes, values, valueBytes);
  out->append(record, static_cast<size_t>(recordLength_));
}

String TZVWriter::progressLine(int64_t taken) const {
  int64_t memory = 0;
  for (OutputStreamBlock* b : blockMap_->values()) memory += b->getMemorySize();
  return u"Point " + Strings::fromLong(taken) + u" (in " + fromInt(blockMap_->size()) +
         u" blocks, memory " + Strings::fromLong(memory) + u")";
}

void TZVWriter::makeRecordPlan() {
  recordPlan_.clear();
  int length = kRecordCoordinateBytes;
  const auto& attributes = attributes_->elements();
  for (size_t i = 0; i < attributes.size(); ++i) {
    const PointAttribute* attribute = attributes[i];
    RecordField field;
    field.type = attribute->getType();
    field.bytes = attribute->getTypeByteSize();
    field.attribute = attribute;
    const bool color = static_cast<int>(i) == colorAttributeIndex_;
    const bool intensity = !color && static_cast<int>(i) == intensityAttributeIndex_;
    // A colour or intensity of a type that reads a number other than the one set goes through
    // the scratch value.
    const bool plainInt = field.type == AttributeType::Boolean || field.type == AttributeType::Int1 ||
                          field.type == AttributeType::Int2 || field.type == AttributeType::Int4 ||
                          field.type == AttributeType::Color;
    field.source = color       ? (plainInt ? RecordField::kColor : RecordField::kScratchColor)
                   : intensity ? (plainInt ? RecordField::kIntensity : RecordField::kScratchIntensity)
                               : RecordField::kValue;
    recordPlan_.push_back(field);
    length += field.bytes;
  }
  recordLength_ = length;
  if (recordBuffer_ == nullptr || recordBuffer_->size() < length + 4) {
    delete recordBuffer_;
    recordBuffer_ = nullptr;
    recordBuffer_ = new ABuffer(length + 4);
  }
}

void TZVWriter::encodeValues(const CloudPoint* point, uint8_t* at) {
  for (const RecordField& field : recordPlan_) {
    int number;
    switch (field.source) {
      case RecordField::kColor:
        number = point->getColor();
        break;
      case RecordField::kIntensity:
        number = point->getIntensity();
        break;
      case RecordField::kScratchColor:
        scratchValue_->setColor(point->getColor());
        at += encodeAttributeValue(at, field.type, scratchValue_);
        continue;
      case RecordField::kScratchIntensity:
        scratchValue_->setInt2(point->getIntensity());
        at += encodeAttributeValue(at, field.type, scratchValue_);
        continue;
      default:
        at += encodeAttributeValue(at, field.type, point->getAttributeValue(field.attribute->getIndex()));
        continue;
    }
    if (field.type == AttributeType::Boolean) number = number != 0 ? 1 : 0;
    // Four little-endian bytes, of which the field keeps its own (the buffer has room past the
    // record's end).
    static_assert(std::endian::native == std::endian::little);
    const uint32_t bits = static_cast<uint32_t>(number);
    std::memcpy(at, &bits, 4);
    at += field.bytes;
  }
}

OutputStreamBlock* TZVWriter::lookUpBlock() {
  const std::pair<uint64_t, uint32_t> packed(
      static_cast<uint64_t>(static_cast<uint32_t>(blockIndex_->getX())) << 32 |
          static_cast<uint32_t>(blockIndex_->getY()),
      static_cast<uint32_t>(blockIndex_->getZ()));
  auto found = blocksByIndex_.find(packed);
  if (found != blocksByIndex_.end()) return found->second;
  const String key = blockKey(blockIndex_);
  OutputStreamBlock* block = blockMap_->get(key);
  if (block == nullptr) {
    block = new OutputStreamBlock(storage_, blockFileName(temporaryPrefix_, blockIndex_),
                                  blockGrid_, blockIndex_->copy(), blockBufferPool_);
    blockMap_->set(key, block);
  }
  blocksByIndex_[packed] = block;
  return block;
}

void TZVWriter::ensureGrids() {
  if (tileGrid_ == nullptr) {
    tileGrid_ = new Grid(new Coordinate(0.0, 0.0, 0.0), new Coordinate(1.0, 1.0, 1.0));
  }
  if (blockGrid_ == nullptr) {
    blockGrid_ = tileGrid_->scaled(static_cast<double>(kTilesPerBlockSide));
  }
}

String TZVWriter::writeFromSource(PointSource* source, ProgressListener* listener) {
  AttributeList* sourceAttributes = source->getAttributes();
  const int n = sourceAttributes == nullptr ? 0 : sourceAttributes->size();
  log(u"The source point cloud has " + fromInt(n) + u" attributes:");
  for (int i = 0; i < n; ++i) {
    log(u"Attribute " + fromInt(i) + u" is " + sourceAttributes->get(i)->toString());
  }
  for (int i = 0; i < n; ++i) sourceAttributes->get(i)->setIndex(i);
  begin(listener);
  for (CloudPoint* point = source->nextPoint(); point != nullptr; point = source->nextPoint()) {
    addPoint(point);
    if (listener != nullptr && listener->isCancelled(taskId_)) break;
  }
  return finish(listener);
}

String TZVWriter::blockKey(const GridIndex* index) {
  // A block index is a tile index divided by 32, so these sums stay well inside 32 bits.
  return Strings::fromInt(index->getX() + kBlockKeyOffset) + u";" +
         Strings::fromInt(index->getY() + kBlockKeyOffset) + u";" +
         Strings::fromInt(index->getZ() + kBlockKeyOffset);
}

String TZVWriter::blockFileName(const String& prefix, const GridIndex* index) {
  return prefix + u".block." + fromInt(index->getX()) + u"." + fromInt(index->getY()) + u"." +
         fromInt(index->getZ());
}

String TZVWriter::tileFileName(const String& blockFileName, const GridIndex* tile) {
  return blockFileName + u".tile." + fromInt(tile->getX()) + u"." + fromInt(tile->getY()) + u"." +
         fromInt(tile->getZ());
}

OutStream* TZVWriter::createPartStream(const String& partName, int bufferSize) {
  return new BufferedOutStream(storage_->createOutputStream(partFileName(partName), false),
                               bufferSize);
}

void TZVWriter::closeAndAddPart(OutStream* stream, const String& partName,
                                AList<ContainerFilePart*>* parts) {
  std::unique_ptr<OutStream> owned(stream);
  owned->close();
  owned.reset();
  const String fileName = partFileName(partName);
  parts->add(new ContainerFilePart(
      partName, new FileAccess(storage_, fileName, storage_->getFileLength(fileName)), ALong(0),
      ALong(0)));
}

}  // namespace halvorn_pointcloud_format_tzv
