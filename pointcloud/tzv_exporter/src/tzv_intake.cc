#include "halvorn_pointcloud_format_tzv/tzv_intake.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "value_encoding.h"
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;

namespace {

// floor((v - p0) / c) when it is a signed 32-bit number.
inline bool cellOf(double v, double p0, double c, int* out) {
  const double q = (v - p0) / c;
  // floor(q) lies in the range exactly when q does (a NaN fails too).
  if (!(q >= -2147483648.0 && q < 2147483648.0)) return false;
  // Without a branch: points on both sides of the origin would make it hard to predict.
  const int t = static_cast<int>(q);
  *out = t - static_cast<int>(static_cast<double>(t) > q);
  return true;
}

}  // namespace

TakenPoints::TakenPoints() = default;

TakenPoints::~TakenPoints() { releaseBlocks(); }

void TakenPoints::releaseBlocks() {
  if (blocks == nullptr) return;
  for (OutputStreamBlock* block : blocks->values()) delete block;
  blocks.reset();
}

void TakenPoints::ensureGrids() {
  if (tileGrid == nullptr) {
    tileGrid = std::make_unique<Grid>(new Coordinate(0.0, 0.0, 0.0), new Coordinate(1.0, 1.0, 1.0));
  }
  if (blockGrid == nullptr) {
    blockGrid.reset(tileGrid->scaled(static_cast<double>(tzv_layout::kTilesPerBlockSide)));
  }
}

TZVIntake::TZVIntake(const IntakeSetup& setup, std::unique_ptr<BlockBufferPool> buffers)
    : setup_(setup),
      points_(std::make_unique<TakenPoints>()),
      appends_(setup.workers, kAppendWorkers) {
  points_->blocks = std::make_unique<StringMap<OutputStreamBlock>>();
  points_->bounds = std::make_unique<Bounds>();
  points_->buffers = buffers != nullptr ? std::move(buffers) : std::make_unique<BlockBufferPool>();
  owners_ = owners();
  encoder_.plan(setup_.attributes, setup_.colorAttribute, setup_.intensityAttribute);
}

TZVIntake::~TZVIntake() { drop(); }

int TZVIntake::owners() const {
  // The threads but the caller's, which stages the next batch meanwhile.
  return std::clamp(setup_.workers->threads() - 1, 1, kAppendWorkers);
}

std::unique_ptr<TakenPoints> TZVIntake::end() {
  settle();
  return std::move(points_);
}

// ---- The caller: checks and staging

String refusedPointText(const String& number, const CloudPoint* point, const String& outputPath,
                        const String& reason) {
  return u"Cannot add point " + number + u" (" + Strings::fromDouble(point->getX()) + u"," +
         Strings::fromDouble(point->getY()) + u"," + Strings::fromDouble(point->getZ()) +
         u") to '" + outputPath + u"': " + reason;
}

void TZVIntake::failPoint(const CloudPoint* point, const String& reason) {
  settle();
  // As Assert::fail tells it, as a refusal; the notice line only for the first, so that a cloud
  // with many points outside the range does not print a line for each on standard output.
  const String text =
      refusedPointText(points_->pointCount.addInt(1).toString(), point, setup_.outputPath, reason);
  const bool first = !refusedBefore_;
  refusedBefore_ = true;
  throw RefusedPoint(first ? halvorn_system_runtime::wide2narrow(text)
                           : halvorn_system_runtime::narrowText(text));
}

