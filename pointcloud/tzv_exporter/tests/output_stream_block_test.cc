/*
 * Checks the buffers that collect a block's or tile's bytes in memory and write them to storage on
 * flush. Bytes go in through an output stream, the buffer grows in pieces that may come from a
 * shared pool, and a flush creates the file the first time and appends to it later. The tests
 * compare the resulting file contents, the recorded storage calls and the reported memory sizes,
 * and one runs a single pool under several threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvorn_pointcloud_format_tzv/output_stream_block.h"
#include "memory_storage.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_io::InStream;

namespace {

// Writes one byte per call, so the buffer has to grow in the middle of a run of single writes.
void writeBytes(halvorn_system_io::OutStream* out, int count, int value) {
  for (int i = 0; i < count; ++i) out->write(value);
}

std::string readAll(InStream* in) {
  std::string out;
  for (int byte = in->read(); byte != -1; byte = in->read()) out.push_back(static_cast<char>(byte));
  return out;
}

TEST(OutputStreamBlockTest, BufferGrowsAndIsAppendedAtEachFlush) {
  tzv_testing::MemoryStorage storage;
  storage.recording = true;
  Grid blockGrid(new Coordinate(1, 2, 3), new Coordinate(32, 32, 32));
  OutputStreamBlock block(&storage, u"b", &blockGrid, new GridIndex(-1, 0, 2));
  // The origin is the middle of the block: for X, 1 - 1 x 32 + 16 = -15, and for Z, 3 + 2 x 32 +
  // 16 = 83.
  EXPECT_EQ(block.getOrigin()->getX(), -15.0);
  EXPECT_EQ(block.getOrigin()->getY(), 18.0);
  EXPECT_EQ(block.getOrigin()->getZ(), 83.0);

  block.flush();  // no buffer: no file
  EXPECT_EQ(block.getMemorySize(), 0);
  // A length of -1 means that no file has been written yet.
  EXPECT_EQ(block.getFileLength().value(), -1);
  writeBytes(block.getOutputStream(), 1000, 'a');
  // The reported size is the memory reserved, not the bytes written: 1000 bytes take 1024, and
  // 1500 take 2048.
  EXPECT_EQ(block.getMemorySize(), 1024);
  writeBytes(block.getOutputStream(), 500, 'b');
  EXPECT_EQ(block.getMemorySize(), 2048);
  block.flush();
  EXPECT_EQ(block.getMemorySize(), 0);
  // A flush with nothing new must not touch the storage, hence just one create and one append
  // below.
  block.flush();
  writeBytes(block.getOutputStream(), 3, 'c');
  block.flush();
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"create b", "append b"}));
  EXPECT_EQ(storage.files[u"b"], std::string(1000, 'a') + std::string(500, 'b') + "ccc");
  EXPECT_EQ(block.getFileLength().value(), 1503);
}

TEST(OutputStreamBlockTest, LargeBuffersKeepEveryByteInOrder) {
  tzv_testing::MemoryStorage storage;
  BlockBufferPool pool;
  Grid blockGrid(new Coordinate(0, 0, 0), new Coordinate(32, 32, 32));
  // Past 4 MiB: pieces of 1 KiB to 1 MiB, then regions of 2 and 4 MiB; records of 17 bytes
  // straddle the pieces.
  // The second block reuses the regions of the first.
  for (int round = 0; round < 2; ++round) {
    OutputStreamBlock block(&storage, u"b", &blockGrid, new GridIndex(0, 0, 0), &pool);
    std::string expected;
    uint8_t record[17];
    for (int i = 0; i < 300000; ++i) {
      // The round goes into the bytes, so that leftovers of the first round in reused memory would
      // be noticed.
      for (int k = 0; k < 17; ++k) record[k] = static_cast<uint8_t>(i * 31 + k + round);
      block.getOutputStream()->append(record, sizeof record);
      expected.append(reinterpret_cast<const char*>(record), sizeof record);
    }
    EXPECT_EQ(block.getOutputStream()->getSize(), 5100000);
    // 300000 x 17 = 5100000 bytes exceed 4 MiB, and the reserved memory has doubled to 8 MiB.
    EXPECT_EQ(block.getMemorySize(), 8388608);
    block.flush();
    // In the second round a new block writes under the same name, and its first flush must replace
    // the old content, not append to it.
    EXPECT_EQ(storage.files[u"b"], expected);
  }
}

// One pool serves buffers that many threads fill and drop at once, round after round, also after
// it was released: every buffer keeps its own bytes in order.
TEST(OutputStreamBlockTest, OnePoolServesManyThreadsAtOnce) {
  BlockBufferPool pool;
  constexpr int kThreads = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no lock is needed; the counts are compared after the
    // join.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&pool, &wrong, t, round] {
        for (int buffer = 0; buffer < 4; ++buffer) {
          BlockMemoryBuffer bytes(&pool);
          // Small pieces and, for every other buffer, large regions too.
          const int records = buffer % 2 == 0 ? 2000 : 150000;
          uint8_t record[17];
          for (int i = 0; i < records; ++i) {
            for (int k = 0; k < 17; ++k) record[k] = static_cast<uint8_t>(i * 7 + k + t + round);
            bytes.append(record, sizeof record);
          }
          // Checks every 997th record, enough to reach all parts of the buffer without comparing
          // each byte. Buffers of 150000 records take 2550000 bytes, which is more than 2 MiB.
          for (int i = 0; i < records; i += 997) {
            bytes.copyOut(int64_t{i} * 17, record, sizeof record);
            for (int k = 0; k < 17; ++k) {
              if (record[k] != static_cast<uint8_t>(i * 7 + k + t + round)) ++wrong[t];
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0)) << "round " << round;
    // Released once the threads are joined and their buffers gone; the last round then shows that
    // the pool still serves new ones.
    if (round == 1) pool.release();
  }
}

TEST(OutputStreamBlockTest, TileReadsFromMemoryUntilItWasFlushed) {
  tzv_testing::MemoryStorage storage;
  storage.recording = true;
  OutputStreamBlockTile tile(&storage, u"t", new GridIndex(1, 2, 3));
  writeBytes(tile.getOutputStream(), 2, 'x');
  std::unique_ptr<InStream> memory(tile.openInputStream());
  EXPECT_EQ(readAll(memory.get()), "xx");
  // No file exists yet, so this makes no storage call, and the bytes in memory stay: the flush
  // below still writes them.
  tile.deleteFile();
  EXPECT_TRUE(storage.calls.empty());

  tile.flush();
  writeBytes(tile.getOutputStream(), 1, 'y');
  // Opening a flushed tile first writes what is still in memory.
  std::unique_ptr<InStream> file(tile.openInputStream());
  EXPECT_EQ(readAll(file.get()), "xxy");
  tile.deleteFile();
  // The append comes from opening the stream, as nothing else flushed the last byte.
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"create t", "append t", "delete t"}));
  EXPECT_TRUE(storage.files.empty());
}

}  // namespace
