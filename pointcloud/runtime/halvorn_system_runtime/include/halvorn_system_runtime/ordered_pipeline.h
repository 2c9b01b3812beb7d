// Items taken in order, worked on at once on a worker pool, finished in the order they came.
//
// add(work, finish) starts work() on a thread of the pool; finish() runs later on the thread that
// adds (or drains), after the finish of every item added before it. Work may run in any order and
// at once, so it touches only what belongs to its item; finish writes the results in order. At most
// `maxItems` items, and at most `maxWeight` of their weights together, are in flight (added and not
// yet finished): add finishes the oldest items first when the new one would pass a bound (an item
// heavier than maxWeight goes alone). A work that no thread has taken yet when its turn comes runs
// on the finishing thread, so a pipeline never waits on a busy pool.
//
// Failure: when an item's work or finish throws, the exception leaves the add or drain that
// reached that item's turn; the items after it are waited for and dropped (their finish never
// runs), and the pipeline is empty and may be used again. The destructor waits for the work in
// flight and runs no finish. One thread at a time uses a pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "halvorn_system_runtime/worker_pool.h"

namespace halvorn_system_runtime {

class OrderedPipeline {
 public:
  // The pool is not owned; maxItems below 1 counts as 1.
  OrderedPipeline(WorkerPool* pool, size_t maxItems, int64_t maxWeight = INT64_MAX);
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;
  // Waits for the work in flight; their finishes do not run.
  ~OrderedPipeline();

  // Finishes the oldest items while the new one would pass a bound, then starts its work.
  void add(std::function<void()> work, std::function<void()> finish, int64_t weight = 1);
  // Finishes every item in flight, in order.
  void drain();
  // Waits for the work in flight and drops it, finishing nothing.
  void drop();

  size_t inFlight() const { return items_.size(); }
  int64_t weightInFlight() const { return weight_; }

 private:
  struct Item {
    WorkerPool::Job job;
    std::function<void()> finish;
    int64_t weight;
  };
  // Waits for the oldest item's work and runs its finish.
  void finishOldest();

  WorkerPool* pool_;
  size_t maxItems_;
  int64_t maxWeight_;
  std::deque<Item> items_;
  int64_t weight_ = 0;
};

}  // namespace halvorn_system_runtime
