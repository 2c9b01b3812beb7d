/*
 * Wait runs the task on the first thread that calls it; later callers block until it completes.
 */
#include <kovrane/base/async_task.h>

namespace Tasks {

AsyncTask::~AsyncTask() = default;

void AsyncTask::Wait() {
  KvPlainLock lock(m_mutex);
  if (m_completed) return;
  if (m_running) {
    while (!m_completed) m_finished.wait(lock.Native());
    return;
  }
  m_running = true;
  lock.unlock();
  struct Finish {
    AsyncTask& task;
    // As a destructor this also runs when _Run throws, so waiting threads are still woken.
    ~Finish() {
      {
        KvPlainLock guard(task.m_mutex);
        task.m_completed = true;
      }
      task.m_finished.notify_all();
    }
  } finish{*this};
  _Run();
}

bool AsyncTask::IsCompleted() const {
  KvPlainLock lock(m_mutex);
  return m_completed;
}

}  // namespace Tasks
