/*
 * Checks thread starts, ids and per-thread slots against what pthreads and the kernel report.
 * Started threads hand their results back through promises, atomics or the mutex-guarded
 * `g_cleaned`, so the checks wait on these and not on time. The slot tests store plain addresses,
 * let a clean-up note what it received, and compare that list after a free or a thread's end. They
 * share the list, so the fixture empties it before each test.
 */
#include <kovrane/platform/threads.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/failing_thread_starts.h"

namespace {

struct StackProbe {
  std::promise<size_t> size;
};

uint32_t ReportStackSize(void* argument) {
  auto* probe = static_cast<StackProbe*>(argument);
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  probe->size.set_value(size);
  return 0;
}

// Waits until the new thread reports its stack size. 0 means that the start failed or that the
// thread could not read its attributes, so a positive result proves both steps.
size_t StackSizeOfNewThread(size_t requested) {
  StackProbe probe;
  auto size = probe.size.get_future();
  if (!platform::StartDetachedThread(ReportStackSize, &probe, requested)) return 0;
  return size.get();
}

TEST(ThreadsTest, StackSizeIsHonoured) {
  EXPECT_GE(StackSizeOfNewThread(2097152), 2097152u);
  // The upper bound shows that the request was used: a larger default, such as 8 MiB, would pass
  // the check above.
  EXPECT_LT(StackSizeOfNewThread(2097152), 2 * 2097152u);
  EXPECT_GE(StackSizeOfNewThread(1), static_cast<size_t>(PTHREAD_STACK_MIN));  // raised
  EXPECT_GT(StackSizeOfNewThread(0), 0u);
}

TEST(ThreadsTest, ThreadThatCannotBeMadeIsReported) {
  StackProbe probe;
  // Sizes beyond the address space, one of which would wrap if rounded up to a page, must give
  // false; so must a null function.
  EXPECT_FALSE(platform::StartDetachedThread(ReportStackSize, &probe, size_t{1} << 60));
  EXPECT_FALSE(platform::StartDetachedThread(ReportStackSize, &probe, SIZE_MAX));
  EXPECT_FALSE(platform::StartDetachedThread(nullptr, &probe, 0));
}

// Starts that a test makes fail: the chosen ones fail with the host's reason, run nothing and
// leave no thread; the ones before and after them go ahead, on many threads at once too.
TEST(ThreadsTest, StartsCanBeMadeToFail) {
  std::atomic<int> ran{0};
  auto count = [](void* argument) -> uint32_t {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
  };
  // Two starts pass, then three fail: i = 2, 3 and 4. Both kinds of start draw on the same count.
  test_support::FailingThreadStarts failing(2, 3);
  std::vector<bool> started;
  std::string reason;
  for (int i = 0; i < 6; ++i) {
    std::thread thread;
    if (i % 2 == 0) {
      started.push_back(platform::StartThread([&] { ran.fetch_add(1); }, &thread, &reason));
      EXPECT_EQ(thread.joinable(), started.back()) << i;
      if (thread.joinable()) thread.join();
    } else {
      // A detached thread cannot be joined, so the wait for `ran` to reach 3 (i = 0, 1 and 5) also
      // keeps `ran` alive until they have used it.
      started.push_back(platform::StartDetachedThread(count, &ran, 0));
    }
  }
  EXPECT_EQ(started, (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_EQ(reason, "Resource temporarily unavailable");
  while (ran.load() < 3) std::this_thread::yield();

  // Eight threads start 40 threads each while 100 starts are failed: exactly 100 fail.
  failing.Fail(0, 100);
  // Of 8 x 40 = 320 starts, 220 go ahead. The starters are plain std::thread objects: the total
  // holds because none of the 100 failures is spent on them.
  std::atomic<int> failed{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 8; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        std::thread thread;
        if (!platform::StartThread([] {}, &thread, nullptr)) failed.fetch_add(1);
        if (thread.joinable()) thread.join();
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  EXPECT_EQ(failed.load(), 100);
}

TEST(ThreadsTest, Ids) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint64_t>(getpid()));
  int64_t other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, platform::CurrentThreadId());
  EXPECT_EQ(platform::CurrentThreadId(), static_cast<int64_t>(gettid()));
}

std::mutex g_mutex;
std::vector<void*> g_cleaned;

void Record(void* value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cleaned.push_back(value);
}

std::vector<void*> Cleaned() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_cleaned;
}

class ThreadSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { g_cleaned.clear(); }
};

int g_a, g_b;

