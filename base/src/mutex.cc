/*
 * Provides a mutex, a movable holder that unlocks on destruction if it owns the lock, and a
 * condition variable that waits through such a holder. The condition variable has its own
 * m_internal: a waiter takes it before releasing the holder, and notifiers take it too, so a
 * notification cannot fall between the release and the start of the wait.
 */
#include <kovrane/base/mutex.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <kovrane/base/time_utilities.h>

namespace {

// The longest single wait: 10 days.
constexpr uint32_t kMaxWaitMilliseconds = 864000000u;

[[noreturn]] void ThrowLockError(std::errc error) {
  throw std::system_error(std::make_error_code(error));
}

}  // namespace

// The holder and the condition variable implement the locking the analysis checks elsewhere.

void KvMutex::lock() KV_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }

void KvMutex::unlock() KV_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }

KvMutexHolder::KvMutexHolder(KvMutex& mutex, Lock lock) KV_NO_THREAD_SAFETY_ANALYSIS
    : m_mutex(&mutex) {
  // Otherwise the holder is only attached to the mutex, and lock() can take it later.
  if (lock == DoLock) {
    m_mutex->lock();
    m_owns = true;
  }
}

KvMutexHolder::KvMutexHolder(KvMutexHolder&& other) noexcept
    : m_mutex(std::exchange(other.m_mutex, nullptr)), m_owns(std::exchange(other.m_owns, false)) {}

KvMutexHolder& KvMutexHolder::operator=(KvMutexHolder&& other) noexcept
    KV_NO_THREAD_SAFETY_ANALYSIS {
  // Self-assignment would unlock the mutex yet leave m_owns true, and the destructor would unlock
  // it a second time.
  if (this != &other) {
    if (m_owns) m_mutex->unlock();
    m_mutex = std::exchange(other.m_mutex, nullptr);
    m_owns = std::exchange(other.m_owns, false);
  }
  return *this;
}

KvMutexHolder::~KvMutexHolder() KV_NO_THREAD_SAFETY_ANALYSIS {
  if (m_owns) m_mutex->unlock();
}

void KvMutexHolder::lock() KV_NO_THREAD_SAFETY_ANALYSIS {
  if (m_mutex == nullptr) ThrowLockError(std::errc::operation_not_permitted);
  if (m_owns) ThrowLockError(std::errc::resource_deadlock_would_occur);
  m_mutex->lock();
  // Set only once the lock is held, so if locking throws, the destructor does not unlock.
  m_owns = true;
}

void KvMutexHolder::unlock() KV_NO_THREAD_SAFETY_ANALYSIS {
  if (m_mutex == nullptr || !m_owns) ThrowLockError(std::errc::operation_not_permitted);
  m_mutex->unlock();
  m_owns = false;
}

void KvConditionVariable::notify_one() {
  std::lock_guard<std::mutex> lock(m_internal);
  m_condition.notify_one();
}

void KvConditionVariable::notify_all() {
  std::lock_guard<std::mutex> lock(m_internal);
  m_condition.notify_all();
}

void KvConditionVariable::InfiniteWait(KvMutexHolder& holder) KV_NO_THREAD_SAFETY_ANALYSIS {
  {
    std::unique_lock<std::mutex> internal(m_internal);
    holder.unlock();
    m_condition.wait(internal);
  }
  // Taken after m_internal is released. Holding both here could deadlock with a thread that
  // notifies while it holds the caller's mutex.
  holder.lock();
}

bool KvConditionVariable::RelativeWait(KvMutexHolder& holder,
                                       uint32_t milliseconds) KV_NO_THREAD_SAFETY_ANALYSIS {
  // A zero wait just gives other threads a chance at the mutex and counts as timed out.
  if (milliseconds == 0) {
    holder.unlock();
    holder.lock();
    return true;
  }
  const bool cut = milliseconds > kMaxWaitMilliseconds;
  // The monotonic clock, so that a change of the wall clock neither stretches nor cuts a wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(cut ? kMaxWaitMilliseconds : milliseconds);
  std::cv_status status;
  {
    std::unique_lock<std::mutex> internal(m_internal);
    holder.unlock();
    status = m_condition.wait_until(internal, deadline);
  }
  holder.lock();
  // True means timed out. A wait cut to the maximum returns false even at its deadline, since the
  // time asked for has not passed: 864000001 ms ends after 864000000 without a timeout.
  return !cut && status == std::cv_status::timeout;
}

bool KvConditionVariable::ProtectedWaitOnCondition(KvMutexHolder& holder,
                                                   IConditionVariablePredicate* predicate,
                                                   uint32_t milliseconds) {
  // A condition that already holds succeeds without waiting, even with 0 milliseconds.
  if (predicate != nullptr && predicate->TestCondition(*this)) return true;
  uint32_t remaining = milliseconds;
  bool timedOut = milliseconds == 0;
  for (;;) {
    if (milliseconds == Infinite) {
      InfiniteWait(holder);
    } else {
      // Acted on one round late, so the predicate is tested once more after the wait that timed
      // out.
      if (timedOut) return false;
      const uint64_t before = KvTimeUtilities::QueryMillisecondsCounter();
      timedOut = RelativeWait(holder, remaining);
      const uint64_t after = KvTimeUtilities::QueryMillisecondsCounter();
      // Unsigned subtraction stays right when the low 32 bits wrap: from 0xFFFFFFF0 to 0x10 is 32
      // ms. Taking this off remaining keeps early wakeups from extending the total wait.
      const uint32_t elapsed = static_cast<uint32_t>(after) - static_cast<uint32_t>(before);
      remaining = elapsed > remaining ? 0 : remaining - elapsed;
    }
    if (predicate == nullptr) return true;
    if (predicate->TestCondition(*this)) return true;
  }
}

KvMutex& KvSystemMutexHolder::GetSystemMutex() {
  // Made once, thread-safely; never destroyed.
  static KvMutex* const systemMutex = new KvMutex;
  return *systemMutex;
}

// Called for its side effect: the first call makes the mutex.
void KvSystemMutexHolder::StartupInitializeSystemMutex() { GetSystemMutex(); }
