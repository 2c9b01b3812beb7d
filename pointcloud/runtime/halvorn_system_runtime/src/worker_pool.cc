#include <kovrane/halvorn_system_runtime/worker_pool.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <utility>

#include <kovrane/platform/cpus.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/threads.h>

namespace halvorn_system_runtime {

namespace {

// Non-zero while the thread runs a task of some pool.
thread_local int tTaskDepth = 0;

struct InTask {
  InTask() { ++tTaskDepth; }
  ~InTask() { --tTaskDepth; }
};

}  // namespace

// Queued work: a batch of forEach or a started job. Threads take pieces of the front entry until
// it has none left.
struct WorkerPool::Work {
  virtual ~Work() = default;
  // Runs one piece; false when no piece was left.
  virtual bool runOne() = 0;
};

struct WorkerPool::Batch : WorkerPool::Work {
  Batch(size_t count, const std::function<void(size_t)>& task) : count(count), task(task) {}

  bool runOne() override {
    size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    try {
      InTask inTask;
      task(i);
    } catch (...) {
      platform::MutexLock lock(mutex);
      if (!error || i < errorIndex) {
        error = std::current_exception();
        errorIndex = i;
      }
    }
    const size_t ended = done.fetch_add(1, std::memory_order_acq_rel) + 1;
    // Each piece is taken once, so no more pieces end than there are.
    assert(ended <= count);
    if (ended == count) {
      platform::MutexLock lock(mutex);
      finished.notify_all();
    }
    return true;
  }

  void waitAll() {
    platform::MutexLock lock(mutex);
    while (done.load(std::memory_order_acquire) != count) finished.wait(lock.Native());
  }

  const size_t count;
  const std::function<void(size_t)>& task;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  platform::Mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error KV_GUARDED_BY(mutex);
  size_t errorIndex KV_GUARDED_BY(mutex) = 0;
};

struct WorkerPool::Job::State : WorkerPool::Work {
  explicit State(std::function<void()> task) : task(std::move(task)) {}

  bool runOne() override {
    bool expected = false;
    if (!taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    std::exception_ptr thrown;
    try {
      InTask inTask;
      task();
    } catch (...) {
      thrown = std::current_exception();
    }
    task = nullptr;
    platform::MutexLock lock(mutex);
    // Moved, not copied: once the waiter has it, no reference is left on this thread.
    error = std::move(thrown);
    done = true;
    finished.notify_all();
    return true;
  }

  // Takes the task so that no thread runs it; false when a thread took it first.
  bool skip() {
    bool expected = false;
    if (!taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    task = nullptr;
    platform::MutexLock lock(mutex);
    done = true;
    finished.notify_all();
    return true;
  }

  void waitDone() {
    platform::MutexLock lock(mutex);
    while (!done) finished.wait(lock.Native());
  }

  std::function<void()> task;
  std::atomic<bool> taken{false};
  platform::Mutex mutex;
  std::condition_variable finished;
  bool done KV_GUARDED_BY(mutex) = false;
  std::exception_ptr error KV_GUARDED_BY(mutex);
};

int WorkerPool::threadsFor(int cpus, const std::optional<std::string>& setting,
                           std::string* warning) {
  if (warning != nullptr) warning->clear();
  cpus = std::max(1, cpus);
  if (!setting) return cpus;
  const std::string& value = *setting;
  const size_t first = value.find_first_not_of('0');
  if (first != std::string::npos && value.find_first_not_of("0123456789") == std::string::npos) {
    // More digits than an int holds is still a positive number: it lowers nothing.
    if (value.size() - first > 9) return cpus;
    return std::min(cpus, std::stoi(value.substr(first)));
  }
  if (warning != nullptr) {
    // The value as set, kept to one short line.
    std::string shown;
    for (char c : value.substr(0, 40)) {
      shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    }
    if (value.size() > 40) shown += "...";
    *warning = "KOVRANE_THREADS=\"" + shown + "\" is not a positive whole number and is ignored";
  }
  return cpus;
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool([] {
    std::string warning;
    const int threads =
        threadsFor(platform::UsableCpuCount(), platform::GetEnv("KOVRANE_THREADS"), &warning);
    if (!warning.empty()) {
      std::fprintf(stderr, "%s\n", warning.c_str());
      std::fflush(stderr);
    }
    return threads;
  }());
  return pool;
}

WorkerPool::WorkerPool(int threads) : threads_(std::max(1, threads)) {
  workers_.reserve(threads_ - 1);
  std::string reason;
  for (int i = 1; i < threads_; ++i) {
    std::thread worker;
    if (!platform::StartThread([this] { run(); }, &worker, &reason)) break;
    workers_.push_back(std::move(worker));
  }
  const int started = static_cast<int>(workers_.size()) + 1;
  if (started < threads_) {
    std::fprintf(stderr,
                 "WorkerPool: %d of its %d threads could not be started (%s); the work runs "
                 "on %d\n",
                 threads_ - started, threads_, reason.c_str(), started);
    std::fflush(stderr);
    threads_ = started;
  }
}

WorkerPool::~WorkerPool() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run() {
  platform::MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.wait(lock.Native());
    if (queue_.empty()) return;
    std::shared_ptr<Work> work = queue_.front();
    lock.unlock();
    bool ran = work->runOne();
    lock.lock();
    if (!ran && !queue_.empty() && queue_.front() == work) queue_.pop_front();
  }
}

void WorkerPool::post(std::shared_ptr<Work> work, size_t wakeups) {
  {
    platform::MutexLock lock(mutex_);
    queue_.push_back(std::move(work));
  }
  if (wakeups >= workers_.size()) {
    wake_.notify_all();
  } else {
    for (size_t i = 0; i < wakeups; ++i) wake_.notify_one();
  }
}

void WorkerPool::withdraw(const std::shared_ptr<Work>& work) {
  platform::MutexLock lock(mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), work);
  if (it != queue_.end()) queue_.erase(it);
}

void WorkerPool::forEach(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (threads_ == 1 || count == 1 || tTaskDepth > 0) {
    std::exception_ptr error;
    for (size_t i = 0; i < count; ++i) {
      try {
        InTask inTask;
        task(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
  auto batch = std::make_shared<Batch>(count, task);
  post(batch, count - 1);
  while (batch->runOne()) {
  }
  batch->waitAll();
  // The batch refers to the caller's task: no thread may find it queued after this returns.
  withdraw(batch);
  // Taken out of the batch, which a thread may still hold: the error then ends on this thread.
  std::exception_ptr error;
  {
    platform::MutexLock lock(batch->mutex);
    error = std::exchange(batch->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

WorkerPool::Job WorkerPool::start(std::function<void()> task) {
  auto state = std::make_shared<Job::State>(std::move(task));
  if (threads_ == 1 || tTaskDepth > 0) {
    state->runOne();
  } else {
    post(state, 1);
  }
  return Job(std::move(state));
}

void WorkerPool::Job::wait() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  state->runOne();
  state->waitDone();
  // Taken out of the state, which a thread may still hold: the error then ends on this thread.
  std::exception_ptr error;
  {
    platform::MutexLock lock(state->mutex);
    error = std::exchange(state->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

bool WorkerPool::Job::cancel() {
  if (!state_) return false;
  std::shared_ptr<State> state = std::move(state_);
  if (state->skip()) return true;
  state->waitDone();
  return false;
}

WorkerPool::Job& WorkerPool::Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    try {
      wait();
    } catch (...) {
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerPool::Job::~Job() {
  try {
    wait();
  } catch (...) {
  }
}

}  // namespace halvorn_system_runtime
