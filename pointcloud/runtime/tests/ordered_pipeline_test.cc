#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using halvorn_system_runtime::OrderedPipeline;
using halvorn_system_runtime::WorkerPool;

namespace {

// A pause of 0 to 3 ms that differs from item to item, so that later items often end first.
void slowly(int i) { std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 3000)); }

// Counts the items whose work has started and whose finish has not run, and the most at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
};

}  // namespace

// Slow work of every length finishes in the order of add, on 1, 2 and 8 threads, and each
// finish sees its own item's result; items without work finish in their turn too.
TEST(OrderedPipelineTest, FinishesInOrderWhateverTheWorkTakes) {
  for (int threads : {1, 2, 8}) {
    WorkerPool pool(threads);
    OrderedPipeline pipeline(&pool, 6);
    std::vector<int> results(200, -1);
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
      // Every fifth item has no work: it only finishes in its turn.
      if (i % 5 == 4) {
        results[static_cast<size_t>(i)] = i * i;
        pipeline.add(nullptr, [&order, i] { order.push_back(i); });
        continue;
      }
      pipeline.add(
          [&results, i] {
            slowly(i);
            results[static_cast<size_t>(i)] = i * i;
          },
          [&results, &order, i] {
            order.push_back(results[static_cast<size_t>(i)] == i * i ? i : -i);
          });
    }
    pipeline.drain();
    ASSERT_EQ(order.size(), 200u) << threads;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i) << threads;
    EXPECT_EQ(pipeline.inFlight(), 0u);
  }
}

// No more than maxItems items, nor more than maxWeight of weight, are between start and finish;
// an item heavier than the bound goes alone. On a pool of 8, the work does overlap.
TEST(OrderedPipelineTest, KeepsItsBounds) {
  struct Case {
    size_t maxItems;
    int64_t maxWeight;
    int64_t weight;
    int most;
  };
  for (Case c : {Case{3, INT64_MAX, 1, 3}, Case{1, INT64_MAX, 1, 1}, Case{8, 10, 4, 2},
                 Case{8, 10, 25, 1}}) {
    WorkerPool pool(8);
    OrderedPipeline pipeline(&pool, c.maxItems, c.maxWeight);
    InFlight inFlight;
    for (int i = 0; i < 60; ++i) {
      pipeline.add(
          [&inFlight, i] {
            inFlight.enter();
            slowly(i);
          },
          [&inFlight] { --inFlight.now; }, c.weight);
      EXPECT_LE(pipeline.inFlight(), c.maxItems);
      if (c.weight <= c.maxWeight) {
        EXPECT_LE(pipeline.weightInFlight(), c.maxWeight);
      }
    }
    pipeline.drain();
    EXPECT_LE(inFlight.most.load(), c.most) << c.maxItems << " " << c.maxWeight;
    if (c.most > 1) {
      EXPECT_GT(inFlight.most.load(), 1) << c.maxItems << " " << c.maxWeight;
    }
  }
}

// A failing work or finish: the items before it are finished, and so is the one whose work
// failed (it hands on what the work made); its exception leaves the call that reached its turn,
// the later items are never finished, and the pipeline then serves new items, again and again.
TEST(OrderedPipelineTest, AFailureStopsAtItsItemAndThePipelineGoesOn) {
  for (bool inFinish : {false, true}) {
    WorkerPool pool(4);
    OrderedPipeline pipeline(&pool, 5);
    for (int round = 0; round < 3; ++round) {
      std::vector<int> finished;
      std::atomic<int> working{0};
      auto run = [&] {
        for (int i = 0; i < 40; ++i) {
          pipeline.add(
              [&working, i, inFinish] {
                ++working;
                slowly(i);
                --working;
                if (!inFinish && i == 17) throw std::runtime_error("work 17");
              },
              [&finished, i, inFinish] {
                if (inFinish && i == 17) throw std::runtime_error("finish 17");
                finished.push_back(i);
              });
        }
        pipeline.drain();
      };
      try {
        run();
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), inFinish ? "finish 17" : "work 17");
      }
      EXPECT_EQ(working.load(), 0);
      EXPECT_EQ(pipeline.inFlight(), 0u);
      ASSERT_EQ(finished.size(), inFinish ? 17u : 18u);
      for (size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], static_cast<int>(i));
      std::vector<int> after;
      for (int i = 0; i < 10; ++i) {
        pipeline.add([i] { slowly(i); }, [&after, i] { after.push_back(i); });
      }
      pipeline.drain();
      EXPECT_EQ(after, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
  }
}

