// A pool of worker threads for work whose order does not matter.
//
// forEach spreads the tasks of one call over the pool's threads and the caller; start runs one task
// beside the caller. Every function may be called from any thread, also at the same time. A call
// made from inside a task of any pool does not wait for other threads: forEach runs its tasks
// inline and start runs its task at once, so tasks that use the pool never wait for a thread that
// waits for them. The destructor runs what is still queued, then joins the threads; the shared pool
// is a static, so a library that holds it joins its threads when it is unloaded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/mutex.h>

namespace halvorn_system_runtime {

class WorkerPool {
 public:
  // The process's pool: as many threads as the CPUs the process may use (its affinity mask and its
  // control group's CPU quota, see platform/cpus.h), lowered (never raised) by the environment
  // variable KOVRANE_THREADS; a value that is no positive whole number is ignored, with one
  // warning line on standard error. 1 runs everything on the caller. Made at the first call.
  static WorkerPool& shared();

  // The shared pool's size for `cpus` usable CPUs and the value of KOVRANE_THREADS (nullopt when
  // it is not set): `cpus`, lowered by a positive whole number. For any other value `cpus`, and
  // *warning receives the line that says so (it is emptied otherwise).
  static int threadsFor(int cpus, const std::optional<std::string>& setting, std::string* warning);

  // A pool of `threads` threads, the caller included (values below 1 count as 1). Threads that
  // cannot be started (a limit on processes or memory) are done without: the pool keeps those it
  // started, says so in one line on standard error with the reason, and threads() counts them.
  explicit WorkerPool(int threads);
  // Runs what is still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // >= 1, the caller included.
  int threads() const { return threads_; }

  // Runs task(i) for every i in [0, count) on the pool's threads and the caller, in any order and
  // at once; returns when all are done. When tasks throw, every task still runs, and the exception
  // of the lowest such i is rethrown.
  void forEach(size_t count, const std::function<void(size_t)>& task);

  // One task started by start().
  class Job {
   public:
    Job() = default;
    Job(Job&&) noexcept = default;
    // Waits for the job it replaces.
    Job& operator=(Job&& other) noexcept;
    // Waits; what the task threw is dropped.
    ~Job();
    // Returns when the task is done and rethrows what it threw (once). A task no thread has taken
    // yet runs on the caller. Does nothing on an empty or moved-from job.
    void wait();
    // Skips the task when no thread has taken it yet: it never runs and its function is destroyed
    // here. Otherwise waits for it; what it threw is dropped. True when the task was skipped.
    // Either way, once cancel returns the task runs nowhere. Does nothing (false) on an empty or
    // moved-from job.
    bool cancel();

   private:
    friend class WorkerPool;
    struct State;
    explicit Job(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Runs task on a pool thread while the caller goes on; on the caller at once when threads() == 1
  // or when called from inside a task.
  Job start(std::function<void()> task);

 private:
  struct Work;
  struct Batch;
  void post(std::shared_ptr<Work> work, size_t wakeups);
  void withdraw(const std::shared_ptr<Work>& work);
  void run();

  // Fixed by the constructor (the threads it could start); only read after it.
  int threads_;
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Work>> queue_ KV_GUARDED_BY(mutex_);
  bool stopping_ KV_GUARDED_BY(mutex_) = false;
  // Made by the constructor, joined by the destructor.
  std::vector<std::thread> workers_;
};

}  // namespace halvorn_system_runtime
