#include "base/async_task.h"

namespace Tasks {

AsyncTask::~AsyncTask() = default;

void AsyncTask::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_completed) return;
  if (m_running) {
    m_finished.wait(lock, [this] { return m_completed; });
    return;
  }
  m_running = true;
  lock.unlock();
  struct Finish {
    AsyncTask& task;
    ~Finish() {
      {
        std::lock_guard<std::mutex> guard(task.m_mutex);
        task.m_completed = true;
      }
      task.m_finished.notify_all();
    }
  } finish{*this};
  _Run();
}

bool AsyncTask::IsCompleted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_completed;
}

}  // namespace Tasks
