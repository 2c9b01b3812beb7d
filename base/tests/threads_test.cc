/*
 * Checks thread starting and thread-local storage by what other threads leave behind. A started
 * thread fills in a struct on the test's stack and signals it, and the test waits for that signal
 * because it has no handle to join. For storage slots, the destroy callback appends each value to
 * a global list, which the fixture empties before each test. Comparing that list at each step
 * shows when a value is cleaned up, and that it happens once.
 */
#include <kovrane/base/threads.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(ThreadUtilitiesTest, FixedValues) {
  EXPECT_EQ(KvThreadUtilities::GetDefaultStackSize(), 2097152);
  EXPECT_EQ(KvThreadUtilities::GetHardwareConcurrency(), std::thread::hardware_concurrency());
  EXPECT_NE(KvThreadUtilities::GetCurrentProcessId(), 0u);
  KvThreadUtilities::SetCurrentThreadName("worker");
  // Naming has no result to check; these calls only show that a name and null are both accepted.
  KvThreadUtilities::SetCurrentThreadName(nullptr);
}

// Shared between the test and the thread it starts. The ids are written before `ran` turns true,
// all under the mutex, so whoever sees `ran` set also sees the ids.
struct Started {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  int64_t threadId = 0;
  uint64_t processId = 0;
};

uint32_t RecordStart(void* argument) {
  auto* started = static_cast<Started*>(argument);
  std::lock_guard<std::mutex> lock(started->mutex);
  started->threadId = KvThreadUtilities::GetCurrentThreadId();
  started->processId = KvThreadUtilities::GetCurrentProcessId();
  started->ran = true;
  // Notifying with the mutex still held keeps the waiting test from seeing `ran` and destroying
  // the condition variable before this call is done.
  started->cv.notify_all();
  return 7;
}

TEST(ThreadUtilitiesTest, StartNewThreadRunsEntryWithArgument) {
  // A stack size of 0 is accepted like a real size, while a negative one is an error, as the next
  // test shows.
  for (int stackSize : {0, 65536, KvThreadUtilities::GetDefaultStackSize()}) {
    Started started;
    ASSERT_EQ(KvThreadUtilities::StartNewThread(RecordStart, &started, stackSize),
              KovraneStatus::SUCCESS);
    std::unique_lock<std::mutex> lock(started.mutex);
    // This wait also protects `started`, which ends with the loop pass and must not do so while
    // the thread has yet to write to it.
    started.cv.wait(lock, [&] { return started.ran; });
    EXPECT_NE(started.threadId, KvThreadUtilities::GetCurrentThreadId());
    EXPECT_GT(started.threadId, 0);
    EXPECT_EQ(started.processId, KvThreadUtilities::GetCurrentProcessId());
  }
}

TEST(ThreadUtilitiesTest, StartNewThreadReportsFailure) {
  Started started;
  EXPECT_EQ(KvThreadUtilities::StartNewThread(nullptr, &started, 0), KovraneStatus::ERROR);
  EXPECT_EQ(KvThreadUtilities::StartNewThread(RecordStart, &started, -1), KovraneStatus::ERROR);
  EXPECT_FALSE(started.ran);
}

// --- thread-local storage ---

std::mutex g_destroyedValuesMutex;
std::vector<void*> g_destroyedValues;

// Runs on whichever thread triggers the cleanup, an ending thread or the one that deletes the
// slot, hence the lock.
void RecordDestroy(void* value) {
  std::lock_guard<std::mutex> lock(g_destroyedValuesMutex);
  g_destroyedValues.push_back(value);
}

std::vector<void*> Destroyed() {
  std::lock_guard<std::mutex> lock(g_destroyedValuesMutex);
  return g_destroyedValues;
}

class ThreadLocalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyedValues.clear(); }
};

// Only the addresses matter, as distinct non-null values to store.
int g_a, g_b, g_c;

