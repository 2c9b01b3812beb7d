/*
 * Starts work on a WorkerPool but calls the finish steps in the order of adding, on the thread
 * that calls add or drain. A failure cancels everything still queued, whose finish steps are then
 * never called.
 */
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace halvorn_system_runtime {

OrderedPipeline::OrderedPipeline(WorkerPool* pool, size_t maxItems, int64_t maxWeight)
    : pool_(pool), maxItems_(std::max<size_t>(1, maxItems)), maxWeight_(maxWeight) {}

OrderedPipeline::~OrderedPipeline() { cancel(); }

void OrderedPipeline::add(std::function<void()> work, std::function<void()> finish,
                          int64_t weight) {
  // With a limit of 10 and 6 held, adding 5 finishes the oldest first. An empty queue takes even
  // an item over the limit.
  while (!items_.empty() && (items_.size() >= maxItems_ || weight_ + weight > maxWeight_)) {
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

void OrderedPipeline::cancel() {
  // The newest first: a thread that ends an older work meanwhile would take the next one queued.
  for (auto item = items_.rbegin(); item != items_.rend(); ++item) item->job.cancel();
  items_.clear();
  weight_ = 0;
}

void OrderedPipeline::finishOldest() {
  Item item = std::move(items_.front());
  // Removed before anything can throw, so cancel() below handles only the later items.
  items_.pop_front();
  weight_ -= item.weight;
  try {
    std::exception_ptr failed;
    try {
      item.job.wait();
    } catch (...) {
      failed = std::current_exception();
    }
    // Runs even when the work failed; if it throws, its exception replaces the work's.
    if (item.finish) item.finish();
    if (failed) std::rethrow_exception(failed);
  } catch (...) {
    cancel();
    throw;
  }
}

}  // namespace halvorn_system_runtime