void TZVIntake::add(const CloudPoint* point) {
  const double x = point->getX(), y = point->getY(), z = point->getZ();
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) {
    failPoint(point, kNotFiniteReason);
  }
  if (points_->tileGrid == nullptr) makeGrids(point);
  // The tile index is checked before anything of the point is taken.
  const Coordinate* p0 = points_->tileGrid->getOrigin();
  const Coordinate* c = points_->tileGrid->getCellSize();
  int t[3];
  if (!cellOf(x, p0->getX(), c->getX(), &t[0]) || !cellOf(y, p0->getY(), c->getY(), &t[1]) ||
      !cellOf(z, p0->getZ(), c->getZ(), &t[2])) {
    failPoint(point, u"its tile index leaves the signed 32-bit range");
  }
  // Attributes added after begin still go into the records.
  if (encoder_.fields() != setup_.attributes->elements().size()) {
    settle();
    encoder_.plan(setup_.attributes, setup_.colorAttribute, setup_.intensityAttribute);
  }
  Batch& batch = batches_[current_];
  if (batch.count == 0) startBatch();
  uint8_t* at = batch.staged.data() + static_cast<size_t>(batch.count) * batch.stride;
  const double xyz[3] = {x, y, z};
  std::memcpy(at, xyz, sizeof xyz);
  encoder_.encode(point, at + kStagedHead);
  // Floor division by the 32 tiles of a block side.
  static_assert(tzv_layout::kTilesPerBlockSide == 32);
  const int bx = t[0] >> 5, by = t[1] >> 5, bz = t[2] >> 5;
  // Points in random order change blocks all the time: recent blocks are found first, with one
  // branch that the order of the points does not make hard to predict.
  RecentBlock& recent =
      slots_.recent[(static_cast<uint32_t>(bx) * 73856093u ^ static_cast<uint32_t>(by) * 19349663u ^
                     static_cast<uint32_t>(bz) * 83492791u) &
                    (kRecentBlocks - 1)];
  Slot* slot = recent.slot;
  if (slot == nullptr || ((recent.x ^ bx) | (recent.y ^ by) | (recent.z ^ bz)) != 0) {
    slot = slotOf(bx, by, bz, &recent);
  }
  points_->pointCount = points_->pointCount.addInt(1);
  std::memcpy(at + 24, &slot, sizeof slot);
  Box& box = batch.box;
  if (batch.count == 0) {
    std::memcpy(box.lo, xyz, sizeof xyz);
    std::memcpy(box.hi, xyz, sizeof xyz);
  } else {
    // As Bounds::addXYZ: an equal value leaves the corner as it is.
    for (int i = 0; i < 3; ++i) {
      box.lo[i] = std::min(box.lo[i], xyz[i]);
      box.hi[i] = std::max(box.hi[i], xyz[i]);
    }
  }
  if (++batch.count == stagedLimit_) handOver();
}

void TZVIntake::makeGrids(const CloudPoint* point) {
  const double x = point->getX(), y = point->getY();
  const double cellSize = setup_.metricCellSize;
  double cx = cellSize, cy = cellSize;
  const double cz = cellSize;
  if (setup_.geographic) {
    cx = cellSize / ((Numbers::cos((y / 180.0) * 3.141592653589793) * 40000000.0) / 360.0);
    cy = cellSize / 111111.11111111111;
  }
  for (double size : {cx, cy, cz}) {
    if (!(std::isfinite(size) && size > 0.0)) {
      failPoint(point, u"the first point gives the tile size " + Strings::fromDouble(size) +
                           u", which is not a positive finite number");
    }
  }
  if (setup_.geographic) {
    writer_log::log(u"Local geographic lon " + Strings::fromDouble(x));
    writer_log::log(u"Local geographic lat " + Strings::fromDouble(y));
    writer_log::log(u"Local meters/deg lon " + Strings::fromDouble(1.0 / cx));
    writer_log::log(u"Local meters/deg lat " + Strings::fromDouble(1.0 / cy));
  }
  points_->tileGrid =
      std::make_unique<Grid>(new Coordinate(x, y, point->getZ()), new Coordinate(cx, cy, cz));
  const Grid* tileGrid = points_->tileGrid.get();
  const Coordinate* p0 = tileGrid->getOrigin();
  writer_log::log(u"Grid origin x is " + Strings::fromDouble(p0->getX()));
  writer_log::log(u"Grid origin y is " + Strings::fromDouble(p0->getY()));
  writer_log::log(u"Grid origin z is " + Strings::fromDouble(p0->getZ()));
  writer_log::log(u"Grid size x is " + Strings::fromDouble(cx));
  writer_log::log(u"Grid size y is " + Strings::fromDouble(cy));
  writer_log::log(u"Grid size z is " + Strings::fromDouble(cz));
  points_->blockGrid.reset(tileGrid->scaled(static_cast<double>(tzv_layout::kTilesPerBlockSide)));
  writer_log::log(u"Tile grid is " + tileGrid->toString());
  writer_log::log(u"Block grid is " + points_->blockGrid->toString());
}

