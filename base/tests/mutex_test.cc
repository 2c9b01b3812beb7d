/*
 * Checks the mutex, its scoped holder, the process-wide system mutex and the condition variable,
 * mostly by watching what a second thread can do. FreeForOthers and ExpectHeldUntil probe
 * ownership from another thread, since the mutex can be locked repeatedly by the thread that has
 * it. ErrorOf turns exceptions into comparable codes, and WakeUntilDone drives a waiting thread by
 * notifying it until it returns. Waits release and retake the lock through the holder passed to
 * them, so a test must own that holder before it waits.
 */
#include <kovrane/base/mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Runs the action and returns which of the two expected errors it threw. No exception gives the
// zero value, so a missing throw shows up as a mismatch in the caller's comparison.
std::errc ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& e) {
    for (std::errc candidate :
         {std::errc::operation_not_permitted, std::errc::resource_deadlock_would_occur}) {
      // Comparing with a std::errc goes by equivalence, so a system-specific code that means the
      // same condition matches too.
      if (e.code() == candidate) return candidate;
    }
    ADD_FAILURE() << "unexpected error " << e.code().message();
  }
  return std::errc{};
}

// True when another thread can take the mutex at once (so nobody holds it).
bool FreeForOthers(KvMutex& mutex) {
  bool taken = false;
  // A lock attempt on the calling thread would prove nothing, because it succeeds even while that
  // thread holds the mutex.
  std::thread other([&] {
    KvMutexHolder holder(mutex, KvMutexHolder::DoLock);
    taken = holder.owns_lock();
  });
  // Joining first makes the plain bool readable here without further synchronization.
  other.join();
  return taken;
}

// Checks that another thread cannot take the mutex until `release` has run.
void ExpectHeldUntil(KvMutex& mutex, const std::function<void()>& release) {
  // Atomic because it is read below while the other thread may be writing it.
  std::atomic<bool> taken{false};
  std::thread other([&] {
    KvMutexHolder holder(mutex, KvMutexHolder::DoLock);
    taken = true;
  });
  // Gives the other thread time to reach the lock. If it starts later than this, the check gets
  // weaker but does not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  // Has to give up the last lock on the mutex, or the join below never returns.
  release();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(MutexHolderTest, MisuseThrowsTheNamedErrors) {
  KvMutex mutex;
  struct Case {
    const char* name;
    std::function<void()> action;
    std::errc expected;
  };
  const Case cases[] = {
      {"lock while owning",
       [&] {
         KvMutexHolder h(mutex, KvMutexHolder::DoLock);
         // The mutex itself would allow a second lock by this thread; it is the holder that
         // refuses to lock twice.
         h.lock();
       },
       std::errc::resource_deadlock_would_occur},
      {"unlock without owning",
       [&] {
         KvMutexHolder h(mutex, KvMutexHolder::DontLock);
         h.unlock();
       },
       std::errc::operation_not_permitted},
      {"unlock twice",
       [&] {
         KvMutexHolder h(mutex, KvMutexHolder::DoLock);
         h.unlock();
         h.unlock();
       },
       std::errc::operation_not_permitted},
      {"lock after move",
       [&] {
         KvMutexHolder h(mutex, KvMutexHolder::DoLock);
         // The lock goes along to `other`, and `h` is left without a mutex. That is why locking it
         // reports a missing permission and not a deadlock. Unwinding then destroys `other`, which
         // frees the mutex for the check in the loop.
         KvMutexHolder other(std::move(h));
         h.lock();
       },
       std::errc::operation_not_permitted},
      {"unlock after move",
       [&] {
         KvMutexHolder h(mutex, KvMutexHolder::DontLock);
         KvMutexHolder other(std::move(h));
         h.unlock();
       },
       std::errc::operation_not_permitted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.action), c.expected) << c.name;
    // The mutex is shared by all the cases, so a lock left behind by one would disturb the next.
    EXPECT_TRUE(FreeForOthers(mutex)) << c.name;
  }
}

