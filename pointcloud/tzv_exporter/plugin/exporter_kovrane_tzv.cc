#include "exporter_kovrane_tzv.h"

#include <memory>

#include "halvorn_pointcloud_model/attributes.h"
#include "halvorn_system_storage/cpp_fs.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using halvorn_system_storage::CppFS;

namespace {

// The intensity of a point: the signed 16-bit value moved to 0..65535.
constexpr int kIntensityShift = 32768;

}  // namespace

ExporterKovraneTZV::ExporterKovraneTZV() { ExporterKovraneTZV::reset(); }

ExporterKovraneTZV::~ExporterKovraneTZV() { releaseOwnObjects(); }

void ExporterKovraneTZV::reset() {
  PointCloudExporterBase::reset();
  estimateStarted_ = false;
  writerStarted_ = false;
  estimatedCellSize_ = 0.0;
  pass1Flags_ = 0;
  releaseOwnObjects();
}

void ExporterKovraneTZV::releaseOwnObjects() {
  releaseWriter(true);
  delete estimate_;
  estimate_ = nullptr;
  estimateStarted_ = false;
  setCurrentPoint(nullptr);
  setAttributeList(nullptr);
  clearAttributes();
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
  delete writer_;
  writer_ = nullptr;
  writerStarted_ = false;
  if (storage_ != nullptr) {
    try {
      storage_->closeAll();
    } catch (...) {
    }
    delete storage_;
    storage_ = nullptr;
  }
}

TileSizeEstimate* ExporterKovraneTZV::getTileSizeEstimate() {
  if (estimate_ == nullptr) estimate_ = new TileSizeEstimate(1.0, 1.0, 1.0, kBaseTileSize);
  return estimate_;
}

TZVWriter* ExporterKovraneTZV::getWriter() {
  if (writer_ == nullptr) createWriter();
  return writer_;
}

TZVWriter* ExporterKovraneTZV::createWriter() {
  String crs;
  if (getEPSGCode() >= 0) crs = Strings::fromInt(getEPSGCode());
  const double cellSize = estimatedCellSize_ > 0.0 ? estimatedCellSize_ : kDefaultCellSize;
  const char16_t* path = getOutputPath();
  if (path == nullptr || *path == u'\0') return nullptr;
  releaseWriter(true);
  storage_ = new CppFS();
  writer_ = new TZVWriter(storage_, path, Strings::NULL_STRING, crs, false, cellSize);
  writer_->setDensityFilterLevel0(true);
  return writer_;
}

void ExporterKovraneTZV::setAttribute(int position, PointAttribute* attribute) {
  if (position < 0) return;
  const size_t at = static_cast<size_t>(position);
  if (attributeTable_.size() <= at) attributeTable_.resize(at + 1, nullptr);
  if (attributeTable_[at] != attribute) delete attributeTable_[at];
  attributeTable_[at] = attribute;
}

PointAttribute* ExporterKovraneTZV::attributeAt(int position) const {
  const size_t at = static_cast<size_t>(position);
  return at < attributeTable_.size() ? attributeTable_[at] : nullptr;
}

void ExporterKovraneTZV::clearAttributes() {
  // A writer holds the attributes it was given: it goes first.
  if (writer_ != nullptr) releaseWriter(true);
  for (PointAttribute* attribute : attributeTable_) delete attribute;
  attributeTable_.clear();
}

void ExporterKovraneTZV::setAttributeList(AList<PointAttribute*>* list) {
  if (list != attributeList_) delete attributeList_;
  attributeList_ = list;
}

void ExporterKovraneTZV::setCurrentPoint(CloudPoint* point) {
  if (point != currentPoint_) delete currentPoint_;
  currentPoint_ = point;
}

void ExporterKovraneTZV::addToWriter(int position, PointAttribute* attribute) {
  setAttribute(position, attribute);
  writer_->addAttribute(attribute);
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
      auto* attribute = new PointAttribute(name, description, type, value.get());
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
      PointAttribute* classification =
          make(u"Classification", AttributeType::Int1, AttributeValue::createInt1(0));
      addToWriter(kClassification, classification);
      appendToList(classification);
    }
    if ((pass1Flags_ & CloudFlagNormals) != 0) {
      const char16_t* names[] = {u"NormalX", u"NormalY", u"NormalZ"};
      for (int i = 0; i < 3; ++i) {
        addToWriter(kNormalX + i,
                    make(names[i], AttributeType::Float4, AttributeValue::createFloat4(0.0f)));
      }
      for (int i = 0; i < 3; ++i) appendToList(attributeAt(kNormalX + i));
    }
    setCurrentPoint(CloudPoint::create(attributeList_));
    return succeed();
  } catch (...) {
    setCurrentPoint(nullptr);
    clearAttributes();
    setAttributeList(nullptr);
    return fail();
  }
}