int64_t TZVIntake::nextDue(int64_t taken, bool logging) const {
  const auto next = [taken](int64_t every) { return (taken / every + 1) * every; };
  const int64_t flush = next(setup_.flushInterval);
  return logging ? std::min(flush, next(setup_.logInterval)) : flush;
}

void TZVIntake::startBatch() {
  // A batch ends where a progress line or a flush is due.
  const int64_t added = points_->pointCount.value();
  stagedLimit_ =
      static_cast<int>(std::min<int64_t>(kBatch, nextDue(added, Console::logging) - added));
  Batch& batch = batches_[current_];
  batch.recordLength = encoder_.recordLength();
  batch.stride = kStagedHead + batch.recordLength - tzv_layout::kRecordCoordinateBytes;
  // Room for the encoder's four bytes past a value and for reading the values as two words.
  const size_t bytes = static_cast<size_t>(stagedLimit_) * batch.stride + 16;
  if (batch.staged.size() < bytes) batch.staged.resize(bytes);
}

// ---- Records

void RecordEncoder::plan(const AList<PointAttribute*>* attributes, int colorAttribute,
                         int intensityAttribute) {
  plan_.clear();
  const auto& list = attributes->elements();
  for (size_t i = 0; i < list.size(); ++i) {
    const PointAttribute* attribute = list[i];
    Field field;
    field.type = attribute->getType();
    field.bytes = attribute->getTypeByteSize();
    field.attribute = attribute;
    const bool color = static_cast<int>(i) == colorAttribute;
    const bool intensity = !color && static_cast<int>(i) == intensityAttribute;
    // A colour or intensity of a type that reads a number other than the one set goes through
    // the scratch value.
    const bool plainInt = field.type == AttributeType::Boolean ||
                          field.type == AttributeType::Int1 || field.type == AttributeType::Int2 ||
                          field.type == AttributeType::Int4 || field.type == AttributeType::Color;
    field.source = color       ? (plainInt ? Field::kColor : Field::kScratchColor)
                   : intensity ? (plainInt ? Field::kIntensity : Field::kScratchIntensity)
                               : Field::kValue;
    plan_.push_back(field);
  }
  recordLength_ = tzv_layout::recordLength(attributes);
}

