/*
 * Owns one geometry buffer and a fixed row of attribute buffers for reuse between reads: taking
 * one hands it to the caller and leaves its place null, setting one hands it back.
 */
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"

namespace halvorn_pointcloud_format_tzv {

TileReadBuffer::TileReadBuffer(int count) : attributes_(new AList<ABuffer*>()) {
  for (int i = 0; i < count; ++i) attributes_->add(nullptr);
}

TileReadBuffer::~TileReadBuffer() {
  delete geometry_;
  for (ABuffer* buffer : attributes_->elements()) delete buffer;
  delete attributes_;
}

ABuffer* TileReadBuffer::takeGeometryBuffer() {
  ABuffer* buffer = geometry_;
  geometry_ = nullptr;
  return buffer;
}

void TileReadBuffer::setGeometryBuffer(ABuffer* buffer) {
  // Setting the buffer already held must do nothing, or the delete would leave a dangling pointer.
  if (buffer == geometry_) return;
  delete geometry_;
  geometry_ = buffer;
}

ABuffer* TileReadBuffer::takeAttributeBuffer(int slot) {
  ABuffer* buffer = attributes_->get(slot);
  // Emptied so that the destructor cannot delete what the caller now owns.
  attributes_->set(slot, nullptr);
  return buffer;
}

void TileReadBuffer::setAttributeBuffer(int slot, ABuffer* buffer) {
  ABuffer* held = attributes_->get(slot);
  if (buffer == held) return;
  delete held;
  attributes_->set(slot, buffer);
}

}  // namespace halvorn_pointcloud_format_tzv
