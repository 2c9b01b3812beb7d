#include "halvorn_pointcloud_format_tzv/tzv_intake.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/console.h"
#include "value_encoding.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;

namespace {

void log(const String& message) {
  if (Console::logging) Console::println(u"TZVWriter", message);
}

// floor((v - p0) / c) when it is a signed 32-bit number.
inline bool cellOf(double v, double p0, double c, int* out) {
  const double q = (v - p0) / c;
  // floor(q) lies in the range exactly when q does (a NaN fails too).
  if (!(q >= -2147483648.0 && q < 2147483648.0)) return false;
  int t = static_cast<int>(q);
  if (static_cast<double>(t) > q) --t;
  *out = t;
  return true;
}

}  // namespace

TZVIntake::TZVIntake(TZVWriter* writer)
    : w_(writer),
      logInterval_(TZVWriter::kLogInterval),
      flushInterval_(TZVWriter::kFlushInterval),
      scratchValue_(new AttributeValue()) {}

TZVIntake::~TZVIntake() {
  drop();
  delete scratchValue_;
}

void TZVIntake::setIntervals(int logInterval, int flushInterval) {
  logInterval_ = logInterval;
  flushInterval_ = flushInterval;
}

void TZVIntake::begin() {
  drop();
  forgetBlocks();
  taken_ = 0;
  logCounter_ = 0;
  flushCounter_ = 0;
  makeRecordPlan();
}

void TZVIntake::forgetBlocks() {
  slots_.clear();
  slotsByIndex_.clear();
  for (RecentBlock& recent : recent_) recent.slot = nullptr;
  last_ = nullptr;
}

WorkerPool& TZVIntake::pool() const {
  return w_->workers();
}

int TZVIntake::owners() const {
  // The threads but the caller's, which stages the next batch meanwhile.
  return std::clamp(pool().threads() - 1, 1, kAppendWorkers);
}

// ---- The caller: checks and staging

void TZVIntake::add(const CloudPoint* point) {
  const double x = point->getX(), y = point->getY(), z = point->getZ();
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) {
    settle();
    w_->failPoint(point, TZVWriter::kNotFiniteReason);
  }
  if (w_->tileGrid_ == nullptr) w_->makeGrids(point);
  // The tile index is checked before anything of the point is taken.
  const Coordinate* p0 = w_->tileGrid_->getOrigin();
  const Coordinate* c = w_->tileGrid_->getCellSize();
  int t;
  if (!cellOf(x, p0->getX(), c->getX(), &t) || !cellOf(y, p0->getY(), c->getY(), &t) ||
      !cellOf(z, p0->getZ(), c->getZ(), &t)) {
    settle();
    w_->failPoint(point, u"its tile index leaves the signed 32-bit range");
  }
  // Attributes added after begin still go into the records.
  if (recordPlan_.size() != w_->attributes_->elements().size()) {
    settle();
    makeRecordPlan();
  }
  Batch& batch = batches_[current_];
  if (batch.count == 0) startBatch();
  w_->pointsAdded_ = w_->pointsAdded_.addInt(1);
  uint8_t* at = batch.staged.data() + static_cast<size_t>(batch.count) * stride_;
  const double xyz[3] = {x, y, z};
  std::memcpy(at, xyz, sizeof xyz);
  encodeValues(point, at + 24);
  if (++batch.count == stagedLimit_) handOver();
}

void TZVIntake::startBatch() {
  // A batch ends where a progress line or a flush is due, the last few points on their own.
  const int64_t every = Console::logging ? logInterval_ : flushInterval_;
  const int64_t due = every - w_->pointsAdded_.value() % every;
  stagedLimit_ = due > kBatch + kTail ? kBatch
                 : due > kTail        ? static_cast<int>(due) - kTail
                                      : static_cast<int>(due);
  stride_ = 24 + recordLength_ - TZVWriter::kRecordCoordinateBytes;
  Batch& batch = batches_[current_];
  batch.stride = stride_;
  // Room for the encoder's four bytes past a value and for reading the values as two words.
  const size_t bytes = static_cast<size_t>(stagedLimit_) * stride_ + 16;
  if (batch.staged.size() < bytes) batch.staged.resize(bytes);
}

