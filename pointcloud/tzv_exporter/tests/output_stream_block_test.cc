#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/output_stream_block.h"
#include "memory_storage.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_io::InStream;

namespace {

void writeBytes(ABufferOutStream* out, int count, int value) {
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
  EXPECT_EQ(block.getOrigin()->getX(), -15.0);
  EXPECT_EQ(block.getOrigin()->getY(), 18.0);
  EXPECT_EQ(block.getOrigin()->getZ(), 83.0);

  block.flush();  // no buffer: no file
  EXPECT_EQ(block.getMemorySize(), 0);
  EXPECT_EQ(block.getFileLength().value(), -1);
  writeBytes(block.getOutputStream(), 1000, 'a');
  EXPECT_EQ(block.getMemorySize(), 1024);
  writeBytes(block.getOutputStream(), 500, 'b');
  EXPECT_EQ(block.getMemorySize(), 2048);
  block.flush();
  EXPECT_EQ(block.getMemorySize(), 0);
  block.flush();
  writeBytes(block.getOutputStream(), 3, 'c');
  block.flush();
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"create b", "append b"}));
  EXPECT_EQ(storage.files[u"b"], std::string(1000, 'a') + std::string(500, 'b') + "ccc");
  EXPECT_EQ(block.getFileLength().value(), 1503);
}

TEST(OutputStreamBlockTest, TileReadsFromMemoryUntilItWasFlushed) {
  tzv_testing::MemoryStorage storage;
  storage.recording = true;
  OutputStreamBlockTile tile(&storage, u"t", new GridIndex(1, 2, 3));
  writeBytes(tile.getOutputStream(), 2, 'x');
  std::unique_ptr<InStream> memory(tile.openInputStream());
  EXPECT_EQ(readAll(memory.get()), "xx");
  tile.deleteFile();
  EXPECT_TRUE(storage.calls.empty());

  tile.flush();
  writeBytes(tile.getOutputStream(), 1, 'y');
  // Opening a flushed tile first writes what is still in memory.
  std::unique_ptr<InStream> file(tile.openInputStream());
  EXPECT_EQ(readAll(file.get()), "xxy");
  tile.deleteFile();
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"create t", "append t", "delete t"}));
  EXPECT_TRUE(storage.files.empty());
}

}  // namespace
