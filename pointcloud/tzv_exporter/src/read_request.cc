/*
 * Describes what a read should fetch and tallies what was read. A new request asks for all
 * attributes through the single name "*"; the factories start from an empty name list instead, to
 * which names can then be added. The request owns its name list, attributes and helper objects and
 * deletes them with itself.
 */
#include "halvorn_pointcloud_format_tzv/read_request.h"

namespace halvorn_pointcloud_model {

ReadRequest::ReadRequest() : attributeNames_(new AList<String>()) { attributeNames_->add(u"*"); }

ReadRequest::~ReadRequest() {
  delete attributeNames_;
  delete auxiliary_;
  delete pointRecycler_;
  delete attributes_;
}

bool ReadRequest::isReadAllAttributes() const {
  // Only a lone "*" counts: after addAttributeName on a fresh request the list holds two entries
  // and this is false.
  return attributeNames_ != nullptr && attributeNames_->size() == 1 &&
         attributeNames_->get(0) == u"*";
}

void ReadRequest::setAttributeNames(AList<String>* names) {
  if (names == attributeNames_) return;
  delete attributeNames_;
  attributeNames_ = names;
}

void ReadRequest::addAttributeName(const String& name) {
  if (attributeNames_ == nullptr) attributeNames_ = new AList<String>();
  attributeNames_->add(name);
}

void ReadRequest::setAttributes(AttributeList* attributes) {
  if (attributes == attributes_) return;
  delete attributes_;
  attributes_ = attributes;
}

void ReadRequest::countRead(int size) {
  readCount_ += 1;
  bytesRead_ += size;
}

void ReadRequest::resetReadCounters() {
  readCount_ = 0;
  bytesRead_ = 0;
}

ReadRequest* ReadRequest::create(bool readColor, bool readIntensity, int pointStep) {
  auto* request = new ReadRequest();
  request->readColor_ = readColor;
  request->readIntensity_ = readIntensity;
  request->pointStep_ = pointStep;
  // Replaces the "*" list from the constructor, which is deleted here.
  request->setAttributeNames(new AList<String>());
  return request;
}

ReadRequest* ReadRequest::createDefault() {
  ReadRequest* request = create(false, false, 0);
  request->setReadGeometry(false);
  return request;
}

}  // namespace halvorn_pointcloud_model
