// TileReadBuffer: the raw bytes of one tile run between their loading and their decoding: one
// geometry buffer and one buffer per chosen attribute (a slot each). It owns every buffer it holds.
//
// A slot outside the slots raises "Cannot get element index <slot> in list of size <count>" and
// leaves the holder unchanged.
#pragma once

#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/containers.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;

class TileReadBuffer {
 public:
  // count empty attribute slots (none when count is below 1).
  explicit TileReadBuffer(int count);
  TileReadBuffer(const TileReadBuffer&) = delete;
  TileReadBuffer& operator=(const TileReadBuffer&) = delete;
  virtual ~TileReadBuffer();

  virtual ABuffer* getGeometryBuffer() const { return geometry_; }
  // The geometry buffer, now the caller's; the holder keeps none.
  virtual ABuffer* takeGeometryBuffer();
  // Deletes the geometry buffer held so far and keeps the given one.
  virtual void setGeometryBuffer(ABuffer* buffer);
  virtual int getAttributeBufferCount() const { return attributes_->size(); }
  // The buffer in the slot, null when the slot is empty.
  virtual ABuffer* getAttributeBuffer(int slot) const { return attributes_->get(slot); }
  // The buffer in the slot, now the caller's; the slot is empty afterwards.
  virtual ABuffer* takeAttributeBuffer(int slot);
  // Deletes the buffer held in the slot and keeps the given one.
  virtual void setAttributeBuffer(int slot, ABuffer* buffer);

 private:
  ABuffer* geometry_ = nullptr;
  AList<ABuffer*>* attributes_;
};

}  // namespace halvorn_pointcloud_format_tzv