void TZVIntake::makeRecordPlan() {
  recordPlan_.clear();
  int length = TZVWriter::kRecordCoordinateBytes;
  const auto& attributes = w_->attributes_->elements();
  for (size_t i = 0; i < attributes.size(); ++i) {
    const PointAttribute* attribute = attributes[i];
    RecordField field;
    field.type = attribute->getType();
    field.bytes = attribute->getTypeByteSize();
    field.attribute = attribute;
    const bool color = static_cast<int>(i) == w_->colorAttributeIndex_;
    const bool intensity = !color && static_cast<int>(i) == w_->intensityAttributeIndex_;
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
}

void TZVIntake::encodeValues(const CloudPoint* point, uint8_t* at) {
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
        at += encodeAttributeValue(at, field.type,
                                   point->getAttributeValue(field.attribute->getIndex()));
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

// ---- Hand-over and collection (the caller)

void TZVIntake::prepare(Batch* batch) {
  batch->routed = 0;
  batch->logging = Console::logging;
  batch->lineDue = false;
  batch->flushDue = false;
  batch->box = Box();
  batch->owners = owners();
}

bool TZVIntake::dueIn(const Batch& batch) const {
  // The counters of the route follow the points taken, which are the points added but those
  // staged; something is due in the batch when it holds a multiple of an interval.
  const int64_t last = w_->pointsAdded_.value();
  const int64_t first = last - batch.count;
  const auto holdsMultiple = [first, last](int64_t every) { return last / every > first / every; };
  return holdsMultiple(flushInterval_) || (batch.logging && holdsMultiple(logInterval_));
}

void TZVIntake::handOver() {
  const int full = current_;
  Batch& batch = batches_[full];
  prepare(&batch);
  if (pool().threads() == 1 || dueIn(batch)) {
    // Its line comes out before the next point is added, as on one thread.
    takeInFlightHere();
    current_ = (full + 1) % kStagedBuffers;
    takeHere(&batch);
    return;
  }
  // The route first, so that it has a thread at once; then the appends of the batch before.
  collect();
  current_ = (full + 1) % kStagedBuffers;
  const int routed = routing_;
  routing_ = full;
  routeJob_ = pool().start([this, &batch] { route(&batch); });
  if (routed >= 0) startAppends(routed);
}

void TZVIntake::collect() {
  if (routing_ < 0 && appending_ < 0) return;
  try {
    routeJob_.wait();
    for (WorkerPool::Job& job : appendJobs_) job.wait();
  } catch (...) {
    fail(std::current_exception());
  }
  appendJobs_.clear();
  if (appending_ >= 0) batches_[appending_].count = 0;
  appending_ = -1;
  if (routing_ < 0) return;
  Batch& batch = batches_[routing_];
  if (batch.lineDue || batch.flushDue || batch.routed < batch.count) {
    routing_ = -1;
    takeHere(&batch);
  }
}

void TZVIntake::startAppends(int routed) {
  Batch& batch = batches_[routed];
  appending_ = routed;
  for (int owner = 0; owner < batch.owners; ++owner) {
    appendJobs_.push_back(pool().start([this, &batch, owner] { appendOwned(batch, owner); }));
  }
}

void TZVIntake::takeInFlightHere() {
  collect();
  if (routing_ < 0) return;
  Batch& routed = batches_[routing_];
  routing_ = -1;
  takeHere(&routed);
}

void TZVIntake::settle() {
  takeInFlightHere();
  Batch& batch = batches_[current_];
  if (batch.count == 0) return;
  prepare(&batch);
  takeHere(&batch);
}

void TZVIntake::takeHere(Batch* batch) {
  try {
    if (batch->routed == 0) route(batch);
    while (true) {
      appendHere(batch);
      takeDue(batch);
      if (batch->routed == batch->count) break;
      route(batch);
    }
  } catch (...) {
    addBox(batch);
    batch->count = 0;
    fail(std::current_exception());
  }
  batch->count = 0;
}

void TZVIntake::drop() {
  try {
    routeJob_.wait();
  } catch (...) {
  }
  for (WorkerPool::Job& job : appendJobs_) {
    try {
      job.wait();
    } catch (...) {
    }
  }
  appendJobs_.clear();
  routing_ = -1;
  appending_ = -1;
  for (Batch& batch : batches_) batch.count = 0;
}

void TZVIntake::fail(std::exception_ptr error) {
  drop();
  // The points after the one that failed are dropped.
  w_->pointsAdded_ = ALong(taken_);
  std::rethrow_exception(error);
}

void TZVIntake::takeDue(Batch* batch) {
  if (batch->lineDue) {
    batch->lineDue = false;
    if (batch->logging) log(progressLine());
  }
  if (batch->flushDue) {
    batch->flushDue = false;
    StringMap<OutputStreamBlock>* blocks = w_->blockMap_;
    log(u"Flushing " + Strings::fromInt(blocks->size()) + u" block output buffers");
    for (OutputStreamBlock* b : blocks->values()) b->flush();
  }
}

String TZVIntake::progressLine() const {
  int64_t memory = 0;
  StringMap<OutputStreamBlock>* blocks = w_->blockMap_;
  for (OutputStreamBlock* b : blocks->values()) memory += b->getMemorySize();
  return u"Point " + Strings::fromLong(taken_) + u" (in " + Strings::fromInt(blocks->size()) +
         u" blocks, memory " + Strings::fromLong(memory) + u")";
}

// ---- The route (one job at a time, or the caller)

void TZVIntake::route(Batch* batch) {
  const size_t stride = static_cast<size_t>(batch->stride);
  const Coordinate* origin = w_->tileGrid_->getOrigin();
  const Coordinate* size = w_->tileGrid_->getCellSize();
  const double p0[3] = {origin->getX(), origin->getY(), origin->getZ()};
  const double c[3] = {size->getX(), size->getY(), size->getZ()};
  const int owners = batch->owners;
  if (batch->slots.size() < static_cast<size_t>(batch->count)) batch->slots.resize(batch->count);
  batch->byOwner.resize(owners);
  for (std::vector<int32_t>& points : batch->byOwner) points.clear();
  Box& box = batch->box;
  const uint8_t* staged = batch->staged.data() + static_cast<size_t>(batch->routed) * stride;
  if (!box.any && batch->routed < batch->count) {
    std::memcpy(box.lo, staged, sizeof box.lo);
    std::memcpy(box.hi, staged, sizeof box.hi);
    box.any = true;
  }
  // The box goes into the bounds however the route ends, once the batch is routed.
  struct BoxGuard {
    TZVIntake* intake;
    Batch* batch;
    ~BoxGuard() {
      if (batch->routed == batch->count || std::uncaught_exceptions() > 0) intake->addBox(batch);
    }
  } guard{this, batch};
  Slot* slot = last_;
  for (int i = batch->routed; i < batch->count; ++i, staged += stride) {
    double xyz[3];
    std::memcpy(xyz, staged, sizeof xyz);
    int t[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
      cellOf(xyz[a], p0[a], c[a], &t[a]);
      if (box.lo[a] > xyz[a]) box.lo[a] = xyz[a];
      if (xyz[a] > box.hi[a]) box.hi[a] = xyz[a];
    }
    ++taken_;
    // Floor division by the 32 tiles of a block side.
    static_assert(TZVWriter::kTilesPerBlockSide == 32);
    const int bx = t[0] >> 5, by = t[1] >> 5, bz = t[2] >> 5;
    if (slot == nullptr || bx != slot->x || by != slot->y || bz != slot->z) {
      slot = slotOf(bx, by, bz);
      last_ = slot;
    }
    if (slot->owners != owners) {
      slot->owners = owners;
      slot->owner = slot->number % owners;
    }
    batch->slots[i] = slot;
    batch->byOwner[slot->owner].push_back(i);
    const bool line = ++logCounter_ == logInterval_;
    const bool flush = ++flushCounter_ == flushInterval_;
    if (line) logCounter_ = 0;
    if (flush) flushCounter_ = 0;
    if ((line && batch->logging) || flush) {
      batch->lineDue = line;
      batch->flushDue = flush;
      batch->routed = i + 1;
      return;
    }
  }
  batch->routed = batch->count;
}

void TZVIntake::addBox(Batch* batch) {
  Box& box = batch->box;
  if (!box.any || box.added) return;
  box.added = true;
  w_->bounds_->addXYZ(box.lo[0], box.lo[1], box.lo[2]);
  w_->bounds_->addXYZ(box.hi[0], box.hi[1], box.hi[2]);
}

TZVIntake::Slot* TZVIntake::slotOf(int bx, int by, int bz) {
  // Points in random order change blocks all the time: recent blocks are found here first.
  RecentBlock& recent = recent_[(static_cast<uint32_t>(bx) * 73856093u ^
                                 static_cast<uint32_t>(by) * 19349663u ^
                                 static_cast<uint32_t>(bz) * 83492791u) &
                                (kRecentBlocks - 1)];
  if (recent.slot != nullptr && recent.x == bx && recent.y == by && recent.z == bz) {
    return recent.slot;
  }
  const std::pair<uint64_t, uint32_t> packed(
      static_cast<uint64_t>(static_cast<uint32_t>(bx)) << 32 | static_cast<uint32_t>(by),
      static_cast<uint32_t>(bz));
  auto found = slotsByIndex_.find(packed);
  Slot* slot = found != slotsByIndex_.end() ? found->second : newSlot(bx, by, bz);
  if (found == slotsByIndex_.end()) slotsByIndex_[packed] = slot;
  recent.x = bx;
  recent.y = by;
  recent.z = bz;
  recent.slot = slot;
  return slot;
}

TZVIntake::Slot* TZVIntake::newSlot(int bx, int by, int bz) {
  GridIndex index(bx, by, bz);
  const String key = TZVWriter::blockKey(&index);
  OutputStreamBlock* block = w_->blockMap_->get(key);
  if (block == nullptr) {
    block = new OutputStreamBlock(w_->storage_,
                                  TZVWriter::blockFileName(w_->temporaryPrefix_, &index),
                                  w_->blockGrid_, index.copy(), w_->blockBufferPool_);
    w_->blockMap_->set(key, block);
  }
  const Coordinate* origin = block->getOrigin();
  auto slot = std::make_unique<Slot>();
  slot->block = block;
  slot->ox = origin->getX();
  slot->oy = origin->getY();
  slot->oz = origin->getZ();
  slot->x = bx;
  slot->y = by;
  slot->z = bz;
  slot->number = static_cast<int>(slots_.size());
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

// ---- The appends (one job per worker, or spread from the caller)

void TZVIntake::appendOwned(const Batch& batch, int owner) {
  const size_t stride = static_cast<size_t>(batch.stride);
  // The staged doubles become the record's floats.
  const size_t recordLength = stride - 24 + TZVWriter::kRecordCoordinateBytes;
  const size_t valueBytes = recordLength - TZVWriter::kRecordCoordinateBytes;
  // Most records go straight into the buffer, their values copied as two words (the staged
  // values have room past their end, the buffer's piece has it too).
  const bool wordCopy = valueBytes <= 16;
  std::vector<uint8_t> record(recordLength);
  static_assert(std::endian::native == std::endian::little);
  for (const int32_t i : batch.byOwner[static_cast<size_t>(owner)]) {
    const uint8_t* staged = batch.staged.data() + static_cast<size_t>(i) * stride;
    const Slot* slot = batch.slots[static_cast<size_t>(i)];
    double xyz[3];
    std::memcpy(xyz, staged, sizeof xyz);
    OutputStreamBlock* block = slot->block;
    block->countPoint();
    const float offsets[3] = {static_cast<float>(xyz[0] - slot->ox),
                              static_cast<float>(xyz[1] - slot->oy),
                              static_cast<float>(xyz[2] - slot->oz)};
    BlockMemoryBuffer* out = block->getOutputStream();
    uint8_t* at =
        wordCopy ? out->claim(recordLength, TZVWriter::kRecordCoordinateBytes + 16) : nullptr;
    if (at != nullptr) {
      std::memcpy(at, offsets, sizeof offsets);
      uint64_t words[2];
      std::memcpy(words, staged + 24, sizeof words);
      std::memcpy(at + TZVWriter::kRecordCoordinateBytes, words, sizeof words);
      continue;
    }
    std::memcpy(record.data(), offsets, sizeof offsets);
    std::memcpy(record.data() + TZVWriter::kRecordCoordinateBytes, staged + 24, valueBytes);
    out->append(record.data(), recordLength);
  }
}

void TZVIntake::appendHere(Batch* batch) {
  const int owners = batch->owners;
  if (owners == 1) {
    appendOwned(*batch, 0);
  } else {
    pool().forEach(static_cast<size_t>(owners),
                   [this, batch](size_t owner) { appendOwned(*batch, static_cast<int>(owner)); });
  }
  for (std::vector<int32_t>& points : batch->byOwner) points.clear();
}

}  // namespace halvorn_pointcloud_format_tzv
