#include "exporter_kovrane_tzv.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include <kovrane/halvorn_pointcloud_model/attributes.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/mutex.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using halvorn_system_storage::CppFS;

namespace {

// The intensity of a point: the signed 16-bit value moved to 0..65535.
constexpr int kIntensityShift = 32768;
// Bytes of a colour and an intensity in a record.
constexpr int kColorBytes = 3;
constexpr int kIntensityBytes = 2;

std::string utf8(std::u16string_view text) { return Strings::toUtf8(String(text)); }

std::string quoted(std::u16string_view path) { return "'" + utf8(path) + "'"; }

std::u16string_view folderOf(std::u16string_view path) {
  const size_t end = path.find_last_of(u"\\/");
  return end == std::u16string_view::npos ? std::u16string_view() : path.substr(0, end);
}

// The writer's text of a refused point ("Cannot add point <n> (...)") with the point's place in
// the stream as its number.
std::string renumbered(std::string text, int64_t number) {
  static const std::string prefix = "Cannot add point ";
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return text;
  const size_t digits = at + prefix.size();
  size_t end = digits;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  text.replace(digits, end - digits, std::to_string(number));
  return text;
}

// The lock file beside an output, held while an export writes it.
std::u16string lockFileOf(std::u16string_view path) { return std::u16string(path) + u".lock"; }

// Why a lock file could not be taken, for a refusal other than "held".
std::string lockRefusal(const platform::Status& status) {
  if (status.cause() == platform::ErrorCause::kIsFolder) return "it is a folder";
  if (status.cause() == platform::ErrorCause::kUnusableFile && status.detail() != nullptr) {
    return std::string("it is ") + status.detail();
  }
  return "it cannot be opened or locked: " + status.ToString();
}

}  // namespace

// The file system of the storage: it forwards every call and keeps, in words, the last failure
// of an operation that creates, writes, syncs or moves a file, and the last file that could not
// be opened for reading, so that the error the storage raises for it can be told with its
// cause. The level builders call it from several threads.
class ExporterKovraneTZV::CauseRecordingEnv : public platform::EnvWrapper {
 public:
  explicit CauseRecordingEnv(platform::Env* target) : EnvWrapper(target) {}

  // The cause for the raised error `error`, or an empty text; forgets what was seen. A file
  // that did not open for reading is told only for an error that names it: many such opens
  // are probes whose failure is an answer (a missing file has the length -1).
  std::string takeCause(const std::string& error) {
    platform::MutexLock hold(mutex_);
    std::string cause = std::exchange(cause_, std::string());
    const std::string unread = std::exchange(unreadFile_, std::string());
    std::string unreadCause = std::exchange(unreadCause_, std::string());
    if (!unread.empty() && error.find(unread) != std::string::npos) return unreadCause;
    return cause;
  }

  platform::Status OpenFile(std::u16string_view path, platform::FileAccess access,
                            platform::FileDisposition disposition,
                            std::unique_ptr<platform::File>* result) override {
    return noteOpen(path, access, target()->OpenFile(path, access, disposition, result), result);
  }
  // The storage's own files are opened and made through these.
  platform::Status OpenFileNoFollow(std::u16string_view path, platform::FileAccess access,
                                    platform::FileDisposition disposition,
                                    std::unique_ptr<platform::File>* result) override {
    return noteOpen(path, access, target()->OpenFileNoFollow(path, access, disposition, result),
                    result);
  }
  // Env's own runs its steps through this wrapper; the file is told by the name it is made for.
  platform::Status CreateFreshFile(std::u16string_view path,
                                   std::unique_ptr<platform::File>* result) override {
    return noteOpen(path, platform::FileAccess::kReadWrite, Env::CreateFreshFile(path, result),
                    result);
  }
  platform::Status MoveFile(std::u16string_view from, std::u16string_view to) override {
    return noteMove(from, to, target()->MoveFile(from, to));
  }
  // Env's ReplaceFile runs its three steps through these, so each failure is told as its own.
  platform::Status SyncFile(std::u16string_view path) override {
    return noteSync("syncing " + quoted(path), target()->SyncFile(path));
  }
  platform::Status RenameOver(std::u16string_view from, std::u16string_view to) override {
    return noteMove(from, to, target()->RenameOver(from, to));
  }
  platform::Status SyncFolder(std::u16string_view path) override {
    return noteSync("syncing the folder " + quoted(path), target()->SyncFolder(path));
  }

