#include "halvorn_pointcloud_format_tzv/tzv_intake.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/threads.h>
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

// floor((v - p0) / c), which must be a signed 32-bit number.
inline int cellIn(double v, double p0, double c) {
  const double q = (v - p0) / c;
  // Without a branch: points on both sides of the origin would make it hard to predict.
  const int t = static_cast<int>(q);
  return t - static_cast<int>(static_cast<double>(t) > q);
}

// Doubles as unsigned numbers in the order of their values (-0.0 just below 0.0).
uint64_t orderedBits(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double fromOrderedBits(uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

// The least and the greatest finite v whose cell floor((v - p0) / c) is a signed 32-bit number (lo
// above hi when there is none): (v - p0) / c, rounded, never falls as v grows, so each bound is
// where a one-sided test changes, found by halving the doubles between its ends.
void cellLimits(double p0, double c, double* lo, double* hi) {
  const auto lowest = [&](auto holds) {
    // The first value from which holds(v) is true, +inf for none.
    uint64_t bad = orderedBits(-std::numeric_limits<double>::max());
    uint64_t good = orderedBits(std::numeric_limits<double>::max());
    if (!holds(fromOrderedBits(good))) return std::numeric_limits<double>::infinity();
    if (holds(fromOrderedBits(bad))) return fromOrderedBits(bad);
    while (good - bad > 1) {
      const uint64_t mid = bad + (good - bad) / 2;
      (holds(fromOrderedBits(mid)) ? good : bad) = mid;
    }
    return fromOrderedBits(good);
  };
  *lo = lowest([&](double v) { return (v - p0) / c >= -2147483648.0; });
  // The least value from which the cell is too high, and the double below it.
  const double tooHigh = lowest([&](double v) { return !((v - p0) / c < 2147483648.0); });
  *hi = std::nextafter(tooHigh, -std::numeric_limits<double>::infinity());
}

}  // namespace

// The intake's own thread: it routes and takes the batches the caller hands it, one after the
// other. After a batch failed, it drops the batches handed after it and keeps the error for the
// caller.
class TZVIntake::Router {
 public:
  explicit Router(TZVIntake* intake) : intake_(intake) {}
  ~Router() {
    {
      platform::MutexLock hold(mutex_);
      queue_.clear();
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Starts the thread; false, with one line on standard error, when it cannot be started (the
  // caller then takes every batch itself).
  bool start() {
    std::string reason;
    if (platform::StartThread([this] { run(); }, &thread_, &reason)) return true;
    std::fprintf(stderr,
                 "TZVWriter: the intake's thread could not be started (%s); the points are "
                 "routed on the caller\n",
                 reason.c_str());
    std::fflush(stderr);
    return false;
  }

  // Hands the batch over after those before. When one of them failed, the batch stays the
  // caller's and the error is returned (the router is then idle).
  std::exception_ptr hand(Batch* batch) {
    {
      platform::MutexLock hold(mutex_);
      if (error_) return std::exchange(error_, nullptr);
      queue_.push_back(batch);
      ++received_;
    }
    wake_.notify_one();
    return nullptr;
  }

  // Returns once every batch handed is taken (the router idle), with the error of one that
  // failed, if any.
  std::exception_ptr wait() {
    platform::MutexLock hold(mutex_);
    while (busy_ || !queue_.empty()) done_.wait(hold.Native());
    return std::exchange(error_, nullptr);
  }

  // Drops the batches not yet begun and waits for the one in hand; forgets an error.
  void discard() {
    platform::MutexLock hold(mutex_);
    queue_.clear();
    while (busy_) done_.wait(hold.Native());
    error_ = nullptr;
  }

  // Returns once `count` batches are released.
  void waitReleased(int64_t count) {
    platform::MutexLock hold(mutex_);
    while (released_ < count) done_.wait(hold.Native());
  }

  // A batch may be staged again (called by whoever took it).
  void released() {
    {
      platform::MutexLock hold(mutex_);
      ++released_;
    }
    done_.notify_all();
  }

  // While idle: every batch handed counts as released.
  void resync(int64_t handed) {
    platform::MutexLock hold(mutex_);
    received_ = released_ = handed;
  }

 private:
  void run() {
    platform::MutexLock hold(mutex_);
    for (;;) {
      while (queue_.empty() && !stopping_) wake_.wait(hold.Native());
      if (queue_.empty()) return;
      Batch* const batch = queue_.front();
      queue_.pop_front();
      busy_ = true;
      hold.unlock();
      std::exception_ptr error;
      try {
        intake_->route(batch);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      busy_ = false;
      if (error) {
        // The batches after it are dropped; the caller drops what it staged too.
        error_ = error;
        queue_.clear();
        released_ = received_;
      }
      done_.notify_all();
    }
  }

  TZVIntake* const intake_;
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Batch*> queue_ KV_GUARDED_BY(mutex_);
  // A batch is being routed or taken.
  bool busy_ KV_GUARDED_BY(mutex_) = false;
  bool stopping_ KV_GUARDED_BY(mutex_) = false;
  std::exception_ptr error_ KV_GUARDED_BY(mutex_);
  int64_t received_ KV_GUARDED_BY(mutex_) = 0;
  int64_t released_ KV_GUARDED_BY(mutex_) = 0;
  // Started by start, joined by the destructor.
  std::thread thread_;
};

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
  if (setup_.workers->threads() > 1) {
    auto router = std::make_unique<Router>(this);
    if (router->start()) router_ = std::move(router);
  }
}

TZVIntake::~TZVIntake() { drop(); }

int TZVIntake::owners() const {
  // The threads but the router's, which routes the next batch meanwhile.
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

void TZVIntake::failPoint(const double xyz[3], const CloudPoint* point, const String& reason) {
  // Its lines after those of the points before.
  if (Console::logging) settle();
  CloudPoint named;
  if (point == nullptr) {
    named.setX(xyz[0]);
    named.setY(xyz[1]);
    named.setZ(xyz[2]);
    point = &named;
  }
  // As Assert::fail tells it, as a refusal; the notice line only for the first, so that a cloud
  // with many points outside the range does not print a line for each on standard output.
  const String text =
      refusedPointText(points_->pointCount.addInt(1).toString(), point, setup_.outputPath, reason);
  const bool first = !refusedBefore_;
  refusedBefore_ = true;
  throw RefusedPoint(first ? halvorn_system_runtime::wide2narrow(text)
                           : halvorn_system_runtime::narrowText(text));
}

uint8_t* TZVIntake::stage(const double xyz[3], const CloudPoint* point) {
  const double x = xyz[0], y = xyz[1], z = xyz[2];
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z))) {
    failPoint(xyz, point, kNotFiniteReason);
  }
  if (points_->tileGrid == nullptr) makeGrids(x, y, z, point);
  // The tile index is checked before anything of the point is taken; the router computes it.
  const IndexLimits& in = limits_;
  if (!(x >= in.lo[0] && x <= in.hi[0] && y >= in.lo[1] && y <= in.hi[1] && z >= in.lo[2] &&
        z <= in.hi[2])) {
    failPoint(xyz, point, u"its tile index leaves the signed 32-bit range");
  }
  // Attributes added after begin still go into the records.
  if (encoder_.fields() != setup_.attributes->elements().size()) {
    settle();
    encoder_.plan(setup_.attributes, setup_.colorAttribute, setup_.intensityAttribute);
  }
  if (filled_ == 0) startBatch();
  Batch& batch = batches_[current_];
  uint8_t* at = batch.staged.data() + static_cast<size_t>(filled_) * batch.stride;
  std::memcpy(at, xyz, 3 * sizeof(double));
  return at + kStagedHead;
}

void TZVIntake::add(const CloudPoint* point) {
  const double xyz[3] = {point->getX(), point->getY(), point->getZ()};
  encoder_.encode(point, stage(xyz, point));
  points_->pointCount = points_->pointCount.addInt(1);
  staged();
}

void TZVIntake::add(const double xyz[3], const uint8_t* values) {
  uint8_t* at = stage(xyz, nullptr);
  std::memcpy(at, values,
              static_cast<size_t>(encoder_.recordLength() - tzv_layout::kRecordCoordinateBytes));
  points_->pointCount = points_->pointCount.addInt(1);
  staged();
}

void TZVIntake::makeGrids(double x, double y, double z, const CloudPoint* point) {
  const double cellSize = setup_.metricCellSize;
  double cx = cellSize, cy = cellSize;
  const double cz = cellSize;
  if (setup_.geographic) {
    cx = cellSize / ((Numbers::cos((y / 180.0) * 3.141592653589793) * 40000000.0) / 360.0);
    cy = cellSize / 111111.11111111111;
  }
  const double xyz[3] = {x, y, z};
  for (double size : {cx, cy, cz}) {
    if (!(std::isfinite(size) && size > 0.0)) {
      failPoint(xyz, point,
                u"the first point gives the tile size " + Strings::fromDouble(size) +
                    u", which is not a positive finite number");
    }
  }
  if (setup_.geographic) {
    writer_log::log(u"Local geographic lon " + Strings::fromDouble(x));
    writer_log::log(u"Local geographic lat " + Strings::fromDouble(y));
    writer_log::log(u"Local meters/deg lon " + Strings::fromDouble(1.0 / cx));
    writer_log::log(u"Local meters/deg lat " + Strings::fromDouble(1.0 / cy));
  }
  points_->tileGrid = std::make_unique<Grid>(new Coordinate(x, y, z), new Coordinate(cx, cy, cz));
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
  const double origin[3] = {p0->getX(), p0->getY(), p0->getZ()};
  const double size[3] = {cx, cy, cz};
  for (int i = 0; i < 3; ++i) cellLimits(origin[i], size[i], &limits_.lo[i], &limits_.hi[i]);
}

int64_t TZVIntake::nextDue(int64_t taken, bool logging) const {
  const auto next = [taken](int64_t every) { return (taken / every + 1) * every; };
  const int64_t flush = next(setup_.flushInterval);
  return logging ? std::min(flush, next(setup_.logInterval)) : flush;
}

void TZVIntake::startBatch() {
  // The buffer's batch before must be collected.
  if (router_ != nullptr && handed_ >= kStagedBuffers) {
    router_->waitReleased(handed_ - kStagedBuffers + 1);
  }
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

void TZVIntake::handOver() {
  Batch* batch = &batches_[current_];
  batch->count = filled_;
  filled_ = 0;
  current_ = (current_ + 1) % kStagedBuffers;
  ++handed_;
  if (router_ != nullptr) {
    std::exception_ptr error = router_->hand(batch);
    // With the log on, the line or the flush due at the batch's last point comes in its call,
    // before anything the host prints after it.
    const int64_t added = points_->pointCount.value();
    if (!error && Console::logging &&
        (added % setup_.logInterval == 0 || added % setup_.flushInterval == 0)) {
      error = router_->wait();
    }
    if (error) raiseRouted(error);
    return;
  }
  try {
    route(batch);
  } catch (...) {
    raiseRouted(std::current_exception());
  }
}

void TZVIntake::raiseRouted(std::exception_ptr error) {
  // Nothing runs but the caller: what is staged goes, and the count is that of the points kept.
  filled_ = 0;
  appending_ = nullptr;
  for (Batch& batch : batches_) batch.count = 0;
  if (router_ != nullptr) {
    router_->resync(handed_);
  } else {
    released_ = handed_;
  }
  points_->pointCount = ALong(taken_);
  // Without a point, the next one fixes the grids.
  if (taken_ == 0) {
    points_->tileGrid.reset();
    points_->blockGrid.reset();
  }
  std::rethrow_exception(error);
}

void TZVIntake::settle() {
  if (filled_ > 0) handOver();
  if (router_ != nullptr) {
    if (std::exception_ptr error = router_->wait()) raiseRouted(error);
  }
  try {
    collect();
  } catch (...) {
    raiseRouted(std::current_exception());
  }
}

void TZVIntake::drop() {
  if (router_ != nullptr) router_->discard();
  appends_.cancel();
  appending_ = nullptr;
  for (Batch& batch : batches_) batch.count = 0;
  filled_ = 0;
  if (router_ != nullptr) {
    router_->resync(handed_);
  } else {
    released_ = handed_;
  }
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

// ---- Routing and taking batches (the router, or the caller without one)

void TZVIntake::route(Batch* batch) {
  const Coordinate* p0 = points_->tileGrid->getOrigin();
  const Coordinate* c = points_->tileGrid->getCellSize();
  const double ox = p0->getX(), oy = p0->getY(), oz = p0->getZ();
  const double cx = c->getX(), cy = c->getY(), cz = c->getZ();
  const size_t stride = static_cast<size_t>(batch->stride);
  Box& box = batch->box;
  std::exception_ptr unrouted;
  int i = 0;
  try {
    for (uint8_t* at = batch->staged.data(); i < batch->count; ++i, at += stride) {
      double xyz[3];
      std::memcpy(xyz, at, sizeof xyz);
      // In range: the caller checked the coordinates against the limits.
      const int t[3] = {cellIn(xyz[0], ox, cx), cellIn(xyz[1], oy, cy), cellIn(xyz[2], oz, cz)};
      // Floor division by the 32 tiles of a block side.
      static_assert(tzv_layout::kTilesPerBlockSide == 32);
      const int bx = t[0] >> 5, by = t[1] >> 5, bz = t[2] >> 5;
      // Points in random order change blocks all the time: recent blocks are found first, with
      // one branch that the order of the points does not make hard to predict.
      RecentBlock& recent = slots_.recent[(static_cast<uint32_t>(bx) * 73856093u ^
                                           static_cast<uint32_t>(by) * 19349663u ^
                                           static_cast<uint32_t>(bz) * 83492791u) &
                                          (kRecentBlocks - 1)];
      Slot* slot = recent.slot;
      if (slot == nullptr || ((recent.x ^ bx) | (recent.y ^ by) | (recent.z ^ bz)) != 0) {
        slot = slotOf(bx, by, bz, &recent);
      }
      std::memcpy(at + 24, &slot, sizeof slot);
      if (i == 0) {
        std::memcpy(box.lo, xyz, sizeof xyz);
        std::memcpy(box.hi, xyz, sizeof xyz);
      } else {
        // As Bounds::addXYZ: an equal value leaves the corner as it is.
        for (int a = 0; a < 3; ++a) {
          box.lo[a] = std::min(box.lo[a], xyz[a]);
          box.hi[a] = std::max(box.hi[a], xyz[a]);
        }
      }
    }
  } catch (...) {
    // A block that could not be made: the points before it are taken, the others dropped.
    unrouted = std::current_exception();
    batch->count = i;
  }
  take(batch);
  if (unrouted) {
    collect();
    std::rethrow_exception(unrouted);
  }
}

void TZVIntake::take(Batch* batch) {
  const bool logging = Console::logging;
  const int64_t due = nextDue(taken_, logging);
  const int64_t last = taken_ + batch->count;
  // A line due at the batch's last point comes from the counts, with the appends in flight.
  const bool flushDue = due <= last && due % setup_.flushInterval == 0;
  if (setup_.workers->threads() == 1 || due < last || flushDue) {
    takeHere(batch);
    return;
  }
  collect();
  count(*batch, 0, batch->count);
  boundsBefore_.reset(points_->bounds->copy());
  addBox(*batch);
  if (due == last) takeDue(logging);
  appending_ = batch;
  startAppends(*batch, 0, batch->count);
}

void TZVIntake::release(Batch* batch) {
  batch->count = 0;
  if (router_ != nullptr) {
    router_->released();
  } else {
    ++released_;
  }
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
  release(batch);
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
  release(std::exchange(appending_, nullptr));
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
  appending_ = nullptr;
  forgetEmptyBlocks();
  // The points after the one that failed are dropped (raiseRouted drops what is staged).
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