TEST(MutexHolderTest, LockValueOtherThanOneLeavesUnlocked) {
  KvMutex mutex;
  {
    KvMutexHolder holder(mutex, static_cast<KvMutexHolder::Lock>(2));
    EXPECT_FALSE(holder.owns_lock());
    EXPECT_TRUE(FreeForOthers(mutex));
    // An unlocked holder still knows its mutex and can take it later.
    holder.lock();
    EXPECT_TRUE(holder.owns_lock());
    ExpectHeldUntil(mutex, [&] { holder.unlock(); });
  }
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(MutexHolderTest, SameThreadLocksTwiceAndMovesPassOwnership) {
  KvMutex mutex;
  {
    // Locks held by this thread, step by step: `first` makes 1, `second` makes 2, the move keeps
    // 2, first.unlock() leaves 1, and the move into `assigned` keeps 1. Assigning an unlocked
    // holder at the end drops it to 0, and only then can another thread get in.
    KvMutexHolder first(mutex, KvMutexHolder::LockNow);
    EXPECT_TRUE(first.owns_lock());
    KvMutexHolder second(mutex, KvMutexHolder::DoLock);
    EXPECT_TRUE(second.owns_lock());
    KvMutexHolder moved(std::move(second));
    EXPECT_FALSE(second.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.unlock();
    KvMutexHolder assigned(mutex, KvMutexHolder::DontLock);
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.owns_lock());
    // Still held once, by `assigned`.
    ExpectHeldUntil(mutex, [&] { assigned = KvMutexHolder(mutex, KvMutexHolder::DontLock); });
  }
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(MutexTest, ExcludesOtherThreads) {
  KvMutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        KvMutexHolder holder(mutex, KvMutexHolder::DoLock);
        // A plain int on purpose: without exclusion, updates would get lost and the total would
        // fall short of 4 * 20000 = 80000.
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(SystemMutexTest, MadeOnceForAllThreads) {
  // Holds the threads back until all have been created, so that their first calls come as close
  // together as possible.
  std::atomic<bool> go{false};
  std::vector<KvMutex*> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own slot of a vector that no longer changes size, so no lock
      // is needed.
      seen[t] = &KvSystemMutexHolder::GetSystemMutex();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Initializing after the first use must keep the existing mutex, as the comparison of addresses
  // below shows.
  KvSystemMutexHolder::StartupInitializeSystemMutex();
  EXPECT_EQ(std::set<KvMutex*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &KvSystemMutexHolder::GetSystemMutex());
  KvMutexHolder holder(KvSystemMutexHolder::GetSystemMutex(), KvMutexHolder::DoLock);
  KvMutexHolder again(KvSystemMutexHolder::GetSystemMutex(), KvMutexHolder::DoLock);
  EXPECT_TRUE(again.owns_lock());
}

// --- condition variable ---

class Flag : public IConditionVariablePredicate {
 public:
  explicit Flag(bool value = false) : value(value) {}
  bool TestCondition(KvConditionVariable&) override {
    // Counts the questions, so a test can tell that the condition was asked about again after a
    // wait.
    ++asked;
    return value;
  }
  bool value;
  int asked = 0;
};

TEST(ConditionVariableTest, ZeroWaitsDoNotBlock) {
  KvConditionVariable cv;
  KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
  // True means that the time ran out, which a wait of 0 reports at once.
  EXPECT_TRUE(cv.RelativeWait(holder, 0));
  EXPECT_TRUE(holder.owns_lock());

  // With a wait of 0 the result is simply the predicate's answer, and without a predicate it is
  // false.
  struct Case {
    bool hasPredicate;
    bool value;
    bool expected;
  };
  const Case cases[] = {
      {true, true, true},
      {true, false, false},
      {false, false, false},
  };
  for (const auto& c : cases) {
    Flag flag(c.value);
    EXPECT_EQ(cv.ProtectedWaitOnCondition(holder, c.hasPredicate ? &flag : nullptr, 0), c.expected)
        << c.hasPredicate << c.value;
    EXPECT_TRUE(holder.owns_lock());
  }
}

TEST(ConditionVariableTest, WaitsNeedAnOwnedLock) {
  KvConditionVariable cv;
  KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DontLock);
  // The wait of 0 is included because ownership must be checked even when there is nothing to wait
  // for.
  for (uint32_t ms : {0u, 10u}) {
    EXPECT_EQ(ErrorOf([&] { cv.RelativeWait(holder, ms); }), std::errc::operation_not_permitted);
  }
  EXPECT_EQ(ErrorOf([&] { cv.InfiniteWait(holder); }), std::errc::operation_not_permitted);
  EXPECT_FALSE(holder.owns_lock());
  EXPECT_TRUE(FreeForOthers(cv.GetMutex()));
}

TEST(ConditionVariableTest, TimedWaitEndsByTimeOut) {
  KvConditionVariable cv;
  KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
  // Wake-ups without a notification are allowed, so only a time-out may end the wait here.
  while (!cv.RelativeWait(holder, 20)) {
  }
  EXPECT_TRUE(holder.owns_lock());
  Flag never;
  EXPECT_FALSE(cv.ProtectedWaitOnCondition(holder, &never, 30));
  // Asked once before waiting and at least once more before giving up.
  EXPECT_GE(never.asked, 2);
  // A missing predicate gives true after a real wait, unlike the wait of 0 in the test above.
  EXPECT_TRUE(cv.ProtectedWaitOnCondition(holder, nullptr, 10));  // one wait, whatever ends it
  EXPECT_TRUE(holder.owns_lock());
}

// A waiter on another thread that the test wakes by notifications until it has returned.
template <typename Wait>
auto WakeUntilDone(KvConditionVariable& cv, Wait wait) {
  // Notifications are not stored: one sent before the waiter is asleep has no effect. Repeating
  // them until `done` is set removes the need to know when the wait begins.
  std::atomic<bool> done{false};
  decltype(wait()) result{};
  std::thread waiter([&] {
    // Stored before `done` is set and read only after the join, so the result itself needs no
    // atomic type.
    result = wait();
    done = true;
  });
  while (!done) {
    cv.notify_all();
    std::this_thread::yield();
  }
  waiter.join();
  return result;
}

TEST(ConditionVariableTest, NotificationWakesWaiter) {
  KvConditionVariable cv;
  struct Case {
    uint32_t ms;
    bool expected;
  };
  // Beyond 10 days the result is false however the wait ends.
  const Case cases[] = {{600000, false}, {864000000, false}, {864000001, false}};
  // The limit is 10 * 24 * 3600 * 1000 = 864000000 ms, so the rows cover ten minutes, exactly ten
  // days and one millisecond more. The notifications end each wait long before its time is up.
  for (const auto& c : cases) {
    bool owned = false;
    bool timedOut = WakeUntilDone(cv, [&] {
      KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
      bool r = cv.RelativeWait(holder, c.ms);
      // Recorded inside the function, because the holder is gone once it returns.
      owned = holder.owns_lock();
      return r;
    });
    EXPECT_EQ(timedOut, c.expected) << c.ms;
    EXPECT_TRUE(owned);
  }
  bool owned = WakeUntilDone(cv, [&] {
    KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
    cv.InfiniteWait(holder);
    return holder.owns_lock();
  });
  EXPECT_TRUE(owned);
}

TEST(ConditionVariableTest, ProtectedWaitReturnsWhenConditionHolds) {
  for (uint32_t ms : {KvConditionVariable::Infinite, 600000u}) {
    KvConditionVariable cv;
    Flag flag;
    std::thread setter([&] {
      // A waiter woken by these finds the condition false and must go on waiting.
      for (int i = 0; i < 3; ++i) {  // a few notifications while the condition is still false
        cv.notify_all();
        std::this_thread::yield();
      }
      // Changing the flag under the mutex closes the gap between the waiter's test and its sleep,
      // where the notification could otherwise be missed. If this thread gets there first, the
      // waiter finds the condition true and need not sleep.
      KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
      flag.value = true;
      cv.notify_one();
    });
    bool held;
    {
      KvMutexHolder holder(cv.GetMutex(), KvMutexHolder::DoLock);
      held = cv.ProtectedWaitOnCondition(holder, &flag, ms);
      EXPECT_TRUE(holder.owns_lock());
    }
    // The waiter's holder is released before this join, so the setter can still get the mutex. The
    // join must also come before `cv` and `flag`, which the thread refers to, go out of scope.
    setter.join();
    EXPECT_TRUE(held) << ms;
    EXPECT_TRUE(flag.value);
  }
}

TEST(ConditionVariableTest, WaitWorksWithAnyMutex) {
  KvConditionVariable cv;
  // Separate from the condition variable's own mutex: the wait releases whichever mutex the holder
  // has. If it did not, the setter could never take `other` to set `ready`.
  KvMutex other;
  bool ready = false;
  std::thread setter([&] {
    KvMutexHolder holder(other, KvMutexHolder::DoLock);
    ready = true;
    cv.notify_all();
  });
  {
    // `ready` is tested under the same mutex that guards its change, so a notification sent before
    // this thread waits does no harm: the loop is then not entered.
    KvMutexHolder holder(other, KvMutexHolder::DoLock);
    while (!ready) cv.InfiniteWait(holder);
  }
  setter.join();
  EXPECT_TRUE(ready);
}

}  // namespace
