// ReadRequest: what a point read asks for (geometry, colour, intensity, attributes by name, every
// n-th point, a pool of reusable points) and the statistics the read accumulates.
//
// The request owns its attribute names, its point pool, its auxiliary object and the attribute list
// of the points it delivered; a caller that lends its pool sets none before deleting the request.
#pragma once

#include <cstdint>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_pointcloud_model {

class ReadRequest {
 public:
  // Any object a caller hangs on the request; deleted with it.
  class Auxiliary {
   public:
    virtual ~Auxiliary() = default;
  };

  // Geometry, colour and intensity on, every point, the single attribute name "*" (all).
  ReadRequest();
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;
  virtual ~ReadRequest();

  virtual bool getReadGeometry() const { return readGeometry_; }
  virtual void setReadGeometry(bool value) { readGeometry_ = value; }
  virtual bool getReadColor() const { return readColor_; }
  virtual void setReadColor(bool value) { readColor_ = value; }
  virtual bool getReadIntensity() const { return readIntensity_; }
  virtual void setReadIntensity(bool value) { readIntensity_ = value; }
  // 2 or more: only the points whose position in the run is a multiple of it.
  virtual int getPointStep() const { return pointStep_; }
  virtual bool getExtraFlag() const { return extraFlag_; }
  virtual void setExtraFlag(bool value) { extraFlag_ = value; }
  // True exactly when the names are the single name "*".
  virtual bool isReadAllAttributes() const;
  virtual AList<String>* getAttributeNames() const { return attributeNames_; }
  // Deletes the list held so far and keeps the given one.
  virtual void setAttributeNames(AList<String>* names);
  virtual void addAttributeName(const String& name);
  // Deletes the attribute list held so far (not its attributes) and keeps the given one.
  virtual void setAttributes(AttributeList* attributes);
  virtual CloudPointRecycler* getPointRecycler() const { return pointRecycler_; }
  // Does not delete the pool held so far.
  virtual void setPointRecycler(CloudPointRecycler* recycler) { pointRecycler_ = recycler; }
  virtual Auxiliary* getAuxiliary() const { return auxiliary_; }
  virtual void setAuxiliary(Auxiliary* auxiliary) { auxiliary_ = auxiliary; }
  // One more range of size bytes was read.
  virtual void countRead(int size);
  virtual int64_t getBytesRead() const { return bytesRead_; }
  virtual void resetReadCounters();
  virtual int getReadCount() const { return readCount_; }
  virtual void addReadTime(double seconds) { readTime_ += seconds; }
  virtual double getReadTime() const { return readTime_; }
  virtual void resetReadTime() { readTime_ = 0.0; }

  // Geometry on, the given colour, intensity and step, no attribute names.
  static ReadRequest* create(bool readColor, bool readIntensity, int pointStep);
  // A request that delivers nothing.
  static ReadRequest* createDefault();

 private:
  bool readGeometry_ = true;
  bool readColor_ = true;
  bool readIntensity_ = true;
  int pointStep_ = 0;
  AList<String>* attributeNames_;
  bool extraFlag_ = false;
  CloudPointRecycler* pointRecycler_ = nullptr;
  Auxiliary* auxiliary_ = nullptr;
  int readCount_ = 0;
  int64_t bytesRead_ = 0;
  double readTime_ = 0.0;
  AttributeList* attributes_ = nullptr;
};

}  // namespace halvorn_pointcloud_model
