// Test helpers of the TZV writer: a writer over a storage with attributes of the test's choice,
// points made from coordinates, and level 0 run as the finish runs it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_test_support.h"

namespace tzv_test {

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;

// Owns the attributes and the point that carries every point into the writer.
class WriterSetup {
 public:
  WriterSetup(FileStorage* storage, const String& output, double cellSize,
              const String& temporaryFolder = Strings::NULL_STRING, bool geographic = false)
      : writer_(std::make_unique<TZVWriter>(storage, output, temporaryFolder, u"4326", geographic,
                                            cellSize)),
        writer(*writer_) {}
  ~WriterSetup() {
    pool_.reset();
    point_.reset();
    writer_.reset();
    for (ContainerFilePart* p : parts.elements()) delete p;
    for (PointAttribute* a : attributes.elements()) delete a;
  }

  // Adds an attribute to the writer; its point value sits at `index` (the position by default).
  PointAttribute* attribute(const String& name, int type, int index = -2) {
    auto* a = new PointAttribute(name, u"__null__", type, nullptr);
    a->setIndex(index == -2 ? attributes.size() : index);
    attributes.add(a);
    writer.addAttribute(a);
    return a;
  }

  // The carrier point, with one value per attribute (made at the first call).
  CloudPoint* point(double x, double y, double z, int rgb = 0, int intensity = 0) {
    if (point_ == nullptr) point_.reset(CloudPoint::create(&attributes));
    point_->setX(x);
    point_->setY(y);
    point_->setZ(z);
    point_->setColor(rgb);
    point_->setIntensity(intensity);
    return point_.get();
  }

  void add(double x, double y, double z, int rgb = 0, int intensity = 0) {
    writer.addPoint(point(x, y, z, rgb, intensity));
  }

  // What finish does up to and including level 0; the parts stay in `parts`.
  void runLevel0() {
    writer.ensureGrids();
    for (OutputStreamBlock* block : writer.getBlockMap()->values()) block->flush();
    pool_ = std::make_unique<halvorn_pointcloud_model::CloudPointRecycler>(100000);
    pool_->setAttributes(&attributes);
    for (EmbeddedAttributeWriter* w : writer.getAttributeWriters()->elements()) w->init();
    writer.writeLevel0(&attributes, writer.getAttributeWriters(), &parts, pool_.get(), nullptr);
  }

  // The part of that name (null when level 0 made none).
  ContainerFilePart* part(const String& name) const {
    for (ContainerFilePart* p : parts.elements()) {
      if (p->getName() == name) return p;
    }
    return nullptr;
  }

 private:
  std::unique_ptr<TZVWriter> writer_;

 public:
  AList<PointAttribute*> attributes;
  TZVWriter& writer;
  AList<ContainerFilePart*> parts;

 private:
  std::unique_ptr<CloudPoint> point_;
  std::unique_ptr<halvorn_pointcloud_model::CloudPointRecycler> pool_;
};

}  // namespace tzv_test
