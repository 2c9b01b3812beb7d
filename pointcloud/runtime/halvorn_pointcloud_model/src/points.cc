/*
 * Holds cloud points with their extra attribute values, and a pool that lends points out and takes
 * them back for reuse. An attribute and its value are matched by position: a point owns its values
 * but only borrows or shares the attribute list. The recycler shares one list with the points it
 * makes or takes back and refills that list in place, so a change of attributes also reaches
 * points already lent. A point from getPoint belongs to the caller until it is passed to recycle.
 */
#include <kovrane/halvorn_pointcloud_model/points.h>

#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>

namespace halvorn_pointcloud_model {

using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Colors;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

// ---- CloudPoint

CloudPoint::CloudPoint() { ClassRegistry::created(u"CloudPoint"); }

// attributes_ is not deleted here: it is either borrowed or kept alive through sharedAttributes_.
CloudPoint::~CloudPoint() {
  if (values_ != nullptr) {
    for (AttributeValue* value : values_->elements()) delete value;
    delete values_;
  }
  ClassRegistry::deleted(u"CloudPoint");
}

// Makes one empty value per attribute, so positions in both lists agree. A null list leaves
// values_ null too, and such a point reports no attributes. The unique_ptr lets the destructor
// clean up if an allocation throws halfway.
CloudPoint* CloudPoint::create(AttributeList* attributes) {
  auto point = std::make_unique<CloudPoint>();
  point->attributes_ = attributes;
  if (attributes != nullptr) {
    point->values_ = new AList<AttributeValue*>();
    for (int i = 0; i < attributes->size(); ++i) point->values_->add(new AttributeValue());
  }
  return point.release();
}

// Resets the fixed fields only; the attribute list and the values keep their content.
void CloudPoint::clear() {
  index_ = ALong(0);
  x_ = y_ = z_ = 0.0;
  color_ = 0;
  intensity_ = 0;
}

// Borrows the list, so the caller must keep it alive. A share in another list is dropped, while a
// share in this same list is kept, since it may be what holds it in memory. values_ is not resized
// to fit.
void CloudPoint::setAttributes(AttributeList* attributes) {
  attributes_ = attributes;
  if (sharedAttributes_.get() != attributes) sharedAttributes_.reset();
}

// Unlike setAttributes, this makes the point a co-owner, so the list outlives the recycler for as
// long as the point holds its share.
void CloudPoint::shareAttributes(const std::shared_ptr<AttributeList>& attributes) {
  // A pooled point mostly holds its share already: no count to change then.
  if (sharedAttributes_ != attributes) sharedAttributes_ = attributes;
  attributes_ = attributes.get();
}

int CloudPoint::getAttributeCount() const {
  return attributes_ == nullptr ? 0 : attributes_->size();
}

namespace {

// A missing list counts as an empty one.
[[noreturn]] void noElement(int index) {
  halvorn_system_runtime::Assert::fail(u"Cannot get element index " + Strings::fromInt(index) +
                                       u" in list of size 0");
}

}  // namespace

PointAttribute* CloudPoint::getAttribute(int index) const {
  if (attributes_ == nullptr) noElement(index);
  return attributes_->get(index);
}

AttributeValue* CloudPoint::getAttributeValue(int index) const {
  if (values_ == nullptr) noElement(index);
  return values_->get(index);
}

int CloudPoint::getAttributeIndex(const String& name) const {
  return PointAttribute::indexOf(attributes_, name);
}

// Returns null for a name that isn't in the list, where getAttributeValue would be asked for a
// negative index.
AttributeValue* CloudPoint::findAttributeValue(const String& name) const {
  int index = getAttributeIndex(name);
  return index < 0 ? nullptr : getAttributeValue(index);
}

// Values are copied by position, not by name, and the attribute list isn't passed on. The target
// needs a value at each position held here; if it has no values at all, the copy ends in noElement
// after the fixed fields were already written.
void CloudPoint::copyTo(CloudPoint* target) const {
  target->index_ = index_;
  target->x_ = x_;
  target->y_ = y_;
  target->z_ = z_;
  target->color_ = color_;
  target->intensity_ = intensity_;
  if (values_ == nullptr) return;
  for (int i = 0; i < values_->size(); ++i) {
    values_->get(i)->copyTo(target->getAttributeValue(i));
  }
}

void CloudPoint::print() const {
  // Checked first so that no text is built when logging is off.
  if (!Console::logging) return;
  const String module = u"CloudPoint";
  Console::println(module, u"Index: " + index_.toString());
  Console::println(module, u"Position: " + Strings::fromDouble(x_) + u"," +
                               Strings::fromDouble(y_) + u"," + Strings::fromDouble(z_));
  Console::println(module, u"Color: " + Colors::toString(color_));
  Console::println(module, u"Intensity: " + Strings::fromInt(intensity_));
  if (attributes_ == nullptr) {
    Console::println(module, u"No extra attributes");
    return;
  }
  Console::println(module, u"Extra attribute count: " + Strings::fromInt(attributes_->size()));
  for (int i = 0; i < attributes_->size(); ++i) {
    Console::println(module, u"Attribute '" + attributes_->get(i)->getName() + u"': " +
                                 getAttributeValue(i)->toString());
  }
}

// ---- CloudPointRecycler

CloudPointRecycler::CloudPointRecycler(int maxSize)
    : maxSize_(maxSize), pool_(new AList<CloudPoint*>()) {
  ClassRegistry::created(u"CloudPointRecycler");
}

// Points still lent out are not in the pool and stay with their holders.
CloudPointRecycler::~CloudPointRecycler() {
  clear();
  delete pool_;
  ClassRegistry::deleted(u"CloudPointRecycler");
}

void CloudPointRecycler::setAttributes(const AttributeList* attributes) {
  const int size = attributes == nullptr ? 0 : attributes->size();
  if (attributes_ == nullptr) {
    attributes_ = std::make_shared<AttributeList>();
  } else if (attributes_->size() != size) {
    // Pooled points carry one value per old attribute. Going from 3 attributes to 5 they no longer
    // fit and are deleted; with an equal count they are kept and reused under the new attributes.
    clear();
  }
  // Refilled in place: points handed out earlier share this list and see the new content. The
  // pointers are taken first, as the given list may be this one.
  std::vector<PointAttribute*> taken;
  if (attributes != nullptr) taken = attributes->elements();
  while (attributes_->size() > 0) attributes_->removeAt(attributes_->size() - 1);
  for (PointAttribute* attribute : taken) attributes_->add(attribute);
}

void CloudPointRecycler::clear() {
  for (CloudPoint* point : pool_->elements()) delete point;
  while (pool_->size() > 0) pool_->removeAt(pool_->size() - 1);
}

// Takes the point over: it is either pooled or, when the pool is full, deleted, so the caller must
// not use it afterwards. A maxSize_ of 0 or less means no limit.
void CloudPointRecycler::recycle(CloudPoint* point) {
  if (point == nullptr) return;
  if (maxSize_ > 0 && pool_->size() >= maxSize_) {
    delete point;
    return;
  }
  // The holder may have set another list meanwhile, so the pool's own is put back.
  point->shareAttributes(attributes_);
  pool_->add(point);
}

// Takes the last pooled point, which needs no shifting, or makes a new one when the pool is empty.
// A reused point still has its earlier position, colour and values, as neither recycle nor this
// method clears them. Only reuse raises recycledCount_.
CloudPoint* CloudPointRecycler::getPoint() {
  if (pool_->size() == 0) {
    CloudPoint* point = CloudPoint::create(attributes_.get());
    point->shareAttributes(attributes_);
    return point;
  }
  ++recycledCount_;
  CloudPoint* point = pool_->removeAt(pool_->size() - 1);
  point->shareAttributes(attributes_);
  return point;
}

// Has the effect on pool size and count of n getPoint calls followed by n recycle calls, without
// moving the pooled points. With 3 held, n = 5 and a limit of 4, the count rises by 3 and one new
// point is added.
void CloudPointRecycler::lendAndTakeBack(int n) {
  if (n < 1) return;
  const int held = pool_->size();
  recycledCount_ += n < held ? n : held;
  // The points made for the rest come back too, as far as the pool has room.
  for (int i = held; i < n && (maxSize_ <= 0 || pool_->size() < maxSize_); ++i) {
    CloudPoint* point = CloudPoint::create(attributes_.get());
    point->shareAttributes(attributes_);
    pool_->add(point);
  }
}

}  // namespace halvorn_pointcloud_model
