#include "halvorn_system_runtime/ordered_pipeline.h"

#include <algorithm>
#include <utility>

namespace halvorn_system_runtime {

OrderedPipeline::OrderedPipeline(WorkerPool* pool, size_t maxItems, int64_t maxWeight)
    : pool_(pool), maxItems_(std::max<size_t>(1, maxItems)), maxWeight_(maxWeight) {}

OrderedPipeline::~OrderedPipeline() { drop(); }

void OrderedPipeline::add(std::function<void()> work, std::function<void()> finish,
                          int64_t weight) {
  while (!items_.empty() &&
         (items_.size() >= maxItems_ || weight_ + weight > maxWeight_)) {
    finishOldest();
  }
  WorkerPool::Job job;
  if (work) job = pool_->start(std::move(work));
  items_.push_back(Item{std::move(job), std::move(finish), weight});
  weight_ += weight;
}

void OrderedPipeline::drain() {
  while (!items_.empty()) finishOldest();
}

void OrderedPipeline::drop() {
  // Each job waits for its work as it goes.
  items_.clear();
  weight_ = 0;
}

void OrderedPipeline::finishOldest() {
  Item item = std::move(items_.front());
  items_.pop_front();
  weight_ -= item.weight;
  try {
    item.job.wait();
    item.finish();
  } catch (...) {
    drop();
    throw;
  }
}

}  // namespace halvorn_system_runtime