TEST_F(ThreadLocalStorageTest, ValuesBelongToTheirThread) {
  void* slot = KvThreadLocalStorage::Create(RecordDestroy);
  ASSERT_NE(slot, KvThreadLocalStorage::InvalidSlot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(KvThreadLocalStorage::GetValue(slot), nullptr);
  KvThreadLocalStorage::SetValue(slot, &g_a);
  // Starts non-null so that the null expected below can only come from the other thread's read.
  void* seenByOther = &g_c;
  std::thread other([&] {
    seenByOther = KvThreadLocalStorage::GetValue(slot);
    KvThreadLocalStorage::SetValue(slot, &g_b);
  });
  other.join();
  EXPECT_EQ(seenByOther, nullptr);
  EXPECT_EQ(KvThreadLocalStorage::GetValue(slot), &g_a);
  // The other thread's value was cleaned up when it ended; replacing a value cleans up nothing.
  EXPECT_EQ(Destroyed(), std::vector<void*>{&g_b});
  KvThreadLocalStorage::SetValue(slot, &g_c);
  EXPECT_EQ(Destroyed(), std::vector<void*>{&g_b});
  KvThreadLocalStorage::Delete(slot);
  // Delete cleans up the value held at that moment, &g_c; the replaced &g_a never reaches the
  // callback.
  EXPECT_EQ(Destroyed(), (std::vector<void*>{&g_b, &g_c}));
}

TEST_F(ThreadLocalStorageTest, DeleteCleansUpLiveThreadsValues) {
  void* slot = KvThreadLocalStorage::Create(RecordDestroy);
  std::mutex mutex;
  std::condition_variable cv;
  bool stored = false, deleted = false;
  void* afterDelete = &g_c;
  // The two threads take turns through one mutex and condition variable: `stored` lets the test
  // delete the slot while this thread is alive and holds a value, and `deleted` then lets this
  // thread look at the slot again.
  std::thread other([&] {
    KvThreadLocalStorage::SetValue(slot, &g_b);
    std::unique_lock<std::mutex> lock(mutex);
    stored = true;
    cv.notify_all();
    cv.wait(lock, [&] { return deleted; });
    afterDelete = KvThreadLocalStorage::GetValue(slot);
  });
  {
    // The inner scope frees the mutex, which this thread locks again further down.
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return stored; });
  }
  KvThreadLocalStorage::SetValue(slot, nullptr);  // null values are not cleaned up
  KvThreadLocalStorage::Delete(slot);
  EXPECT_EQ(Destroyed(), std::vector<void*>{&g_b});
  {
    std::lock_guard<std::mutex> lock(mutex);
    deleted = true;
    cv.notify_all();
  }
  other.join();
  EXPECT_EQ(afterDelete, nullptr);
  EXPECT_EQ(Destroyed(), std::vector<void*>{&g_b});  // once only, not again at thread end
}

TEST_F(ThreadLocalStorageTest, SlotsWithoutDestroyAndExhaustion) {
  void* plain = KvThreadLocalStorage::Create(nullptr);
  std::thread([&] { KvThreadLocalStorage::SetValue(plain, &g_a); }).join();
  KvThreadLocalStorage::SetValue(plain, &g_a);
  KvThreadLocalStorage::Delete(plain);
  EXPECT_TRUE(Destroyed().empty());

  std::vector<void*> slots;
  for (;;) {
    void* slot = KvThreadLocalStorage::Create(RecordDestroy);
    if (slot == KvThreadLocalStorage::InvalidSlot) break;
    // Ends the loop with a failure should Create never run out of slots.
    ASSERT_LT(slots.size(), 100000u);
    slots.push_back(slot);
  }
  EXPECT_GT(slots.size(), 1000u);
  KvThreadLocalStorage::SetValue(slots.back(), &g_a);
  EXPECT_EQ(KvThreadLocalStorage::GetValue(slots.back()), &g_a);
  // The failure value names no slot.
  KvThreadLocalStorage::SetValue(KvThreadLocalStorage::InvalidSlot, &g_b);
  EXPECT_EQ(KvThreadLocalStorage::GetValue(KvThreadLocalStorage::InvalidSlot), nullptr);
  for (void* slot : slots) KvThreadLocalStorage::Delete(slot);
  // Only the last slot held a value, so deleting all of them gives exactly one callback.
  EXPECT_EQ(Destroyed(), std::vector<void*>{&g_a});
  void* again = KvThreadLocalStorage::Create(RecordDestroy);
  EXPECT_NE(again, KvThreadLocalStorage::InvalidSlot);
  EXPECT_EQ(KvThreadLocalStorage::GetValue(again), nullptr);  // reused slots start empty
  KvThreadLocalStorage::Delete(again);
}

}  // namespace