 private:
  // Notes the failure of an open of `path` for `access`, or wraps the file opened for writing.
  platform::Status noteOpen(std::u16string_view path, platform::FileAccess access,
                            platform::Status status, std::unique_ptr<platform::File>* result) {
    if (access == platform::FileAccess::kRead) {
      if (!status) {
        platform::MutexLock hold(mutex_);
        unreadFile_ = quoted(path);
        unreadCause_ = unreadFile_ + " cannot be opened: " + status.ToString();
      }
      return status;
    }
    if (!status) {
      noteOpenFailure(path, status);
    } else {
      *result = std::make_unique<WrittenFile>(this, std::u16string(path), std::move(*result));
    }
    return status;
  }

  // A file open for writing: its write, flush and close failures are noted (a copy's only when
  // writing failed, as reads are not).
  class WrittenFile : public platform::FileWrapper {
   public:
    WrittenFile(CauseRecordingEnv* env, std::u16string path, std::unique_ptr<platform::File> file)
        : FileWrapper(std::move(file)), env_(env), path_(std::move(path)) {}
    platform::Status Write(const void* data, size_t count) override {
      return env_->noteWrite(path_, target()->Write(data, count));
    }
    platform::Status WriteAt(uint64_t offset, const void* data, size_t count) override {
      return env_->noteWrite(path_, target()->WriteAt(offset, data, count));
    }
    platform::Status CopyRangeFrom(platform::File* source, uint64_t sourceOffset, uint64_t offset,
                                   uint64_t count, platform::RangeCopy* result) override {
      platform::Status status =
          target()->CopyRangeFrom(source, sourceOffset, offset, count, result);
      return result->sourceFailed ? status : env_->noteWrite(path_, status);
    }
    platform::Status Truncate() override { return env_->noteWrite(path_, target()->Truncate()); }
    platform::Status Flush() override { return env_->noteWrite(path_, target()->Flush()); }
    platform::Status Close() override { return env_->noteWrite(path_, target()->Close()); }

   private:
    CauseRecordingEnv* env_;
    std::u16string path_;
  };

  void note(std::string cause) {
    platform::MutexLock hold(mutex_);
    cause_ = std::move(cause);
  }
  void noteOpenFailure(std::u16string_view path, const platform::Status& status) {
    const std::u16string_view folder = folderOf(path);
    switch (status.cause()) {
      case platform::ErrorCause::kNotFound:
      case platform::ErrorCause::kPathNotFound:
        note("the folder " + quoted(folder) + " does not exist");
        return;
      case platform::ErrorCause::kAccessDenied:
        note(target()->PathExists(path) ? "the file " + quoted(path) + " cannot be written"
                                        : "the folder " + quoted(folder) + " cannot be written");
        return;
      case platform::ErrorCause::kDiskFull:
        note("the disk is full (creating " + quoted(path) + ")");
        return;
      default:
        note("creating " + quoted(path) + " failed: " + status.ToString());
    }
  }
  platform::Status noteWrite(std::u16string_view path, platform::Status status) {
    if (status.cause() == platform::ErrorCause::kDiskFull) {
      note("the disk is full (writing " + quoted(path) + ")");
    } else if (!status) {
      note("writing " + quoted(path) + " failed: " + status.ToString());
    }
    return status;
  }
  platform::Status noteSync(const std::string& what, platform::Status status) {
    if (!status) note(what + " failed: " + status.ToString());
    return status;
  }
  platform::Status noteMove(std::u16string_view from, std::u16string_view to,
                            platform::Status status) {
    if (!status) {
      note(quoted(from) + " cannot be moved to " + quoted(to) + ": " + status.ToString());
    }
    return status;
  }

  platform::Mutex mutex_;
  std::string cause_ KV_GUARDED_BY(mutex_);
  // The quoted name of the last file that did not open for reading, and why.
  std::string unreadFile_ KV_GUARDED_BY(mutex_);
  std::string unreadCause_ KV_GUARDED_BY(mutex_);
};

void ExporterKovraneTZV::StorageDeleter::operator()(FileStorage* storage) const {
  try {
    storage->closeAll();
  } catch (...) {
  }
  delete storage;
}

