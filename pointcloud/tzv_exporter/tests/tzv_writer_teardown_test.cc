// A writer destroyed while its intake still has a batch in a worker: the destructor must wait for
// the worker before it frees the blocks, grids and buffers the batch works on. A destructor that
// does not wait lets the worker write into freed memory, which the ASan and TSan builds report.
#include <gtest/gtest.h>

#include <cstdint>

#include "halvorn_pointcloud_format_tzv/tzv_intake.h"
#include "memory_storage.h"
#include "test_support/sanitizers.h"
#include "tzv_writer_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using tzv_test::WriterSetup;

namespace {

TEST(WriterTeardownTest, DestroyedWithABatchStillInAWorker) {
  // Whole batches of the intake end with one in its route and, from the second on, the one
  // before it in its appends; the others leave points staged beside them as well. Each round is
  // another order of the points; under a sanitizer, which is what sees a worker write into freed
  // memory, every append is slow enough for the batch to be in a worker at teardown, and fewer
  // rounds do.
  constexpr int kBatch = TZVIntake::kBatch;
  constexpr int kRounds = test_support::PlainOrSanitized(4, 1);
  struct Case {
    int points;
    int rounds;
  } cases[] = {{kBatch, 2 * kRounds}, {3 * kBatch, kRounds}, {2 * kBatch + 500, kRounds}};
  for (int threads : {2, 4, 8}) {
    halvorn_system_runtime::WorkerPool pool(threads);
    for (const Case& c : cases) {
      for (int round = 0; round < c.rounds; ++round) {
        tzv_testing::MemoryStorage storage;
        int64_t added = 0;
        {
          WriterSetup s(&storage, u"out.tzv", 1.0);
          s.attribute(u"Color", AttributeType::Color);
          s.attribute(u"Intensity", AttributeType::Int2);
          s.writer.setWorkerPool(&pool);
          s.writer.begin(nullptr);
          // Points in random order over 10000 blocks of 32 m, so that the worker makes a new
          // block for almost every point and is still at it when the writer goes.
          uint32_t state = 77u + static_cast<uint32_t>(round);
          for (int i = 0; i < c.points; ++i) {
            state = state * 1664525u + 1013904223u;
            const double x = (state >> 16) % 3200, y = (state >> 4) % 3200, z = state % 8;
            s.add(x, y, z, static_cast<int>(state & 0xFFFFFF), i % 65536);
          }
          added = s.writer.getPointCount().value();
          // WriterSetup deletes the writer here, before its attributes.
        }
        EXPECT_EQ(added, c.points) << threads << " threads, " << c.points << " points";
      }
    }
  }
}

}  // namespace
