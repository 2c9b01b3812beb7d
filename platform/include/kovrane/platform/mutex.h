// A plain mutex the thread-safety analysis knows (platform/thread_annotations.h), and its scoped
// lock. Code above the platform knows them as KvPlainMutex and KvPlainLock (base/mutex.h).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <mutex>
#include <shared_mutex>

#include <kovrane/platform/thread_annotations.h>

namespace platform {

// A std::mutex declared as a capability: not recursive, locked through MutexLock.
class KV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KV_ACQUIRE() { m_mutex.lock(); }
  void unlock() KV_RELEASE() { m_mutex.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // Tells the analysis a caller up the stack holds the mutex; checks nothing at run time.
  void AssertHeld() const KV_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction, or until unlock. Native() is the
// std::unique_lock for the waits of a std::condition_variable, which give the lock back held.
class KV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KV_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() KV_RELEASE() {}

  void lock() KV_ACQUIRE() { m_lock.lock(); }
  void unlock() KV_RELEASE() { m_lock.unlock(); }
  std::unique_lock<std::mutex>& Native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// A std::shared_mutex declared as a capability: many readers or one writer.
class KV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KV_ACQUIRE() { m_mutex.lock(); }
  void unlock() KV_RELEASE() { m_mutex.unlock(); }
  void lock_shared() KV_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void unlock_shared() KV_RELEASE_SHARED() { m_mutex.unlock_shared(); }

 private:
  std::shared_mutex m_mutex;
};

// Holds a SharedMutex for reading from construction to destruction.
class KV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) KV_ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
    m_mutex.lock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() KV_RELEASE() { m_mutex.unlock_shared(); }

 private:
  SharedMutex& m_mutex;
};

// Holds a SharedMutex for writing from construction to destruction.
class KV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) KV_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() KV_RELEASE() { m_mutex.unlock(); }

 private:
  SharedMutex& m_mutex;
};

}  // namespace platform

KOVRANE_EXPORTS_END