void RecordEncoder::encode(const CloudPoint* point, uint8_t* at) {
  for (const Field& field : plan_) {
    int number;
    switch (field.source) {
      case Field::kColor:
        number = point->getColor();
        break;
      case Field::kIntensity:
        number = point->getIntensity();
        break;
      case Field::kScratchColor:
        scratch_.setColor(point->getColor());
        at += encodeAttributeValue(at, field.type, &scratch_);
        continue;
      case Field::kScratchIntensity:
        scratch_.setInt2(point->getIntensity());
        at += encodeAttributeValue(at, field.type, &scratch_);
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

// ---- Taking batches (the caller)

void TZVIntake::handOver() {
  Batch& batch = batches_[current_];
  current_ = (current_ + 1) % kStagedBuffers;
  const bool logging = Console::logging;
  const int64_t due = nextDue(taken_, logging);
  const int64_t last = taken_ + batch.count;
  // A line due at the batch's last point comes from the counts, with the appends in flight.
  const bool flushDue = due <= last && due % setup_.flushInterval == 0;
  if (setup_.workers->threads() == 1 || due < last || flushDue) {
    takeHere(&batch);
    return;
  }
  collect();
  count(batch, 0, batch.count);
  boundsBefore_.reset(points_->bounds->copy());
  addBox(batch);
  if (due == last) takeDue(logging);
  appending_ = &batch;
  startAppends(batch, 0, batch.count);
}

void TZVIntake::takeHere(Batch* batch) {
  collect();
  const bool logging = Console::logging;
  boundsBefore_.reset(points_->bounds->copy());
  for (int from = 0; from < batch->count;) {
    const int64_t due = nextDue(taken_, logging);
    const int to = static_cast<int>(std::min<int64_t>(batch->count, from + (due - taken_)));
    count(*batch, from, to);
    try {
      progress_[0] = Progress{from, nullptr};
      if (owners_ == 1) {
        appendOwned(*batch, 0, from, to);
      } else {
        startAppends(*batch, from, to);
        appends_.drain();
      }
    } catch (...) {
      fail(batch, from, to, std::current_exception());
    }
    try {
      if (taken_ == due) takeDue(logging);
    } catch (...) {
      fail(batch, to, to, std::current_exception());
    }
    from = to;
  }
  addBox(*batch);
  batch->count = 0;
}

void TZVIntake::count(const Batch& batch, int from, int to) {
  const size_t stride = static_cast<size_t>(batch.stride);
  const int64_t recordLength = batch.recordLength;
  int64_t* bytes = slots_.bytesSinceFlush.data();
  const uint8_t* staged = batch.staged.data() + static_cast<size_t>(from) * stride;
  for (int i = from; i < to; ++i, staged += stride) bytes[slotIn(staged)->number] += recordLength;
  taken_ += to - from;
}

void TZVIntake::startAppends(const Batch& batch, int from, int to) {
  for (int owner = 0; owner < owners_; ++owner) progress_[owner] = Progress{from, nullptr};
  for (int owner = 0; owner < owners_; ++owner) {
    appends_.add([this, &batch, owner, from, to] { appendOwned(batch, owner, from, to); }, nullptr);
  }
}

void TZVIntake::collect() {
  if (appending_ == nullptr) return;
  try {
    appends_.drain();
  } catch (...) {
    fail(appending_, 0, appending_->count, std::current_exception());
  }
  appending_->count = 0;
  appending_ = nullptr;
}

void TZVIntake::settle() {
  collect();
  Batch& batch = batches_[current_];
  if (batch.count == 0) return;
  current_ = (current_ + 1) % kStagedBuffers;
  takeHere(&batch);
}

void TZVIntake::drop() {
  appends_.cancel();
  appending_ = nullptr;
  for (Batch& batch : batches_) batch.count = 0;
}

void TZVIntake::fail(Batch* batch, int from, int to, std::exception_ptr error) {
  appends_.cancel();
  int first = to;
  if (from < to) {
    first = takeBack(*batch, from, to);
    // The error of the first point that failed.
    int failed = to;
    for (int owner = 0; owner < owners_; ++owner) {
      const Progress& p = progress_[owner];
      if (p.error && p.next < failed) {
        failed = p.next;
        error = p.error;
      }
    }
  }
  // The bounds of the points appended: those before the batch and the batch's first ones.
  if (batch == appending_ || from < to) points_->bounds.reset(boundsBefore_.release());
  if (first > 0) {
    const Box box = boxOf(*batch, first);
    points_->bounds->addXYZ(box.lo[0], box.lo[1], box.lo[2]);
    points_->bounds->addXYZ(box.hi[0], box.hi[1], box.hi[2]);
  }
  drop();
  forgetEmptyBlocks();
  // The points after the one that failed are dropped; without a point, the next one fixes the
  // grids.
  points_->pointCount = ALong(taken_);
  if (taken_ == 0) {
    points_->tileGrid.reset();
    points_->blockGrid.reset();
  }
  std::rethrow_exception(error);
}

void TZVIntake::forgetEmptyBlocks() {
  // Blocks are made in point order: those of dropped points alone are the last ones made.
  while (!slots_.all.empty()) {
    Slot* slot = slots_.all.back().get();
    OutputStreamBlock* block = slot->block;
    if (block->getPointCount().value() != 0 || block->isFlushed()) break;
    const GridIndex* index = block->getGridIndex();
    slots_.byIndex.erase(packedIndex(index->getX(), index->getY(), index->getZ()));
    for (RecentBlock& recent : slots_.recent) {
      if (recent.slot == slot) recent.slot = nullptr;
    }
    points_->blocks->remove(tzv_layout::blockKey(index));
    delete block;
    slots_.bytesSinceFlush.pop_back();
    slots_.all.pop_back();
  }
}

int TZVIntake::takeBack(const Batch& batch, int from, int to) {
  const size_t stride = static_cast<size_t>(batch.stride);
  auto stagedAt = [&](int i) { return batch.staged.data() + static_cast<size_t>(i) * stride; };
  // The first point whose append did not happen: each task appended its points in order.
  int first = to;
  for (int i = from; i < to && first == to; ++i) {
    if (i >= progress_[slotIn(stagedAt(i))->owner].next) first = i;
  }
  // Its records and those after it that were appended come out again, and so does what they
  // counted; a record only partly appended goes with them.
  std::vector<int64_t> records(slots_.all.size(), -1);
  for (int i = first; i < to; ++i) {
    const Slot* slot = slotIn(stagedAt(i));
    int64_t& n = records[static_cast<size_t>(slot->number)];
    n = std::max<int64_t>(n, 0) + (i < progress_[slot->owner].next ? 1 : 0);
    slots_.bytesSinceFlush[static_cast<size_t>(slot->number)] -= batch.recordLength;
  }
  for (size_t number = 0; number < records.size(); ++number) {
    if (records[number] < 0) continue;
    slots_.all[number]->block->takeBack(records[number], batch.recordLength);
  }
  taken_ -= to - first;
  return first;
}

TZVIntake::Box TZVIntake::boxOf(const Batch& batch, int to) {
  Box box;
  for (int i = 0; i < to; ++i) {
    double xyz[3];
    std::memcpy(xyz, batch.staged.data() + static_cast<size_t>(i) * batch.stride, sizeof xyz);
    for (int a = 0; a < 3; ++a) {
      // As add keeps the batch's box.
      box.lo[a] = i == 0 ? xyz[a] : std::min(box.lo[a], xyz[a]);
      box.hi[a] = i == 0 ? xyz[a] : std::max(box.hi[a], xyz[a]);
    }
  }
  return box;
}

void TZVIntake::takeDue(bool logging) {
  if (logging && taken_ % setup_.logInterval == 0) writer_log::log(progressLine());
  if (taken_ % setup_.flushInterval == 0) {
    StringMap<OutputStreamBlock>* blocks = points_->blocks.get();
    writer_log::log(u"Flushing " + Strings::fromInt(blocks->size()) + u" block output buffers");
    std::fill(slots_.bytesSinceFlush.begin(), slots_.bytesSinceFlush.end(), 0);
    for (OutputStreamBlock* b : blocks->values()) b->flush();
  }
}

String TZVIntake::progressLine() const {
  // Each block's buffer holds what a buffer given its bytes since the last flush holds, whether
  // or not its appends are done.
  int64_t memory = 0;
  for (const int64_t bytes : slots_.bytesSinceFlush) {
    if (bytes > 0) memory += BlockMemoryBuffer::capacityFor(bytes);
  }
  return u"Point " + Strings::fromLong(taken_) + u" (in " +
         Strings::fromInt(points_->blocks->size()) + u" blocks, memory " +
         Strings::fromLong(memory) + u")";
}

// ---- Blocks (the caller)

void TZVIntake::addBox(const Batch& batch) {
  if (batch.count == 0) return;
  points_->bounds->addXYZ(batch.box.lo[0], batch.box.lo[1], batch.box.lo[2]);
  points_->bounds->addXYZ(batch.box.hi[0], batch.box.hi[1], batch.box.hi[2]);
}

std::pair<uint64_t, uint32_t> TZVIntake::packedIndex(int bx, int by, int bz) {
  return {static_cast<uint64_t>(static_cast<uint32_t>(bx)) << 32 | static_cast<uint32_t>(by),
          static_cast<uint32_t>(bz)};
}

TZVIntake::Slot* TZVIntake::slotOf(int bx, int by, int bz, RecentBlock* recent) {
  const std::pair<uint64_t, uint32_t> packed = packedIndex(bx, by, bz);
  auto found = slots_.byIndex.find(packed);
  Slot* slot = found != slots_.byIndex.end() ? found->second : newSlot(bx, by, bz);
  if (found == slots_.byIndex.end()) slots_.byIndex[packed] = slot;
  recent->x = bx;
  recent->y = by;
  recent->z = bz;
  recent->slot = slot;
  return slot;
}

TZVIntake::Slot* TZVIntake::newSlot(int bx, int by, int bz) {
  GridIndex index(bx, by, bz);
  const String key = tzv_layout::blockKey(&index);
  OutputStreamBlock* block = points_->blocks->get(key);
  if (block == nullptr) {
    block = new OutputStreamBlock(setup_.storage,
                                  tzv_layout::blockFileName(setup_.temporaryPrefix, &index),
                                  points_->blockGrid.get(), index.copy(), points_->buffers.get());
    points_->blocks->set(key, block);
  }
  const Coordinate* origin = block->getOrigin();
  auto slot = std::make_unique<Slot>();
  slot->block = block;
  slot->ox = origin->getX();
  slot->oy = origin->getY();
  slot->oz = origin->getZ();
  slot->number = static_cast<int>(slots_.all.size());
  slot->owner = slot->number % owners_;
  slots_.all.push_back(std::move(slot));
  slots_.bytesSinceFlush.push_back(0);
  return slots_.all.back().get();
}

// ---- The appends (one task per worker, or on the caller)

void TZVIntake::appendOwned(const Batch& batch, int owner, int from, int to) {
  const size_t stride = static_cast<size_t>(batch.stride);
  // The staged doubles become the record's floats.
  const size_t recordLength = static_cast<size_t>(batch.recordLength);
  const size_t valueBytes = recordLength - tzv_layout::kRecordCoordinateBytes;
  // Most records go straight into the buffer, their values copied as two words (the staged
  // values have room past their end, the buffer's piece has it too).
  const bool wordCopy = valueBytes <= 16;
  std::vector<uint8_t> record(recordLength);
  static_assert(std::endian::native == std::endian::little);
  // A point counts in its block once its record is appended whole.
  int i = from;
  try {
    for (; i < to; ++i) {
      const uint8_t* staged = batch.staged.data() + static_cast<size_t>(i) * stride;
      const Slot* slot = slotIn(staged);
      if (slot->owner != owner) continue;
      double xyz[3];
      std::memcpy(xyz, staged, sizeof xyz);
      OutputStreamBlock* block = slot->block;
      const float offsets[3] = {static_cast<float>(xyz[0] - slot->ox),
                                static_cast<float>(xyz[1] - slot->oy),
                                static_cast<float>(xyz[2] - slot->oz)};
      BlockMemoryBuffer* out = block->getOutputStream();
      uint8_t* at =
          wordCopy ? out->claim(recordLength, tzv_layout::kRecordCoordinateBytes + 16) : nullptr;
      if (at != nullptr) {
        std::memcpy(at, offsets, sizeof offsets);
        uint64_t words[2];
        std::memcpy(words, staged + kStagedHead, sizeof words);
        std::memcpy(at + tzv_layout::kRecordCoordinateBytes, words, sizeof words);
      } else {
        std::memcpy(record.data(), offsets, sizeof offsets);
        std::memcpy(record.data() + tzv_layout::kRecordCoordinateBytes, staged + kStagedHead,
                    valueBytes);
        out->append(record.data(), recordLength);
      }
      block->countPoint();
    }
  } catch (...) {
    progress_[owner] = Progress{i, std::current_exception()};
    throw;
  }
  progress_[owner] = Progress{to, nullptr};
}

}  // namespace halvorn_pointcloud_format_tzv