ExporterKovraneTZV::ExporterKovraneTZV() : hostEnv_(platform::Env::Current()) {
  ExporterKovraneTZV::reset();
}

// The members then go in their declared order.
ExporterKovraneTZV::~ExporterKovraneTZV() { releaseWriter(true); }

void ExporterKovraneTZV::reset() {
  PointCloudExporterBase::reset();
  streamFailure_.clear();
  streamOpen_ = false;
  streamPath_.clear();
  givenPoints_ = refusedPoints_ = nullPoints_ = 0;
  toldOutside_ = false;
  pass1SawPoints_ = false;
  estimateStarted_ = false;
  writerStarted_ = false;
  estimatedCellSize_ = 0.0;
  pass1Flags_ = 0;
  releaseOwnObjects();
}

void ExporterKovraneTZV::releaseOwnObjects() {
  releaseWriter(true);
  estimate_.reset();
  estimateStarted_ = false;
  currentPoint_.reset();
  attributeList_.reset();
  clearAttributes();
  releaseOutputLock();
}

bool ExporterKovraneTZV::lockOutput(std::u16string_view path) {
  if (outputLock_ != nullptr && lockedPath_ == path) return true;
  // A writer of another stream is released under the lock that covers its files.
  releaseWriter(true);
  releaseOutputLock();
  const std::u16string lockFile = lockFileOf(path);
  std::unique_ptr<platform::FileLock> lock;
  const platform::Status status = hostEnv_->LockFile(lockFile, &lock);
  if (status.cause() == platform::ErrorCause::kLocked) {
    fail("the file " + quoted(path) + " is being written by another export (its lock file " +
         quoted(lockFile) + " is held)");
    return false;
  }
  if (!status) {
    // A lock file that cannot be made in a missing or read-only folder leaves the export to fail
    // where it makes its own files, with their cause. Anything else under the name refuses it.
    platform::FileAttributes existing;
    const bool noFolderToWrite = status.cause() == platform::ErrorCause::kPathNotFound ||
                                 (status.cause() == platform::ErrorCause::kAccessDenied &&
                                  !hostEnv_->GetAttributes(lockFile, &existing));
    if (noFolderToWrite) return true;
    fail("the lock file " + quoted(lockFile) + " cannot be used: " + lockRefusal(status));
    return false;
  }
  outputLock_ = std::move(lock);
  lockedPath_ = path;
  return true;
}

void ExporterKovraneTZV::releaseOutputLock() {
  outputLock_.reset();
  lockedPath_.clear();
}

void ExporterKovraneTZV::releaseWriter(bool discardBlocks) {
  try {
    if (writer_ != nullptr && discardBlocks && storage_ != nullptr && writer_->isBegun()) {
      // The writer never finished: its block files can never be used.
      for (const OutputStreamBlock* block : writer_->getBlockMap()->values()) {
        storage_->deleteFile(block->getFileName());
      }
    }
  } catch (...) {
  }
  writer_.reset();
  writerStarted_ = false;
  storage_.reset();
  storageEnv_.reset();
}

