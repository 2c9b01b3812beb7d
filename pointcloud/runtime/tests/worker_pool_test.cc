#include "halvorn_system_runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"

using halvorn_system_runtime::WorkerPool;

namespace {

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

TEST(WorkerPoolTest, ForEachRunsEveryIndexOnce) {
  struct Case {
    int threads;
    size_t count;
  };
  for (Case c : {Case{1, 0}, Case{1, 5}, Case{2, 1}, Case{3, 2}, Case{4, 1000}, Case{0, 3}}) {
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.threads(), std::max(1, c.threads));
    std::vector<std::atomic<int>> runs(c.count);
    pool.forEach(c.count, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << c.threads << " " << i;
  }
}

TEST(WorkerPoolTest, ForEachUsesOtherThreadsAndTheCaller) {
  WorkerPool pool(3);
  std::atomic<int> waiting{0};
  std::vector<std::thread::id> ids(3);
  // Each task waits until all three run at once, which needs three threads.
  pool.forEach(3, [&](size_t i) {
    ids[i] = std::this_thread::get_id();
    waiting.fetch_add(1);
    while (waiting.load() < 3) std::this_thread::yield();
  });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), std::this_thread::get_id()), ids.end());
}

TEST(WorkerPoolTest, ForEachRethrowsTheLowestFailedIndexAfterAllRan) {
  for (int threads : {1, 4}) {
    WorkerPool pool(threads);
    std::atomic<int> ran{0};
    try {
      pool.forEach(200, [&](size_t i) {
        ran.fetch_add(1);
        if (i % 50 == 7) throw std::runtime_error("task " + std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 7");
    }
    EXPECT_EQ(ran.load(), 200) << threads;
  }
}

TEST(WorkerPoolTest, CallsFromInsideATaskRunInline) {
  WorkerPool pool(4);
  std::atomic<int> foreign{0};
  std::atomic<int> inner{0};
  pool.forEach(8, [&](size_t) {
    std::thread::id self = std::this_thread::get_id();
    pool.forEach(16, [&](size_t) {
      if (std::this_thread::get_id() != self) foreign.fetch_add(1);
      inner.fetch_add(1);
    });
    WorkerPool::Job job = pool.start([&] {
      if (std::this_thread::get_id() != self) foreign.fetch_add(1);
    });
    job.wait();
  });
  EXPECT_EQ(inner.load(), 8 * 16);
  EXPECT_EQ(foreign.load(), 0);
}

TEST(WorkerPoolTest, JobRunsBesideTheCallerAndRethrowsOnWait) {
  WorkerPool pool(2);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread::id ranOn;
  WorkerPool::Job job = pool.start([&] {
    ranOn = std::this_thread::get_id();
    started.store(true);
    while (!release.load()) std::this_thread::yield();
    throw std::runtime_error("job failed");
  });
  // The caller goes on while the job runs and waits for it.
  while (!started.load()) std::this_thread::yield();
  release.store(true);
  try {
    job.wait();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
  EXPECT_NE(ranOn, std::this_thread::get_id());
  job.wait();  // thrown once; a second wait does nothing
}

TEST(WorkerPoolTest, JobOfOneThreadRunsAtOnceOnTheCaller) {
  WorkerPool pool(1);
  bool ran = false;
  WorkerPool::Job job = pool.start([&] {
    ran = true;
    throw std::logic_error("late");
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(job.wait(), std::logic_error);
}

TEST(WorkerPoolTest, JobsFinishWhenHandlesGoOrThePoolIsDestroyed) {
  std::atomic<int> done{0};
  std::vector<WorkerPool::Job> kept;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 20; ++i) {
      WorkerPool::Job job = pool.start([&] { done.fetch_add(1); });
      if (i % 2 == 0) kept.push_back(std::move(job));  // the others wait as they go
    }
    WorkerPool::Job replaced = pool.start([&] { done.fetch_add(1); });
    replaced = pool.start([&] { done.fetch_add(1); });  // waits for the first
    EXPECT_GE(done.load(), 11);
  }
  for (WorkerPool::Job& job : kept) job.wait();
  EXPECT_EQ(done.load(), 22);
}

TEST(WorkerPoolTest, ConcurrentCallersShareThePool) {
  WorkerPool pool(3);
  std::atomic<long> sum{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) pool.forEach(10, [&](size_t i) { sum.fetch_add(long(i)); });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(sum.load(), 4L * 50 * 45);
}

// The shared pool is made once per process; every test runs in its own process.
class SharedWorkerPoolTest : public testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(SharedWorkerPoolTest, ThreadCountFollowsTheEnvironment) {
  auto [value, expected] = GetParam();
  if (value) {
    platform::SetEnv("KOVRANE_THREADS", value);
  } else {
    platform::UnsetEnv("KOVRANE_THREADS");
  }
  EXPECT_EQ(WorkerPool::shared().threads(), expected == 0 ? cores() : std::min(cores(), expected));
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

// Expected 0: the machine's cores.
INSTANTIATE_TEST_SUITE_P(Values, SharedWorkerPoolTest,
                         testing::Values(std::pair<const char*, int>{nullptr, 0}, std::pair{"1", 1},
                                         std::pair{"2", 2}, std::pair{"100000", 100000},
                                         std::pair{"0", 0}, std::pair{"-3", 0}, std::pair{"4x", 0},
                                         std::pair{"", 0}, std::pair{" 2", 0}));
