// Cloud points and the pool that recycles them.
//
// A point shares its attribute list with the other points of its cloud (not owned) and owns one
// AttributeValue per attribute. The recycler keeps its own copy of the attribute list; the points
// it hands out hold a share of that copy, so the list outlives the recycler while they use it.
#pragma once

#include <memory>

#include <kovrane/halvorn_pointcloud_model/attributes.h>

namespace halvorn_pointcloud_model {

using AttributeList = AList<PointAttribute*>;

class CloudPoint {
 public:
  // Index 0, position (0, 0, 0), colour 0, intensity 0, no lists.
  CloudPoint();
  CloudPoint(const CloudPoint&) = delete;
  CloudPoint& operator=(const CloudPoint&) = delete;
  virtual ~CloudPoint();

  // Index, position, colour and intensity become 0; the lists stay.
  virtual void clear();
  virtual ALong getIndex() const { return index_; }
  virtual void setIndex(ALong index) { index_ = index; }
  virtual double getX() const { return x_; }
  virtual void setX(double x) { x_ = x; }
  virtual double getY() const { return y_; }
  virtual void setY(double y) { y_ = y; }
  virtual double getZ() const { return z_; }
  virtual void setZ(double z) { z_ = z; }
  virtual int getColor() const { return color_; }
  virtual void setColor(int rgb) { color_ = rgb; }
  virtual int getIntensity() const { return intensity_; }
  virtual void setIntensity(int intensity) { intensity_ = intensity; }
  virtual AttributeList* getAttributes() const { return attributes_; }
  // Replaces the attribute list pointer; the values are not touched.
  virtual void setAttributes(AttributeList* attributes);
  virtual int getAttributeCount() const;
  // Raises "Cannot get element index ..." outside the list (a missing list counts as empty).
  virtual PointAttribute* getAttribute(int index) const;
  virtual AList<AttributeValue*>* getAttributeValues() const { return values_; }
  virtual AttributeValue* getAttributeValue(int index) const;
  virtual int getAttributeIndex(const String& name) const;
  // The value of the attribute of that name, or null.
  virtual AttributeValue* findAttributeValue(const String& name) const;
  // Index, position, colour, intensity, then value i into the target's value i.
  virtual void copyTo(CloudPoint* target) const;
  // Writes the point to the console log (module "CloudPoint").
  virtual void print() const;

  // A new point with the given list (may be null) and one empty value per attribute.
  static CloudPoint* create(AttributeList* attributes);

 private:
  friend class CloudPointRecycler;
  // Uses a list shared with the recycler that made it.
  void shareAttributes(const std::shared_ptr<AttributeList>& attributes);

  ALong index_;
  double x_ = 0.0;
  double y_ = 0.0;
  double z_ = 0.0;
  int color_ = 0;
  int intensity_ = 0;
  AttributeList* attributes_ = nullptr;
  AList<AttributeValue*>* values_ = nullptr;
  std::shared_ptr<AttributeList> sharedAttributes_;
};

class CloudPointRecycler {
 public:
  // Keeps at most maxSize points (0 or less: no limit).
  explicit CloudPointRecycler(int maxSize);
  CloudPointRecycler(const CloudPointRecycler&) = delete;
  CloudPointRecycler& operator=(const CloudPointRecycler&) = delete;
  virtual ~CloudPointRecycler();

  // Takes the list for the points it makes and takes back; points handed out earlier share the
  // recycler's list and see the new content. A list of another length first deletes the pooled
  // points.
  virtual void setAttributes(const AttributeList* attributes);
  virtual int getRecycledCount() const { return recycledCount_; }
  virtual int getPoolSize() const { return pool_->size(); }
  // Deletes every pooled point.
  virtual void clear();
  // Takes a point back (null is ignored; a full pool deletes it).
  virtual void recycle(CloudPoint* point);
  // The point handed back last, as it was, or a new point when the pool is empty.
  virtual CloudPoint* getPoint();
  // What getPoint n times and then recycle of those n points do to the pool and its counts,
  // without handing any point out.
  virtual void lendAndTakeBack(int n);

 private:
  int maxSize_;
  std::shared_ptr<AttributeList> attributes_;
  AList<CloudPoint*>* pool_;
  int recycledCount_ = 0;
};

}  // namespace halvorn_pointcloud_model