void ExporterKovraneTZV::tell(const std::string& text) {
  std::string line = utf8(kModuleName) + ": " + text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

int ExporterKovraneTZV::fail(const std::string& cause) {
  tell(cause);
  return setLastError(kFailure, kFailureText);
}

int ExporterKovraneTZV::refuseOutsideStream() {
  if (toldOutside_) return setLastError(kFailure, kFailureText);
  toldOutside_ = true;
  return fail(
      "a point outside a started stream (more are refused without a line until a stream "
      "starts)");
}

int ExporterKovraneTZV::refusePoint(const std::string& cause) {
  ++refusedPoints_;
  if (refusedPoints_ > kNamedRefusals) return setLastError(kFailure, kFailureText);
  return fail(cause);
}

void ExporterKovraneTZV::openStream(std::u16string_view path) {
  streamOpen_ = true;
  streamPath_ = path;
  givenPoints_ = refusedPoints_ = nullPoints_ = 0;
  toldOutside_ = false;
}

int ExporterKovraneTZV::endRefusals() {
  if (refusedPoints_ == 0) return kSuccess;
  const int64_t taken = givenPoints_ - refusedPoints_ - nullPoints_;
  const std::string counts = std::to_string(refusedPoints_) + " of the " +
                             std::to_string(givenPoints_) + " points given to " +
                             quoted(streamPath_);
  if (taken <= 1) {
    // No cloud can come of what is left: the stream goes, with everything made for it.
    const int code = fail("only " + std::to_string(taken) + " point" + (taken == 1 ? "" : "s") +
                          " could be taken: " + counts + " were refused");
    dropFailedStream();
    return code;
  }
  tell(counts + " were refused" +
       (refusedPoints_ > kNamedRefusals
            ? " (the first " + std::to_string(kNamedRefusals) + " are named above)"
            : std::string()));
  return kSuccess;
}

std::string ExporterKovraneTZV::raisedCause() {
  std::string cause;
  try {
    throw;
  } catch (const std::exception& error) {
    cause = error.what();
  } catch (...) {
    cause = "an unknown error";
  }
  if (storageEnv_ != nullptr) {
    const std::string storageCause = storageEnv_->takeCause(cause);
    if (!storageCause.empty()) cause += ": " + storageCause;
  }
  return cause;
}

int ExporterKovraneTZV::failRaised() { return fail(raisedCause()); }

int ExporterKovraneTZV::failStream(const std::string& cause) {
  streamFailure_ = cause;
  return fail(cause);
}

void ExporterKovraneTZV::dropFailedStream() {
  streamFailure_.clear();
  streamOpen_ = false;
  currentPoint_.reset();
  estimateStarted_ = false;
  estimate_.reset();
  // What the writer took can never become the file.
  releaseWriter(true);
  releaseOutputLock();
}

int ExporterKovraneTZV::endFailedStream() {
  const std::string cause = streamFailure_;
  dropFailedStream();
  return fail(cause);
}

TileSizeEstimate* ExporterKovraneTZV::getTileSizeEstimate() {
  if (estimate_ == nullptr) {
    estimate_ = std::make_unique<TileSizeEstimate>(1.0, 1.0, 1.0, kBaseTileSize);
  }
  return estimate_.get();
}

TZVWriter* ExporterKovraneTZV::getWriter() {
  if (writer_ == nullptr) createWriter();
  return writer_.get();
}

TZVWriter* ExporterKovraneTZV::createWriter() {
  String crs;
  if (getEPSGCode() >= 0) crs = Strings::fromInt(getEPSGCode());
  const double cellSize = estimatedCellSize_ > 0.0 ? estimatedCellSize_ : kDefaultCellSize;
  const char16_t* path = getOutputPath();
  if (path == nullptr || *path == u'\0') return nullptr;
  releaseWriter(true);
  storageEnv_ = std::make_unique<CauseRecordingEnv>(hostEnv_);
  // The output folder may be one that others write.
  storage_.reset(new CppFS(storageEnv_.get(), CppFS::kOwnFiles));
  writer_ =
      std::make_unique<TZVWriter>(storage_.get(), path, Strings::NULL_STRING, crs, false, cellSize);
  writer_->setDensityFilterLevel0(true);
  return writer_.get();
}

void ExporterKovraneTZV::setAttribute(int position, PointAttribute* attribute) {
  std::unique_ptr<PointAttribute> taken(attribute);
  if (position < 0) return;
  const size_t at = static_cast<size_t>(position);
  if (attributeTable_.size() <= at) attributeTable_.resize(at + 1);
  if (attributeTable_[at].get() == attribute) {
    taken.release();
    return;
  }
  attributeTable_[at] = std::move(taken);
}

PointAttribute* ExporterKovraneTZV::attributeAt(int position) const {
  const size_t at = static_cast<size_t>(position);
  return at < attributeTable_.size() ? attributeTable_[at].get() : nullptr;
}

void ExporterKovraneTZV::clearAttributes() {
  // A writer holds the attributes it was given: it goes first.
  if (writer_ != nullptr) releaseWriter(true);
  attributeTable_.clear();
}

void ExporterKovraneTZV::setAttributeList(AList<PointAttribute*>* list) {
  if (list != attributeList_.get()) attributeList_.reset(list);
}

void ExporterKovraneTZV::setCurrentPoint(CloudPoint* point) {
  if (point != currentPoint_.get()) currentPoint_.reset(point);
}

void ExporterKovraneTZV::addToWriter(int position, std::unique_ptr<PointAttribute> attribute) {
  PointAttribute* held = attribute.get();
  setAttribute(position, attribute.release());
  writer_->addAttribute(held);
}

void ExporterKovraneTZV::appendToList(PointAttribute* attribute) {
  attribute->setIndex(attributeList_->size());
  attributeList_->add(attribute);
}

int ExporterKovraneTZV::prepareAttributes() {
  try {
    setAttributeList(new AList<PointAttribute*>());
    const String description = Strings::NULL_STRING;
    auto make = [&](const char16_t* name, int type, AttributeValue* defaultValue) {
      std::unique_ptr<AttributeValue> value(defaultValue);
      auto attribute = std::make_unique<PointAttribute>(name, description, type, value.get());
      value.release();
      return attribute;
    };
    if ((pass1Flags_ & CloudFlagRGB) != 0) {
      addToWriter(kColor, make(u"Color", AttributeType::Color, AttributeValue::createColor(0)));
    }
    if ((pass1Flags_ & CloudFlagIntensity) != 0) {
      addToWriter(kIntensity,
                  make(u"Intensity", AttributeType::Int2, AttributeValue::createInt2(0)));
    }
    if ((pass1Flags_ & CloudFlagClassification) != 0) {
      addToWriter(kClassification,
                  make(u"Classification", AttributeType::Int1, AttributeValue::createInt1(0)));
      appendToList(attributeAt(kClassification));
    }
    if ((pass1Flags_ & CloudFlagNormals) != 0) {
      const char16_t* names[] = {u"NormalX", u"NormalY", u"NormalZ"};
      for (int i = 0; i < 3; ++i) {
        addToWriter(kNormalX + i,
                    make(names[i], AttributeType::Float4, AttributeValue::createFloat4(0.0f)));
      }
      for (int i = 0; i < 3; ++i) appendToList(attributeAt(kNormalX + i));
    }
    setCurrentPoint(CloudPoint::create(attributeList_.get()));
    placeRecordValues();
    return succeed();
  } catch (...) {
    currentPoint_.reset();
    clearAttributes();
    attributeList_.reset();
    return failRaised();
  }
}

void ExporterKovraneTZV::placeRecordValues() {
  std::fill(std::begin(valueAt_), std::end(valueAt_), -1);
  int offset = 0;
  for (const PointAttribute* attribute : writer_->getAttributes()->elements()) {
    for (int position = kColor; position <= kNormalZ; ++position) {
      if (attributeAt(position) == attribute) valueAt_[position] = offset;
    }
    offset += attribute->getTypeByteSize();
  }
  recordValues_.assign(static_cast<size_t>(offset) + sizeof(uint64_t), 0);
}

int ExporterKovraneTZV::startStream(const char16_t* path) {
  // The open stream keeps its points, its path and its files.
  if (streamOpen_) {
    return fail("the stream of " + quoted(streamPath_) +
                " is open: end it (ztioEndStream) or discard it (ztioDiscardStream) before a "
                "stream is started");
  }
  if (getPass() == 1) {
    try {
      if (getTileSizeEstimate() == nullptr) return fail("no tile-size estimate");
    } catch (...) {
      return failRaised();
    }
    // Kept for the texts of refused points; the output path is set by pass 2.
    pass1Path_ = path != nullptr ? path : u"";
    // A second export of the name stops here, before reading a point.
    if (!pass1Path_.empty() && !lockOutput(pass1Path_)) return kFailure;
    openStream(pass1Path_);
    return succeed();
  }
  if (path == nullptr) return fail("no output path");
  PointCloudExporterBase::startStream(path);
  // A stream of this exporter that never ended leaves nothing for this one.
  currentPoint_.reset();
  clearAttributes();
  if (*path == u'\0') return fail("no output path");
  // Before any file of the output is made.
  if (!lockOutput(path)) return kFailure;
  if (getPass() == 2 && estimatedCellSize_ <= 0.0 && !pass1SawPoints_) {
    // The default cell size would cut a cloud of any extent into a block file per point.
    releaseOutputLock();
    return fail("pass 2 of " + quoted(path) +
                " has no cell size: no pass 1 of this export received points (run pass 1 over "
                "the same points first)");
  }
  try {
    if (getWriter() == nullptr) return fail("no output path");
  } catch (...) {
    const int code = failRaised();
    releaseWriter(true);
    return code;
  }
  const int code = prepareAttributes();
  if (code == kSuccess) openStream(path);
  return code;
}

int ExporterKovraneTZV::startStreamA(const char*) {
  return fail(
      "an 8-bit output path starts no stream of this exporter: start it with "
      "ztioStartStreamW");
}

int ExporterKovraneTZV::addCloud(uint32_t cloudFlags, const char16_t*, const double* transform,
                                 int32_t, uint32_t) {
  setTransform(transform);
  if (getPass() == 1) {
    pass1Flags_ |= cloudFlags;
  } else {
    setCloudFlags(cloudFlags);
  }
  return succeed();
}

int ExporterKovraneTZV::addPoint(const double xyz[3], const uint8_t rgb[3], int16_t intensity,
                                 const float normal[3], uint8_t classification) {
  if (!streamOpen_) return refuseOutsideStream();
  ++givenPoints_;
  if (xyz == nullptr) return refusePoint("a point without coordinates");
  // The stream failed already: its end says why.
  if (!streamFailure_.empty()) return setLastError(kFailure, kFailureText);
  double p[3];
  transformPoint(xyz, p);
  if (getPass() == 1) return addToEstimate(p);

  // Only a stream whose start prepared the attributes has a point to fill.
  if (currentPoint_ == nullptr) return fail("a point outside a started stream");
  if (!writerStarted_) {
    try {
      TZVWriter* writer = getWriter();
      if (writer == nullptr) return fail("no output path");
      writer->begin(nullptr);
      writerStarted_ = true;
    } catch (...) {
      return failStream(raisedCause());
    }
  }
  try {
    // The values as the record holds them, little-endian: those the clouds do not give stay as
    // the point before left them (a normal), or are the attributes' defaults (0).
    uint8_t* values = recordValues_.data();
    const auto put = [values](int at, uint32_t bits, int bytes) {
      for (int i = 0; i < bytes; ++i) values[at + i] = static_cast<uint8_t>(bits >> (8 * i));
    };
    const uint32_t flags = getCloudFlags();
    if (const int at = valueAt_[kColor]; at >= 0) {
      const bool given = (flags & CloudFlagRGB) != 0 && rgb != nullptr;
      put(at, given ? (rgb[0] << 16) | (rgb[1] << 8) | rgb[2] : 0, kColorBytes);
    }
    if (const int at = valueAt_[kIntensity]; at >= 0) {
      const int value = (flags & CloudFlagIntensity) != 0 ? intensity + kIntensityShift : 0;
      put(at, static_cast<uint32_t>(value), kIntensityBytes);
    }
    if (const int at = valueAt_[kClassification]; at >= 0) put(at, classification, 1);
    if (normal != nullptr) {
      for (int i = 0; i < 3; ++i) {
        if (const int at = valueAt_[kNormalX + i]; at >= 0) {
          put(at, std::bit_cast<uint32_t>(normal[i]), sizeof(float));
        }
      }
    }
    writer_->addPoint(p, values);
  } catch (const RefusedPoint&) {
    // The writer keeps every point before it: the stream goes on.
    return refusePoint(renumbered(raisedCause(), givenPoints_));
  } catch (...) {
    // The writer may have lost points: no file can come of the stream.
    return failStream(raisedCause());
  }
  return succeed();
}

int ExporterKovraneTZV::addNullPoint() {
  if (!streamOpen_) return refuseOutsideStream();
  ++givenPoints_;
  ++nullPoints_;
  return succeed();
}

int ExporterKovraneTZV::addToEstimate(const double p[3]) {
  if (!estimateStarted_) [[unlikely]] {
    const int code = startEstimate();
    if (code != kSuccess) return code;
  }
  // Refused as the writer refuses it in pass 2, so that it takes no part in the estimate.
  if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) [[unlikely]] {
    return refuseNotFinite(p);
  }
  try {
    estimate_->take(p[0], p[1], p[2]);
  } catch (...) {
    // The estimate cannot go on without the point.
    return failStream(raisedCause());
  }
  return succeed();
}

