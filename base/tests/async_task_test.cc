/*
 * Checks that a task's work runs once however many threads wait for it, and that a throwing run
 * still completes it. Two promises steer the work: one tells the test that it has begun, the other
 * holds it until the test lets go.
 */
#include <kovrane/base/async_task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A task whose work waits until the test lets it go, counting how often it ran.
class GatedTask : public Tasks::AsyncTask {
 public:
  std::atomic<int> runs{0};
  std::promise<void> entered;
  std::promise<void> release;
  bool fail = false;

 protected:
  void _Run() override {
    ++runs;
    // A promise can be set once, so a second run would throw here as well as raise the count.
    entered.set_value();
    release.get_future().wait();
    if (fail) throw std::runtime_error("broken");
  }
};

TEST(AsyncTaskTest, WorkRunsOnceForAllWaiters) {
  auto task = std::make_shared<GatedTask>();
  std::future<void> entered = task->entered.get_future();
  std::vector<std::thread> waiters;
  std::atomic<int> returned{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      task->Wait();
      ++returned;
    });
  entered.wait();
  EXPECT_FALSE(task->IsCompleted());
  EXPECT_EQ(returned.load(), 0);
  task->release.set_value();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(task->runs.load(), 1);
  EXPECT_EQ(returned.load(), 4);
  EXPECT_TRUE(task->IsCompleted());
  task->Wait();  // a finished task answers at once
  EXPECT_EQ(task->runs.load(), 1);
}

TEST(AsyncTaskTest, AThrowingRunStillFinishesTheTask) {
  auto task = std::make_shared<GatedTask>();
  task->fail = true;
  // Released in advance, because Wait runs the work on this thread and would otherwise block for
  // good.
  task->release.set_value();
  EXPECT_THROW(task->Wait(), std::runtime_error);
  EXPECT_TRUE(task->IsCompleted());
  task->Wait();
  EXPECT_EQ(task->runs.load(), 1);
}

}  // namespace
