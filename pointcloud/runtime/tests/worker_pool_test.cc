/*
 * Checks a pool that spreads indexed tasks over its workers and the calling thread, and runs
 * single jobs through handles that can be waited for, cancelled or dropped. Many tests hold tasks
 * in place with atomic flags, so the order of events is forced and not left to timing; some
 * mistakes in the pool would therefore show as a hang, not as a failed check. The shared pool
 * exists once per process, so its thread count is tested by running this program again as a child
 * with a changed environment and reading its output.
 */
#include <kovrane/halvorn_system_runtime/worker_pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/platform/cpus.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/threads.h>
#include "program_runner.h"
#include "test_support/failing_thread_starts.h"

using halvorn_system_runtime::WorkerPool;

TEST(WorkerPoolTest, ForEachRunsEveryIndexOnce) {
  struct Case {
    int threads;
    size_t count;
  };
  // Covers no tasks, fewer tasks than threads, many tasks, and a request for 0 threads, which
  // counts as 1.
  for (Case c : {Case{1, 0}, Case{1, 5}, Case{2, 1}, Case{3, 2}, Case{4, 1000}, Case{0, 3}}) {
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.threads(), std::max(1, c.threads));
    std::vector<std::atomic<int>> runs(c.count);
    pool.forEach(c.count, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << c.threads << " " << i;
  }
}