int ExporterKovraneTZV::startEstimate() {
  try {
    TileSizeEstimate* estimate = getTileSizeEstimate();
    if (estimate == nullptr) return fail("no tile-size estimate");
    estimate->begin(nullptr);
    estimateStarted_ = true;
  } catch (...) {
    return failStream(raisedCause());
  }
  return kSuccess;
}

int ExporterKovraneTZV::refuseNotFinite(const double p[3]) {
  try {
    CloudPoint point;
    point.setX(p[0]);
    point.setY(p[1]);
    point.setZ(p[2]);
    return refusePoint(utf8(refusedPointText(Strings::fromLong(givenPoints_), &point,
                                             String(pass1Path_), kNotFiniteReason)));
  } catch (...) {
    return failRaised();
  }
}

int ExporterKovraneTZV::endStream() {
  if (!streamOpen_) return fail("no stream is open to end");
  if (!streamFailure_.empty()) return endFailedStream();
  if (getPass() != 1 && writer_ != nullptr && writerStarted_) {
    // The intake's thread may still have lost points it was taking in.
    try {
      writer_->settle();
    } catch (...) {
      streamFailure_ = raisedCause();
      return endFailedStream();
    }
  }
  if (const int code = endRefusals(); code != kSuccess) return code;
  streamOpen_ = false;
  switch (getPass()) {
    case 1:
      return endPass1();
    case 2:
      return endPass2();
    default:
      // No file comes of this pass: what the writer spilled goes.
      currentPoint_.reset();
      releaseWriter(true);
      releaseOutputLock();
      return succeed();
  }
}

