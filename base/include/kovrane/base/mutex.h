// Locks: the recursive KvMutex, its scoped holder, a condition variable and the process-wide
// system mutex; the plain KvPlainMutex and its scoped KvPlainLock. All are known to the
// thread-safety analysis (platform/thread_annotations.h).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <kovrane/platform/mutex.h>
#include <kovrane/platform/thread_annotations.h>

// A recursive mutex: the thread that holds it may lock it again, and unlocks it as often. The
// analysis does not model the recursion: code it checks locks a KvMutex once.
class KV_CAPABILITY("mutex") KvMutex {
 public:
  KvMutex() = default;
  KvMutex(const KvMutex&) = delete;
  KvMutex& operator=(const KvMutex&) = delete;

  // Blocks until the calling thread holds the mutex. A failure of the host lock throws
  // std::system_error.
  void lock() KV_ACQUIRE();
  void unlock() KV_RELEASE();

 private:
  std::recursive_mutex m_mutex;
};

// Scoped holder of a KvMutex. Not itself thread-safe: one holder belongs to one thread. The
// analysis takes every holder as locked at construction (DontLock is for tests of the holder).
class KV_SCOPED_CAPABILITY KvMutexHolder {
 public:
  // DoLock (1) locks the mutex at construction; any other value leaves it unlocked.
  enum Lock : int32_t { DontLock = 0, DoLock = 1, LockNow = DoLock };

  explicit KvMutexHolder(KvMutex& mutex, Lock lock = DoLock) KV_ACQUIRE(mutex);
  KvMutexHolder(KvMutexHolder&& other) noexcept;
  KvMutexHolder& operator=(KvMutexHolder&& other) noexcept;
  KvMutexHolder(const KvMutexHolder&) = delete;
  KvMutexHolder& operator=(const KvMutexHolder&) = delete;
  // Unlocks when the holder owns the lock.
  ~KvMutexHolder() KV_RELEASE();

  // Throws std::system_error: operation_not_permitted without a mutex (after a move),
  // resource_deadlock_would_occur when the holder owns the lock already.
  void lock() KV_ACQUIRE();
  // Throws std::system_error with operation_not_permitted without a mutex or when the holder
  // does not own the lock.
  void unlock() KV_RELEASE();
  bool owns_lock() const noexcept { return m_owns; }

 private:
  KvMutex* m_mutex;
  bool m_owns = false;
};

class KvConditionVariable;

// The condition a ProtectedWaitOnCondition waits for; asked with the caller's lock held.
class IConditionVariablePredicate {
 public:
  virtual bool TestCondition(KvConditionVariable& conditionVariable) = 0;

 protected:
  ~IConditionVariablePredicate() = default;
};

// A condition variable whose waits take a holder of any KvMutex; it has a KvMutex of its own for
// users that have none. Wake-ups without a notification are possible: callers loop on their
// condition (or use ProtectedWaitOnCondition).
class KvConditionVariable {
 public:
  // As milliseconds: no time limit.
  static constexpr uint32_t Infinite = 0xFFFFFFFFu;

  KvConditionVariable() = default;
  KvConditionVariable(const KvConditionVariable&) = delete;
  KvConditionVariable& operator=(const KvConditionVariable&) = delete;

  KvMutex& GetMutex() noexcept { return m_mutex; }

  void notify_one();
  void notify_all();

  // Releases the holder's lock, waits for a notification and takes the lock again. Throws
  // std::system_error with operation_not_permitted when the holder does not own its lock.
  void InfiniteWait(KvMutexHolder& holder);
  // The same with a time limit of `milliseconds` (cut to 10 days). Returns true when the wait
  // ended by time-out, false when it was woken; always false for more than 10 days. With 0 the
  // lock is released and taken again at once, and the result is true.
  bool RelativeWait(KvMutexHolder& holder, uint32_t milliseconds);
  // Waits until `predicate` holds, at most `milliseconds` (Infinite: no limit). Returns true
  // when the condition holds (at once when it does already), false on time-out. Without a
  // predicate: one wait; true after it, false for 0 milliseconds.
  bool ProtectedWaitOnCondition(KvMutexHolder& holder, IConditionVariablePredicate* predicate,
                                uint32_t milliseconds);

 private:
  std::mutex m_internal;
  std::condition_variable m_condition;
  KvMutex m_mutex;
};

// The one system mutex of the process, made on first use (exactly once, even when several
// threads ask at the same moment) and never destroyed, so that it stays usable while the process
// shuts down.
class KvSystemMutexHolder {
 public:
  static KvMutex& GetSystemMutex();
  static void StartupInitializeSystemMutex();
};

// The platform's plain mutex and its scoped lock (platform/mutex.h).
using KvPlainMutex = platform::Mutex;
using KvPlainLock = platform::MutexLock;

namespace KovraneR0200 {
using ::IConditionVariablePredicate;
using ::KvConditionVariable;
using ::KvMutex;
using ::KvMutexHolder;
using ::KvPlainLock;
using ::KvPlainMutex;
using ::KvSystemMutexHolder;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
