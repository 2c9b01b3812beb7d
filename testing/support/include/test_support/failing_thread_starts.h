// An Env for tests whose thread starts fail as a process limit makes them fail, installed as the
// process's Env while it lives.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <kovrane/platform/env.h>
#include <kovrane/platform/mutex.h>

namespace test_support {

// Of the thread starts the process makes while it lives (platform::StartThread and
// platform::StartDetachedThread, on any thread), lets the first `allowed` go ahead and fails the
// `failures` after them (EAGAIN); later ones go ahead again. Everything else goes to the Env
// that was current before, which it puts back when destroyed. Thread-safe.
class FailingThreadStarts : public platform::EnvWrapper {
 public:
  FailingThreadStarts(int allowed, int failures) : EnvWrapper(platform::Env::Current()) {
    Fail(allowed, failures);
    m_previous = platform::Env::SetCurrentForTesting(this);
  }
  ~FailingThreadStarts() override { platform::Env::SetCurrentForTesting(m_previous); }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

  // Counts again from now on: `allowed` starts go ahead, then `failures` fail.
  void Fail(int allowed, int failures) {
    platform::MutexLock lock(m_mutex);
    m_allowed = std::max(0, allowed);
    m_failures = std::max(0, failures);
  }

  bool StartThread(std::function<void()> body, std::thread* thread, std::string* reason) override {
    if (!StartFails()) return target()->StartThread(std::move(body), thread, reason);
    if (reason != nullptr) *reason = std::strerror(EAGAIN);
    return false;
  }
  bool StartDetachedThread(platform::ThreadEntry entry, void* argument, size_t stackSize) override {
    if (entry == nullptr) return false;
    return !StartFails() && target()->StartDetachedThread(entry, argument, stackSize);
  }

 private:
  // True when the next start is one to fail.
  bool StartFails() {
    platform::MutexLock lock(m_mutex);
    if (m_failures == 0) return false;
    if (m_allowed > 0) {
      --m_allowed;
      return false;
    }
    --m_failures;
    return true;
  }

  platform::Env* m_previous = nullptr;
  platform::Mutex m_mutex;
  int m_allowed KV_GUARDED_BY(m_mutex) = 0;
  int m_failures KV_GUARDED_BY(m_mutex) = 0;
};

}  // namespace test_support