int ExporterKovraneTZV::endPass1() {
  const int code = endEstimate();
  // No file of the output is made yet: after a failure the name is free until a later pass
  // takes it again.
  if (code != kSuccess && writer_ == nullptr) releaseOutputLock();
  return code;
}

int ExporterKovraneTZV::endEstimate() {
  double cellSize = 0.0;
  try {
    TileSizeEstimate* estimate = getTileSizeEstimate();
    if (estimate == nullptr) return fail("no tile-size estimate");
    if (!estimateStarted_) {
      return fail("pass 1 received no point (" +
                  std::string(nullPoints_ > 0 ? "each was given as a null point, as a filter "
                                                "gives the points it drops"
                                              : "none was given") +
                  "): there is no cell size");
    }
    // The next pass 1 begins the estimate anew, whatever it answers; pass 2 may follow.
    estimateStarted_ = false;
    pass1SawPoints_ = true;
    cellSize = estimate->end(nullptr);
  } catch (...) {
    return failRaised();
  }
  if (cellSize == 0.0) return fail("the tile-size estimate found no cell size");
  estimatedCellSize_ = cellSize;
  estimate_.reset();
  currentPoint_.reset();
  clearAttributes();
  attributeList_.reset();
  return succeed();
}

int ExporterKovraneTZV::endPass2() {
  currentPoint_.reset();
  // A pass that received no point has a writer that never began: there is nothing to finish.
  if (writer_ == nullptr || !writerStarted_) {
    releaseWriter(false);
    releaseOutputLock();
    return fail("pass 2 received no point (" +
                std::string(nullPoints_ > 0 ? "each was given as a null point, as a filter gives "
                                              "the points it drops"
                                            : "none was given") +
                "): there is no file to write");
  }
  int code = kFailure;
  try {
    const String result = writer_->finish(nullptr);
    if (Strings::equals(result, Strings::NULL_STRING)) {
      releaseWriter(false);
      reset();
      return succeed();
    }
    code = fail("the writer's finish answered '" + Strings::toUtf8(result) + "'");
  } catch (...) {
    code = failRaised();
  }
  // The writer is not used again; its temporary files stay.
  releaseWriter(false);
  releaseOutputLock();
  return code;
}

int ExporterKovraneTZV::setMetaTagA(const char*, const char*) { return kSuccess; }

int ExporterKovraneTZV::discardStream() {
  // What pass 1 learned stays for a new pass 2; the stream and the export's files go.
  dropFailedStream();
  attributeList_.reset();
  clearAttributes();
  return succeed();
}

int ExporterKovraneTZV::buildRMZFile() {
  if (streamOpen_) {
    return fail("the stream of " + quoted(streamPath_) +
                " is open: end it (ztioEndStream) before the file is built");
  }
  // A writer still held never finished its stream, and refers to the storage released here.
  currentPoint_.reset();
  releaseWriter(true);
  releaseOutputLock();
  return succeed();
}

}  // namespace halvorn_pointcloud_format_tzv