TEST_F(ThreadSlotTest, FreeCleansUpAnotherThreadsValue) {
  const platform::ThreadSlot slot = platform::AllocThreadSlot(Record);
  ASSERT_NE(slot, platform::kNoThreadSlot);
  std::promise<void> stored, freed;
  // Not null at first, so that the null checked below must have come from the slot.
  void* seenAfterFree = &g_b;
  std::thread other([&] {
    platform::SetThreadSlotValue(slot, &g_a);
    stored.set_value();
    freed.get_future().wait();
    seenAfterFree = platform::GetThreadSlotValue(slot);
  });
  stored.get_future().wait();
  EXPECT_TRUE(Cleaned().empty());
  EXPECT_TRUE(platform::FreeThreadSlot(slot));
  EXPECT_EQ(Cleaned(), std::vector<void*>{&g_a});  // on this thread, while the other lives
  freed.set_value();
  other.join();
  EXPECT_EQ(seenAfterFree, nullptr);
  // The thread's own end must not clean the value a second time.
  EXPECT_EQ(Cleaned(), std::vector<void*>{&g_a});
}

TEST_F(ThreadSlotTest, FreedSlotRefusesUse) {
  const platform::ThreadSlot slot = platform::AllocThreadSlot(Record);
  EXPECT_NE(slot, 0u);
  EXPECT_TRUE(platform::FreeThreadSlot(slot));
  EXPECT_FALSE(platform::FreeThreadSlot(slot));
  EXPECT_FALSE(platform::SetThreadSlotValue(slot, &g_a));
  EXPECT_EQ(platform::GetThreadSlotValue(slot), nullptr);
  for (platform::ThreadSlot bad : {platform::ThreadSlot{0}, platform::kNoThreadSlot}) {
    EXPECT_FALSE(platform::FreeThreadSlot(bad));
    EXPECT_FALSE(platform::SetThreadSlotValue(bad, &g_a));
    EXPECT_EQ(platform::GetThreadSlotValue(bad), nullptr);
  }
}

platform::ThreadSlot g_refillSlot;
int g_refills = 0;

// A clean-up that stores a new value each time: the thread's clean-up runs again, a few times.
void Refill(void* value) {
  Record(value);
  // The cap of 100 ends the test even if clean-up repeats for as long as values remain; the list
  // would then fail the check for fewer than 10.
  if (++g_refills < 100) platform::SetThreadSlotValue(g_refillSlot, &g_b);
}

// The list holds &g_a once, then &g_b for each round of `Refill`: four rounds would give 1 + 4 = 5
// entries. At least 3 proves a second round, fewer than 10 a limit on rounds. `unused` is set back
// to null, so it adds nothing.
TEST_F(ThreadSlotTest, ThreadEndCleansUpEverySlot) {
  const platform::ThreadSlot first = platform::AllocThreadSlot(Record);
  const platform::ThreadSlot unused = platform::AllocThreadSlot(Record);
  g_refillSlot = platform::AllocThreadSlot(Refill);
  std::thread([&] {
    platform::SetThreadSlotValue(first, &g_a);
    platform::SetThreadSlotValue(unused, &g_a);
    platform::SetThreadSlotValue(unused, nullptr);
    platform::SetThreadSlotValue(g_refillSlot, &g_b);
  }).join();
  const auto cleaned = Cleaned();
  ASSERT_GE(cleaned.size(), 3u);
  EXPECT_LT(cleaned.size(), 10u);
  EXPECT_EQ(cleaned[0], &g_a);
  for (size_t i = 1; i < cleaned.size(); ++i) EXPECT_EQ(cleaned[i], &g_b);
  g_cleaned.clear();
  for (auto slot : {first, unused, g_refillSlot}) EXPECT_TRUE(platform::FreeThreadSlot(slot));
  EXPECT_TRUE(Cleaned().empty());  // nothing was left behind by the ended thread
}

// Writes to standard error, the stream of the child that EXPECT_EXIT matches its pattern against.
void SayCleaned(void* value) { std::fprintf(stderr, "cleaned %s\n", static_cast<char*>(value)); }

// `text` is static so that it still exists when std::exit runs the clean-up.
TEST(ThreadSlotDeathTest, MainThreadCleansUpAtExit) {
  EXPECT_EXIT(
      {
        const platform::ThreadSlot slot = platform::AllocThreadSlot(SayCleaned);
        static char text[] = "main";
        platform::SetThreadSlotValue(slot, text);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "cleaned main");
}

}  // namespace