// A pool whose threads cannot all be started keeps those it started, says so once, and runs
// every task on them; pools made after it start all of theirs again.
TEST(WorkerPoolTest, ThreadsThatCannotBeStartedAreDoneWithout) {
  struct Case {
    int threads;
    int allowed;  // starts that go ahead before the failures
    int expected;
  };
  // The caller counts as one thread, so 8 threads need 7 starts. With 3 allowed the pool has 4,
  // and 4 of 8 are reported missing. Case{4, 3, 4} needs just the 3 allowed starts and must stay
  // silent.
  for (Case c : {Case{8, 0, 1}, Case{8, 3, 4}, Case{2, 0, 1}, Case{4, 3, 4}}) {
    // Puts both numbers in one label: 8 threads with 3 allowed reads 803.
    SCOPED_TRACE(c.threads * 100 + c.allowed);
    std::optional<test_support::FailingThreadStarts> failing;
    failing.emplace(c.allowed, 1000);
    // The capture spans only the constructor, so the message has to come from there and not from
    // later use.
    testing::internal::CaptureStderr();
    std::optional<WorkerPool> pool(c.threads);
    const std::string told = testing::internal::GetCapturedStderr();
    // Ends the failures before the checks and before the next pool, which must get its full number
    // of threads.
    failing.reset();
    EXPECT_EQ(pool->threads(), c.expected);
    if (c.expected < c.threads) {
      EXPECT_EQ(told, "WorkerPool: " + std::to_string(c.threads - c.expected) + " of its " +
                          std::to_string(c.threads) +
                          " threads could not be started (Resource temporarily unavailable); "
                          "the work runs on " +
                          std::to_string(c.expected) + "\n");
    } else {
      EXPECT_EQ(told, "");
    }
    for (int round = 0; round < 3; ++round) {
      std::vector<std::atomic<int>> runs(500);
      pool->forEach(runs.size(), [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      int done = 0;
      // This has to work on a pool of one as well, where no worker is left to take the job. The
      // plain int is enough because wait returns after the write to it.
      WorkerPool::Job job = pool->start([&] { done = 1; });
      job.wait();
      EXPECT_EQ(done, 1);
    }
    pool.reset();
    WorkerPool next(c.threads);
    EXPECT_EQ(next.threads(), c.threads);
  }
}

TEST(WorkerPoolTest, ForEachUsesOtherThreadsAndTheCaller) {
  WorkerPool pool(3);
  std::atomic<int> waiting{0};
  std::vector<std::thread::id> ids(3);
  // Each task waits until all three run at once, which needs three threads.
  pool.forEach(3, [&](size_t i) {
    // Each task writes its own element, so the vector needs no lock.
    ids[i] = std::this_thread::get_id();
    waiting.fetch_add(1);
    while (waiting.load() < 3) std::this_thread::yield();
  });
  std::sort(ids.begin(), ids.end());
  // With duplicates, unique would return an earlier position than the end; equality means three
  // different threads.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), std::this_thread::get_id()), ids.end());
}

TEST(WorkerPoolTest, ForEachRethrowsTheLowestFailedIndexAfterAllRan) {
  for (int threads : {1, 4}) {
    WorkerPool pool(threads);
    std::atomic<int> ran{0};
    try {
      // Tasks 7, 57, 107 and 157 throw. Whichever fails first in time, the error of index 7 must
      // come out, and the other tasks still run, on one thread as on four.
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
  // Counts inner work that ran on a thread other than the one running its outer task.
  std::atomic<int> foreign{0};
  std::atomic<int> inner{0};
  pool.forEach(8, [&](size_t) {
    std::thread::id self = std::this_thread::get_id();
    // Were inner calls queued for other threads, outer tasks could occupy the whole pool while
    // waiting for them.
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
  // A pool of 2 has one worker beside the caller. If start ran the job inline, it would spin here
  // for good, as the caller sets release only afterwards.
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
  // The job had already started when wait was called, so wait could not have run it itself.
  // Reading ranOn without a lock is fine once wait is over.
  EXPECT_NE(ranOn, std::this_thread::get_id());
  job.wait();  // thrown once; a second wait does nothing
}

TEST(WorkerPoolTest, JobOfOneThreadRunsAtOnceOnTheCaller) {
  WorkerPool pool(1);
  bool ran = false;
  // The exception must not leave start; the handle keeps it until wait.
  WorkerPool::Job job = pool.start([&] {
    ran = true;
    throw std::logic_error("late");
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(job.wait(), std::logic_error);
}

// A job no thread has taken is skipped by cancel: it never runs, and its function goes at once; a
// job that runs is waited for, its error dropped.
TEST(WorkerPoolTest, CancelSkipsAJobNoThreadHasTaken) {
  WorkerPool pool(2);
  std::atomic<bool> busy{false}, release{false};
  // Occupies the only worker, so the job queued next cannot be taken before it is cancelled.
  WorkerPool::Job blocker = pool.start([&] {
    busy = true;
    while (!release) std::this_thread::yield();
    throw std::runtime_error("dropped");
  });
  while (!busy) std::this_thread::yield();
  auto token = std::make_shared<int>(0);
  bool ran = false;
  WorkerPool::Job queued = pool.start([&ran, token] { ran = true; });
  EXPECT_TRUE(queued.cancel());
  // Only the local pointer is left: cancel destroyed the function with its copy of token, although
  // the handle still exists.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(queued.cancel());  // empty now
  // This has to come before the cancel below, which waits for a running job and would otherwise
  // never return.
  release = true;
  EXPECT_FALSE(blocker.cancel());
  // Checked after the blocker has ended, when the worker was free to take the skipped job had it
  // still been queued.
  EXPECT_FALSE(ran);
  // On one thread a job runs at once: there is nothing left to skip.
  WorkerPool one(1);
  WorkerPool::Job inline_ = one.start([&ran] { ran = true; });
  EXPECT_FALSE(inline_.cancel());
  EXPECT_TRUE(ran);
}

TEST(WorkerPoolTest, JobsFinishWhenHandlesGoOrThePoolIsDestroyed) {
  std::atomic<int> done{0};
  // Declared outside the pool's block so that these handles outlive the pool; waiting on them
  // afterwards must still return.
  std::vector<WorkerPool::Job> kept;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 20; ++i) {
      WorkerPool::Job job = pool.start([&] { done.fetch_add(1); });
      if (i % 2 == 0) kept.push_back(std::move(job));  // the others wait as they go
    }
    WorkerPool::Job replaced = pool.start([&] { done.fetch_add(1); });
    replaced = pool.start([&] { done.fetch_add(1); });  // waits for the first
    // The 10 odd-numbered jobs were waited for when their handles went out of scope, and the first
    // replaced job on assignment: 11 for certain. The 10 kept ones and the last may still be
    // pending.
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
      for (int round = 0; round < 50; ++round)
        pool.forEach(10, [&](size_t i) { sum.fetch_add(long(i)); });
    });
  }
  for (std::thread& t : callers) t.join();
  // Indexes 0 to 9 add up to 45, times 50 rounds and 4 callers gives 9000. A lost or repeated task
  // under contention would change the sum.
  EXPECT_EQ(sum.load(), 4L * 50 * 45);
}

// Tasks on the pool's threads that stay busy until forEach has returned, or for a while: a forEach
// that returned before its workers finished sees them unfinished.
TEST(WorkerPoolTest, ForEachReturnsOnlyWhenSlowTasksOfOtherThreadsAreDone) {
  using namespace std::chrono_literals;
  for (int threads : {2, 3, 8}) {
    WorkerPool pool(threads);
    for (int round = 0; round < 2; ++round) {
      const size_t count = static_cast<size_t>(threads) * 2;
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> onWorkers{0};
      std::atomic<size_t> done{0};
      // Plain values on purpose: the caller reads them without a lock, so forEach must also make
      // the workers' writes visible to it.
      std::vector<size_t> results(count, 0);
      std::mutex mutex;
      std::condition_variable returnedChanged;
      bool returned = false;
      pool.forEach(count, [&](size_t i) {
        if (std::this_thread::get_id() == caller) {
          // The caller's tasks end only once a worker holds one, so the workers have tasks.
          while (onWorkers.load() == 0) std::this_thread::yield();
        } else {
          onWorkers.fetch_add(1);
          std::unique_lock<std::mutex> lock(mutex);
          // A correct forEach is still waiting here, so the flag stays false and the wait runs its
          // full 100 ms. An early return would leave this task unfinished when done is read.
          returnedChanged.wait_for(lock, 100ms, [&] { return returned; });
        }
        results[i] = i + 1;
        done.fetch_add(1);
      });
      // Read before the flag is set, because setting it lets late tasks finish and would hide an
      // early return.
      const size_t doneAtReturn = done.load();
      {
        // The flag changes under the mutex, so a worker cannot miss the wakeup between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        returned = true;
      }
      returnedChanged.notify_all();
      ASSERT_EQ(doneAtReturn, count) << threads << " threads, round " << round;
      EXPECT_GE(onWorkers.load(), 1);
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(results[i], i + 1) << i;
    }
  }
}

TEST(WorkerPoolTest, JobWaitReturnsOnlyWhenASlowTaskIsDone) {
  using namespace std::chrono_literals;
  WorkerPool pool(2);
  // The first pass waits through wait, the second through the handle's destructor at the end of
  // the inner block.
  for (bool byDestructor : {false, true}) {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<bool> waited{false};
    {
      WorkerPool::Job job = pool.start([&] {
        started.store(true);
        const auto until = std::chrono::steady_clock::now() + 100ms;
        // The job runs until its time is up, as waited is set only after the handle is done with.
        // The limit keeps a correct pool from waiting forever.
        while (!waited.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        done.store(true);
      });
      // On the worker, not on the caller in wait.
      while (!started.load()) std::this_thread::yield();
      if (!byDestructor) job.wait();
    }
    // Taken before waited is set, since that would let a job left running finish and pass
    // unnoticed.
    const bool doneAtReturn = done.load();
    waited.store(true);
    EXPECT_TRUE(doneAtReturn) << (byDestructor ? "destructor" : "wait");
  }
}

TEST(WorkerPoolThreadsTest, EnvironmentLowersTheUsableCpus) {
  // The setting can lower the count but not raise it: 8 CPUs with "2" give 2, 3 CPUs with "4" give
  // 3. Leading zeros are accepted, and a number too large for 64 bits is still a number, so it is
  // capped without a warning. Signs, spaces, fractions and zero are refused with a warning and the
  // CPU count stands. No usable CPU still gives one thread.
  struct Case {
    int cpus;
    std::optional<std::string> setting;
    int threads;
    bool warns;
  } cases[] = {
      {8, std::nullopt, 8, false},
      {8, "1", 1, false},
      {8, "2", 2, false},
      {8, "8", 8, false},
      {8, "100000", 8, false},
      {8, "0007", 7, false},
      {3, "4", 3, false},
      {0, std::nullopt, 1, false},
      {0, "4", 1, false},
      {8, "99999999999999999999", 8, false},
      {8, "0", 8, true},
      {8, "000", 8, true},
      {8, "-3", 8, true},
      {8, "4x", 8, true},
      {8, "", 8, true},
      {8, " 2", 8, true},
      {8, "+2", 8, true},
      {8, "2.5", 8, true},
      {1, "two", 1, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.setting ? "\"" + *c.setting + "\"" : "unset";
    // Old text shows whether a call without a warning clears the string or merely leaves it alone.
    std::string warning = "left from before";
    EXPECT_EQ(WorkerPool::threadsFor(c.cpus, c.setting, &warning), c.threads) << name;
    if (c.warns) {
      EXPECT_EQ(warning, "KOVRANE_THREADS=\"" + *c.setting +
                             "\" is not a positive whole number and is ignored")
          << name;
    } else {
      EXPECT_EQ(warning, "") << name;
    }
    // The warning pointer may be null, and the result must not depend on it.
    EXPECT_EQ(WorkerPool::threadsFor(c.cpus, c.setting, nullptr), c.threads) << name;
  }
  // The value stays on one short line.
  std::string warning;
  // The newline and the 7f byte each become "?". Of the 54 characters the first 40 are kept, which
  // is 4 and 36 of the x's, and "..." marks the cut.
  WorkerPool::threadsFor(4, "1\n2\x7f" + std::string(50, 'x'), &warning);
  EXPECT_EQ(warning, "KOVRANE_THREADS=\"1?2?" + std::string(36, 'x') +
                         "...\" is not a positive whole number and is ignored");
}

// What the shared pool of a fresh process gives; the test below runs it in child processes.
TEST(SharedWorkerPoolTest, ReportsItsThreads) {
  WorkerPool& pool = WorkerPool::shared();
  EXPECT_EQ(&WorkerPool::shared(), &pool);
  std::atomic<int> ran{0};
  pool.forEach(16, [&](size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 16);
  // The parent process looks for the start of this line and reads the number after it, so the
  // wording must match runSharedPool.
  std::printf("shared pool: %d threads\n", pool.threads());
}

namespace {

struct SharedPoolRun {
  // Stays -1 when the child printed no thread count, which matches no expected value.
  int threads = -1;
  std::vector<std::string> warnings;  // lines of standard error naming KOVRANE_THREADS
};

// This test program run with the test above alone, with KOVRANE_THREADS as given, under
// `launcher` (a program and its arguments) when not empty.
SharedPoolRun runSharedPool(const std::optional<std::string>& setting,
                            std::vector<std::string> launcher = {}) {
  // The child inherits this process's environment, so the variable is changed here for the run and
  // put back afterwards, including the case where it was not set.
  const std::optional<std::string> before = platform::GetEnv("KOVRANE_THREADS");
  if (setting) {
    platform::SetEnv("KOVRANE_THREADS", *setting);
  } else {
    platform::UnsetEnv("KOVRANE_THREADS");
  }
  std::vector<std::string> arguments = launcher;
  arguments.push_back(platform::ToHostPath(platform::GetProgramFile()));
  arguments.push_back("--gtest_filter=SharedWorkerPoolTest.ReportsItsThreads");
  // The first element is what gets started: this program itself, or the launcher, which then
  // receives this program and the filter as its last arguments.
  const std::string program = arguments.front();
  arguments.erase(arguments.begin());
  const program_runner::RunResult result = program_runner::RunProgram(program, arguments);
  if (before) {
    platform::SetEnv("KOVRANE_THREADS", *before);
  } else {
    platform::UnsetEnv("KOVRANE_THREADS");
  }
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  SharedPoolRun run;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    // The prefix is 13 characters long, and stoi stops at the space after the number: "shared
    // pool: 8 threads" gives 8.
    if (line.rfind("shared pool: ", 0) == 0) run.threads = std::stoi(line.substr(13));
  }
  std::istringstream err(result.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find("KOVRANE_THREADS") != std::string::npos) run.warnings.push_back(line);
  }
  return run;
}

}  // namespace

TEST(SharedWorkerPoolTest, FollowsTheUsableCpusAndTheEnvironmentInAFreshProcess) {
  const int cpus = platform::UsableCpuCount();
  using Setting = std::optional<std::string>;
  for (const Setting& setting : {Setting(), Setting("1"), Setting("2"), Setting("100000"),
                                 Setting("0"), Setting("4x"), Setting("")}) {
    const std::string name = setting ? "\"" + *setting + "\"" : "unset";
    std::string warning;
    // The same function supplies both the count and the exact warning text, so the test holds on a
    // machine with any number of CPUs.
    const int expected = WorkerPool::threadsFor(cpus, setting, &warning);
    const SharedPoolRun run = runSharedPool(setting);
    EXPECT_EQ(run.threads, expected) << name;
    // One line however often the pool is asked for.
    if (warning.empty()) {
      // front() is evaluated only when the check fails, and then the list has at least one line.
      EXPECT_TRUE(run.warnings.empty()) << name << ": " << run.warnings.front();
    } else {
      // The child asks for the shared pool twice, yet the whole list must be this one line.
      EXPECT_EQ(run.warnings, std::vector<std::string>{warning}) << name;
    }
  }
}

TEST(SharedWorkerPoolTest, OneCpuUnderTasksetGivesOneThread) {
  const char* taskset = "/usr/bin/taskset";
  if (!std::filesystem::exists(taskset)) GTEST_SKIP() << "no " << taskset;
  using Setting = std::optional<std::string>;
  for (const Setting& setting : {Setting(), Setting("4")}) {
    // Binds the child to CPU 0, so the pool has to count the CPUs it may use, not those of the
    // machine. Even "4" gives one thread, and without a warning, as it is a valid number that is
    // merely capped.
    const SharedPoolRun run = runSharedPool(setting, {taskset, "-c", "0"});
    EXPECT_EQ(run.threads, 1) << (setting ? *setting : "unset");
    EXPECT_TRUE(run.warnings.empty());
  }
}
