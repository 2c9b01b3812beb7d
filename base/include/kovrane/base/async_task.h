// Tasks::AsyncTask: work that finishes later, such as a web request, and the wait for it.
//
// A task is made already started by whoever hands it out (a web-client library starts its request
// before it returns the task). What is left to do runs in _Run, on the first thread that waits;
// further waiters, on any thread, block until that run has ended. A task is shared by
// std::shared_ptr; Wait and IsCompleted are thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <condition_variable>
#include <memory>
#include <mutex>

#include <kovrane/base/mutex.h>

namespace Tasks {

class AsyncTask {
 public:
  AsyncTask() = default;
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;
  virtual ~AsyncTask();

  // Blocks until the task has finished; returns at once when it has. The first caller runs the
  // rest of the work (_Run) on its own thread. When _Run throws, the task counts as finished and
  // the exception reaches that caller.
  void Wait();
  // True once the task has finished.
  bool IsCompleted() const;

 protected:
  // Carries the work to its end on the calling thread. Called exactly once, by the first Wait.
  virtual void _Run() = 0;

 private:
  mutable KvPlainMutex m_mutex;
  std::condition_variable m_finished;
  bool m_running KV_GUARDED_BY(m_mutex) = false;
  bool m_completed KV_GUARDED_BY(m_mutex) = false;
};

using AsyncTaskPtr = std::shared_ptr<AsyncTask>;

}  // namespace Tasks

KOVRANE_EXPORTS_END
