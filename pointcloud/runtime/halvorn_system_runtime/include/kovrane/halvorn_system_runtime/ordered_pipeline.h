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
// Failure: an item's finish runs in its turn also when its work threw, so that it can hand on what
// the work made before it failed; then the work's exception leaves the add or drain that reached
// that turn. An exception of a finish leaves it the same way (in place of its work's, if that
// failed too). Either way the items after it are cancelled (see cancel: those no thread has
// started never run, their finish neither) and the pipeline is empty and may be used again.
//
// Happens-before: add happens before its work starts; an item's work happens before its finish
// (the finishing thread waits for it), and each finish before the next item's. When cancel,
// drain, the destructor, or an add or drain that raised, returns, every work that ran has ended
// and what it wrote is the caller's to read; a skipped work never runs. Works of different items
// are not ordered with each other. One thread at a time uses a pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/mutex.h>

namespace halvorn_system_runtime {

class OrderedPipeline {
 public:
  // The pool is not owned; maxItems below 1 counts as 1.
  OrderedPipeline(WorkerPool* pool, size_t maxItems, int64_t maxWeight = INT64_MAX);
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;
  // Cancels what is in flight.
  ~OrderedPipeline();

  // Finishes the oldest items while the new one would pass a bound, then starts its work (an
  // empty work: none, the item only finishes in its turn; an empty finish: nothing to finish).
  void add(std::function<void()> work, std::function<void()> finish, int64_t weight = 1);
  // Finishes every item in flight, in order.
  void drain();
  // Skips the work of the items in flight that no thread has started, waits for the work that
  // has, and finishes none of them.
  void cancel();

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

// Scratch objects for work that runs at once: a task leases one and the lease gives it back when
// it ends; as many are made as leases were ever held at once. Any thread may lease.
template <typename T>
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool* pool, std::unique_ptr<T> object) : pool_(pool), object_(std::move(object)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->giveBack(std::move(object_)); }
    T* get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }

   private:
    ScratchPool* pool_;
    std::unique_ptr<T> object_;
  };

  Lease lease() {
    std::unique_ptr<T> object;
    {
      platform::MutexLock lock(mutex_);
      if (!idle_.empty()) {
        object = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!object) object = std::make_unique<T>();
    return Lease(this, std::move(object));
  }

 private:
  void giveBack(std::unique_ptr<T> object) {
    platform::MutexLock lock(mutex_);
    idle_.push_back(std::move(object));
  }

  platform::Mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_ KV_GUARDED_BY(mutex_);
};

}  // namespace halvorn_system_runtime
