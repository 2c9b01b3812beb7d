// Block buffers whose n-th allocation fails, as when the system has no memory left.
#pragma once

#include <atomic>
#include <new>

#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

namespace tzv_test {

class FailingBufferPool : public halvorn_pointcloud_format_tzv::BlockBufferPool {
 public:
  explicit FailingBufferPool(int failAt) : failAt_(failAt) {}
  uint8_t* take(size_t size) override {
    if (++allocations_ == failAt_) throw std::bad_alloc();
    return BlockBufferPool::take(size);
  }
  uint8_t* takeSmall(size_t size) override {
    if (++allocations_ == failAt_) throw std::bad_alloc();
    return BlockBufferPool::takeSmall(size);
  }

 private:
  const int failAt_;
  std::atomic<int> allocations_{0};
};

}  // namespace tzv_test