// A work that fails after making part of its results: its finish writes that part, then the
// work's error is raised; when the finish fails too, its own error is raised.
TEST(OrderedPipelineTest, TheFinishOfAFailedWorkHandsOnWhatItMade) {
  for (bool finishFails : {false, true}) {
    WorkerPool pool(3);
    OrderedPipeline pipeline(&pool, 4);
    std::vector<int> made, written;
    pipeline.add(
        [&made] {
          made = {1, 2};
          throw std::runtime_error("third failed");
        },
        [&made, &written, finishFails] {
          written = made;
          if (finishFails) throw std::runtime_error("write failed");
        });
    try {
      pipeline.drain();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), finishFails ? "write failed" : "third failed");
    }
    EXPECT_EQ(written, (std::vector<int>{1, 2}));
  }
}

// Cancelled, or failed, with work queued behind a busy pool: the works no thread has started
// never run and no finish runs; the pipeline serves new items after it.
TEST(OrderedPipelineTest, CancelSkipsTheWorkNoThreadHasStarted) {
  for (int round = 0; round < 3; ++round) {
    // One thread besides the caller, kept busy by the first item until the others are skipped.
    WorkerPool pool(2);
    OrderedPipeline pipeline(&pool, 100);
    std::atomic<bool> busy{false}, release{false};
    std::atomic<int> ran{0}, finished{0};
    auto token = std::make_shared<int>(0);
    pipeline.add(
        [&] {
          busy = true;
          while (!release) std::this_thread::yield();
        },
        [&] { ++finished; });
    for (int i = 0; i < 30; ++i) {
      pipeline.add([&ran, token] { ++ran; }, [&finished] { ++finished; });
    }
    while (!busy) std::this_thread::yield();
    std::thread canceller([&] { pipeline.cancel(); });
    // A skipped work's function, and the token it holds, is destroyed when it is skipped.
    while (token.use_count() > 1) std::this_thread::yield();
    release = true;
    canceller.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(pipeline.inFlight(), 0u);
    pipeline.add([&ran] { ++ran; }, [&finished] { ++finished; });
    pipeline.drain();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(finished.load(), 1);
  }
  // After a failed work, the items queued behind it on the one other thread are skipped: of 200
  // works of 2 ms, the thread that ran the failed one starts at most a few before they are.
  WorkerPool pool(2);
  OrderedPipeline pipeline(&pool, 1000);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  pipeline.add(
      [&] {
        while (!release) std::this_thread::yield();
        throw std::runtime_error("first");
      },
      nullptr);
  for (int i = 0; i < 200; ++i) {
    pipeline.add(
        [&ran] {
          ++ran;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        nullptr);
  }
  release = true;
  EXPECT_THROW(pipeline.drain(), std::runtime_error);
  EXPECT_LT(ran.load(), 100);
}

// A pipeline destroyed with slow work in flight waits for it and finishes nothing.
TEST(OrderedPipelineTest, DestructorWaitsForTheWorkInFlight) {
  WorkerPool pool(5);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  int finished = 0;
  {
    OrderedPipeline pipeline(&pool, 4);
    for (int i = 0; i < 4; ++i) {
      pipeline.add(
          [started, done] {
            ++*started;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++*done;
          },
          [&finished] { ++finished; });
    }
    while (started->load() < 4) std::this_thread::yield();
  }
  EXPECT_EQ(done->load(), 4);
  EXPECT_EQ(finished, 0);
}

// Objects leased at once by tasks on many threads are never the same; given back, they are leased
// again instead of made anew.
TEST(ScratchPoolTest, TasksAtOnceNeverShareAnObject) {
  struct Scratch {
    std::atomic<int> users{0};
  };
  halvorn_system_runtime::ScratchPool<Scratch> scratch;
  WorkerPool pool(8);
  std::atomic<int> shared{0};
  std::mutex mutex;
  std::vector<Scratch*> seen;
  pool.forEach(400, [&](size_t i) {
    auto lease = scratch.lease();
    if (++lease->users != 1) ++shared;
    slowly(static_cast<int>(i));
    --lease->users;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(seen.begin(), seen.end(), lease.get()) == seen.end()) seen.push_back(lease.get());
  });
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(seen.size(), 8u);
}