int ExporterKovraneTZV::startStream(const char16_t* path) {
  if (getPass() == 1) {
    try {
      if (getTileSizeEstimate() == nullptr) return fail();
    } catch (...) {
      return fail();
    }
    return succeed();
  }
  if (path == nullptr) return fail();
  PointCloudExporterBase::startStream(path);
  // A stream of this exporter that never ended leaves nothing for this one.
  setCurrentPoint(nullptr);
  clearAttributes();
  try {
    if (getWriter() == nullptr) return fail();
  } catch (...) {
    releaseWriter(true);
    return fail();
  }
  return prepareAttributes();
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
  if (xyz == nullptr) return fail();
  double p[3];
  transformPoint(xyz, p);
  if (getPass() == 1) {
    try {
      if (!estimateStarted_) {
        TileSizeEstimate* estimate = getTileSizeEstimate();
        if (estimate == nullptr) return fail();
        estimate->begin(nullptr);
        estimateStarted_ = true;
      }
      CloudPoint scratch;
      scratch.setX(p[0]);
      scratch.setY(p[1]);
      scratch.setZ(p[2]);
      estimate_->addPoint(&scratch);
    } catch (...) {
      return fail();
    }
    return succeed();
  }

  // Only a stream whose start prepared the attributes has a point to fill.
  if (currentPoint_ == nullptr) return fail();
  try {
    if (!writerStarted_) {
      TZVWriter* writer = getWriter();
      if (writer == nullptr) return fail();
      writer->begin(nullptr);
      writerStarted_ = true;
    }
    CloudPoint* point = currentPoint_;
    point->setX(p[0]);
    point->setY(p[1]);
    point->setZ(p[2]);
    const uint32_t flags = getCloudFlags();
    // A cloud without colour or intensity gives its points the attributes' defaults (0), not
    // the values of the point before.
    if ((flags & CloudFlagRGB) != 0 && rgb != nullptr) {
      point->setColor((rgb[0] << 16) | (rgb[1] << 8) | rgb[2]);
    } else {
      point->setColor(0);
    }
    point->setIntensity((flags & CloudFlagIntensity) != 0 ? intensity + kIntensityShift : 0);
    if (attributeList_ != nullptr && attributeList_->size() > 0) {
      if (const PointAttribute* a = attributeAt(kClassification)) {
        point->getAttributeValue(a->getIndex())->setInt1(classification);
      }
      if (normal != nullptr) {
        for (int i = 0; i < 3; ++i) {
          if (const PointAttribute* a = attributeAt(kNormalX + i)) {
            point->getAttributeValue(a->getIndex())->setFloat4(normal[i]);
          }
        }
      }
    }
    writer_->addPoint(point);
  } catch (...) {
    return fail();
  }
  return succeed();
}

int ExporterKovraneTZV::endStream() {
  switch (getPass()) {
    case 1:
      return endPass1();
    case 2:
      return endPass2();
    default:
      // No file comes of this pass: what the writer spilled goes.
      setCurrentPoint(nullptr);
      releaseWriter(true);
      return succeed();
  }
}

int ExporterKovraneTZV::endPass1() {
  double cellSize = 0.0;
  try {
    TileSizeEstimate* estimate = getTileSizeEstimate();
    if (estimate == nullptr) return fail();
    if (!estimateStarted_) return fail();
    // The next pass 1 begins the estimate anew, whatever it answers.
    estimateStarted_ = false;
    cellSize = estimate->end(nullptr);
  } catch (...) {
    return fail();
  }
  if (cellSize == 0.0) return fail();
  estimatedCellSize_ = cellSize;
  delete estimate_;
  estimate_ = nullptr;
  setCurrentPoint(nullptr);
  clearAttributes();
  setAttributeList(nullptr);
  return succeed();
}

int ExporterKovraneTZV::endPass2() {
  setCurrentPoint(nullptr);
  // A pass that received no point has a writer that never began: there is nothing to finish.
  if (writer_ != nullptr && writerStarted_) {
    try {
      if (Strings::equals(writer_->finish(nullptr), Strings::NULL_STRING)) {
        releaseWriter(false);
        reset();
        return succeed();
      }
    } catch (...) {
    }
  }
  // The writer is not used again; its temporary files stay.
  releaseWriter(false);
  return fail();
}

int ExporterKovraneTZV::setMetaTagA(const char*, const char*) { return kSuccess; }

int ExporterKovraneTZV::buildRMZFile() {
  // A writer still held never finished its stream, and refers to the storage released here.
  setCurrentPoint(nullptr);
  releaseWriter(true);
  return succeed();
}

}  // namespace halvorn_pointcloud_format_tzv
