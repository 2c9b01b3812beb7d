/*
 * Checks that numbers, strings and raw bytes keep their exact layout through LittleEndian, the
 * streams and the typed buffer views. Many tests write to an ABufferOutStream, compare its bytes
 * or copy them with toBuffer(), then read back by offset or through an ABufferInStream. Stream
 * reads share one position, so they must follow the order of the writes. The buffering tests place
 * a RecordingOut behind a BufferedOutStream and compare the blocks that reach it, which makes the
 * moment of each flush part of what is tested.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <kovrane/halvorn_system_buffer/typed_buffers.h>
#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/strings.h>

#include "buffer_bytes.h"

using namespace halvorn_system_io;
using namespace halvorn_system_buffer;
using halvorn_system_runtime::Strings;

namespace {

// Takes ints so that tests can spell bytes such as 0xFF without casts. The caller owns the buffer,
// and it must outlive any stream opened on it.
std::unique_ptr<ABuffer> bufferOf(const std::vector<int>& bytes) {
  auto b = std::make_unique<ABuffer>(static_cast<int>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) b->set(static_cast<int>(i), bytes[i]);
  return b;
}

// Output is captured because a failed check also prints a notice. Only std::runtime_error counts
// as raised; an exception of another type passes through to the test.
bool raises(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  bool raised = false;
  try {
    fn();
  } catch (const std::runtime_error&) {
    raised = true;
  }
  testing::internal::GetCapturedStdout();
  return raised;
}

// Records what reaches a target: each writeRange as one block.
struct RecordingOut : OutStream {
  // Both pointers refer to variables of the test, because a BufferedOutStream deletes its target
  // and the record has to remain readable after that.
  std::vector<std::vector<int>>* blocks;
  bool* closed;
  RecordingOut(std::vector<std::vector<int>>* b, bool* c) : blocks(b), closed(c) {}
  // Copies the bytes during the call, since the source may be a scratch buffer that is refilled
  // for the next block.
  void writeRange(ABuffer* source, int offset, int count) override {
    std::vector<int> block;
    for (int i = 0; i < count; ++i) block.push_back(source->get(offset + i));
    blocks->push_back(block);
  }
  void close() override { *closed = true; }
};

}  // namespace

// A string is a 32-bit count of UTF-16 units followed by the units, low byte first. Null is count
// -1 and empty is count 0, so the two stay distinct; "file" takes 4 + 4 * 2 = 12 bytes.
TEST(LittleEndianTest, StringForms) {
  struct Case {
    String text;
    std::vector<int> bytes;
  } cases[] = {
      {Strings::NULL_STRING, {0xFF, 0xFF, 0xFF, 0xFF}},
      {u"", {0, 0, 0, 0}},
      {u"file", {4, 0, 0, 0, 0x66, 0, 0x69, 0, 0x6C, 0, 0x65, 0}},
  };
  for (const Case& c : cases) {
    // A capacity of 1 forces the stream to grow while the string is being written.
    ABufferOutStream out(1);
    LittleEndian::writeString(&out, c.text);
    EXPECT_EQ(bytesOf(out), c.bytes);
    EXPECT_EQ(LittleEndian::stringSize(c.text), static_cast<int>(c.bytes.size()));
    auto buffer = bufferOf(c.bytes);
    EXPECT_EQ(LittleEndian::readString(buffer.get(), 0), c.text);
    ABufferInStream in(buffer.get(), 0, buffer->size());
    EXPECT_EQ(LittleEndian::readString(&in), c.text);
    // Being at the end shows that the stream reader consumed the whole form and no less.
    EXPECT_TRUE(in.atEnd());
  }
}

TEST(LittleEndianTest, NegativeCountIsNullAndWideUnitsSurvive) {
  // The count here is -2, not the -1 that the writer uses for null. It still reads as null, and
  // the position stops at 4, leaving the unit behind the count unread.
  auto minusTwo = bufferOf({0xFE, 0xFF, 0xFF, 0xFF, 0x41, 0});
  ABufferInStream in(minusTwo.get(), 0, minusTwo->size());
  EXPECT_TRUE(Strings::isNull(LittleEndian::readString(&in)));
  EXPECT_EQ(in.getPosition(), 4);

  // The last two units are a surrogate pair, which must come back as the same two units.
  const String text = u"\u00e9\u4e2d\xd83d\xde00";
  ABufferOutStream out(1);
  LittleEndian::writeString(&out, text);
  std::unique_ptr<ABuffer> bytes(out.toBuffer());
  EXPECT_EQ(LittleEndian::readString(bytes.get(), 0), text);
  ABufferInStream again(bytes.get(), 0, bytes->size());
  EXPECT_EQ(LittleEndian::readString(&again), text);
}

TEST(LittleEndianTest, StringCountBeyondDataIsSafe) {
  // A count of 1000 units with two bytes behind it.
  auto bytes = bufferOf({0xE8, 0x03, 0, 0, 0x41, 0});
  // Reading by offset raises because 2000 bytes are not there, while the stream reader below stops
  // at the end of its data and returns the one unit it found.
  EXPECT_TRUE(raises([&] { LittleEndian::readString(bytes.get(), 0); }));
  ABufferInStream in(bytes.get(), 0, bytes->size());
  EXPECT_EQ(LittleEndian::readString(&in), u"A");
  // The count is INT32_MAX. Doubling it to get a byte length would wrap to -2 in 32 bits, so this
  // shows that the range check still catches it.
  auto huge = bufferOf({0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_TRUE(raises([&] { LittleEndian::readString(huge.get(), 0); }));
}

TEST(LittleEndianTest, Numbers) {
  auto ff = bufferOf({0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(LittleEndian::readInt32(ff.get(), 0), -1);
  EXPECT_EQ(LittleEndian::readUInt16(ff.get(), 0), 65535);
  // Three bytes from offset 1 end exactly at the last byte, while the four-byte read at the same
  // offset would need one more.
  EXPECT_EQ(LittleEndian::readUInt24(ff.get(), 1), 16777215);
  EXPECT_TRUE(raises([&] { LittleEndian::readInt32(ff.get(), 1); }));
  EXPECT_TRUE(raises([&] { LittleEndian::readUInt8(ff.get(), -1); }));

  ABufferOutStream a(1), b(1);
  LittleEndian::writeUInt24(&a, 0x00ABCDEF);
  // The highest byte, 0x7F, does not fit in 24 bits and is dropped, so both streams hold the same
  // bytes.
  LittleEndian::writeUInt24(&b, 0x7FABCDEF);
  EXPECT_EQ(bytesOf(a), (std::vector<int>{0xEF, 0xCD, 0xAB}));
  EXPECT_EQ(bytesOf(a), bytesOf(b));

  ABufferOutStream out(1);
  // A NaN with its sign bit set and a payload of 1. The results are compared as bit patterns,
  // because a NaN never equals itself and -0.0 equals 0.0.
  const double nan = std::bit_cast<double>(0xFFF0000000000001ULL);
  LittleEndian::writeFloat64(&out, -0.0);
  LittleEndian::writeFloat64(&out, nan);
  LittleEndian::writeFloat32(&out, -0.0f);
  LittleEndian::writeInt64(&out, ALong(INT64_MIN + 5));
  LittleEndian::writeInt32(&out, -2);
  // Narrow writes keep the low bits: 0x12345 becomes 0x2345, and 0x1FF below becomes 0xFF.
  LittleEndian::writeUInt16(&out, 0x12345);
  LittleEndian::writeUInt8(&out, 0x1FF);
  std::unique_ptr<ABuffer> bytes(out.toBuffer());
  ABufferInStream in(bytes.get(), 0, bytes->size());
  EXPECT_EQ(std::bit_cast<uint64_t>(LittleEndian::readFloat64(&in)), 0x8000000000000000ULL);
  EXPECT_EQ(std::bit_cast<uint64_t>(LittleEndian::readFloat64(&in)), 0xFFF0000000000001ULL);
  EXPECT_EQ(std::bit_cast<uint32_t>(LittleEndian::readFloat32(&in)), 0x80000000u);
  EXPECT_EQ(LittleEndian::readInt64(&in).value(), INT64_MIN + 5);
  EXPECT_EQ(LittleEndian::readInt32(&in), -2);
  EXPECT_EQ(LittleEndian::readUInt16(&in), 0x2345);
  EXPECT_EQ(LittleEndian::readUInt8(&in), 0xFF);
  // Past the end a stream read gives -1 instead of raising, which cannot be confused with the byte
  // 0xFF read just before.
  EXPECT_EQ(LittleEndian::readUInt8(&in), -1);
  // The NaN was the second 8-byte value written, so it starts at offset 8.
  EXPECT_EQ(std::bit_cast<uint64_t>(LittleEndian::readFloat64(bytes.get(), 8)),
            0xFFF0000000000001ULL);

  ABuffer buf(10);
  // Offset 2 is not a multiple of 8, so no alignment is needed. The value fills bytes 2 to 9 of
  // the ten; from offset 3 it would need an eleventh.
  LittleEndian::writeFloat64(&buf, 2, 1.25);
  LittleEndian::writeUInt16(&buf, 0, 0xBEEF);
  EXPECT_EQ(LittleEndian::readFloat64(&buf, 2), 1.25);
  EXPECT_EQ(LittleEndian::readUInt16(&buf, 0), 0xBEEF);
  EXPECT_TRUE(raises([&] { LittleEndian::writeFloat64(&buf, 3, 1.0); }));
}

TEST(StreamsTest, BufferInStreamRange) {
  ABuffer b(10);
  for (int i = 0; i < 10; ++i) b.set(i, i);
  // The arguments are a start and a count, so this stream covers bytes 3 and 4 and ends there
  // although the buffer goes on.
  ABufferInStream in(&b, 3, 2);
  EXPECT_EQ(in.getOffset(), 3);
  EXPECT_EQ(in.getSize(), 2);
  EXPECT_EQ(in.read(), 3);
  EXPECT_FALSE(in.atEnd());
  EXPECT_EQ(in.read(), 4);
  EXPECT_TRUE(in.atEnd());
  EXPECT_EQ(in.read(), -1);

  ABufferInStream all(&b, 0, 10);
  ABuffer target(8);
  EXPECT_EQ(all.readRange(&target, 0, 0), 0);
  // A negative count is returned unchanged and a zero count gives 0. Neither moves the position,
  // as the reads below show.
  EXPECT_EQ(all.readRange(&target, 0, -3), -3);
  all.skip(4);
  EXPECT_EQ(all.readRange(&target, 2, 6), 6);
  EXPECT_EQ(target.get(2), 4);
  EXPECT_EQ(target.get(7), 9);
  // At the end readRange() reports 0 bytes, unlike read(), which gives -1.
  EXPECT_EQ(all.readRange(&target, 0, 1), 0);
}

TEST(StreamsTest, BufferedOutPassesWholeBuffersWhenNextByteArrives) {
  std::vector<std::vector<int>> blocks;
  bool closed = false;
  auto* buffered = new BufferedOutStream(new RecordingOut(&blocks, &closed), 4);
  // Four bytes fill the buffer exactly, yet nothing is passed on until a fifth needs the room.
  for (int i = 1; i <= 4; ++i) buffered->write(i);
  EXPECT_TRUE(blocks.empty());
  buffered->write(5);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (std::vector<int>{1, 2, 3, 4}));
  // Closing first passes on the byte still held and then closes the target.
  buffered->close();
  EXPECT_TRUE(closed);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], (std::vector<int>{5}));
  delete buffered;  // deletes the target too
}

TEST(StreamsTest, BufferedWriteRangeFlushesAtTheSamePointsAsSingleBytes) {
  ABuffer source(23);
  for (int i = 0; i < 23; ++i) source.set(i, i);
  // The splits leave the buffer empty, partly filled, exactly full (4 and 8) or just past a flush
  // when the second range arrives.
  for (int split : {0, 1, 3, 4, 5, 8, 9}) {
    std::vector<std::vector<int>> bulk, single;
    bool c1 = false, c2 = false;
    BufferedOutStream a(new RecordingOut(&bulk, &c1), 4);
    BufferedOutStream b(new RecordingOut(&single, &c2), 4);
    a.writeRange(&source, 0, split);
    a.writeRange(&source, split, 23 - split);
    for (int i = 0; i < 23; ++i) b.write(i);
    // Compared before closing to catch a flush that comes early or late. Of the 23 bytes, five
    // blocks of 4 have passed and 3 bytes are still held.
    EXPECT_EQ(bulk, single) << split;
    a.close();
    b.close();
    EXPECT_EQ(bulk, single) << split;
  }
}

// A source of the bytes 0, 1, 2 ... that runs dry after `limit` bytes.
OutStream::Source counting(int* next, int limit) {
  // The position lives in the caller's variable, so it carries on from call to call. A return
  // below n tells the reader that the source is dry.
  return [next, limit](ABuffer* buffer, int offset, int n) {
    int stored = 0;
    for (; stored < n && *next < limit; ++stored) buffer->set(offset + stored, (*next)++);
    return stored;
  };
}

TEST(StreamsTest, WriteFromPassesBuffersOnAtTheSamePointsAsWriteRange) {
  ABuffer source(23);
  for (int i = 0; i < 23; ++i) source.set(i, i);
  ABuffer scratch(3);
  for (int head : {0, 1, 4, 6}) {
    std::vector<std::vector<int>> filled, written;
    bool c1 = false, c2 = false;
    BufferedOutStream a(new RecordingOut(&filled, &c1), 4);
    BufferedOutStream b(new RecordingOut(&written, &c2), 4);
    a.writeRange(&source, 0, head);
    // The source continues at the byte where writeRange() stopped, so both streams receive 0 to
    // 22. The scratch buffer of 3 does not divide the block size of 4.
    int next = head;
    EXPECT_EQ(a.writeFrom(23 - head, &scratch, counting(&next, 23)), 23 - head);
    b.writeRange(&source, 0, 23);
    EXPECT_EQ(filled, written) << head;
    a.close();
    b.close();
    EXPECT_EQ(filled, written) << head;
  }
}

TEST(StreamsTest, WriteFromStopsWhenTheSourceRunsDry) {
  ABuffer scratch(4);
  // A plain stream goes through the scratch buffer.
  std::vector<std::vector<int>> blocks;
  bool closed = false;
  RecordingOut plain(&blocks, &closed);
  int next = 0;
  // The source fills the scratch buffer with 4, 4 and then 2 bytes; the short answer ends the loop
  // although 100 were asked for.
  EXPECT_EQ(plain.writeFrom(100, &scratch, counting(&next, 10)), 10);
  EXPECT_EQ(blocks, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
  // A buffered one keeps what the source gave.
  std::vector<std::vector<int>> passed;
  BufferedOutStream buffered(new RecordingOut(&passed, &closed), 8);
  next = 0;
  EXPECT_EQ(buffered.writeFrom(100, &scratch, counting(&next, 5)), 5);
  // This byte must follow directly after the five stored ones, with no gap for the bytes the
  // source did not deliver.
  buffered.write(99);
  buffered.close();
  EXPECT_EQ(passed, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 99}}));
  ABufferOutStream collected(1);
  next = 0;
  // Here the requested count is the limit: the source could give 5 bytes but only 3 are taken.
  EXPECT_EQ(collected.writeFrom(3, &scratch, counting(&next, 5)), 3);
  EXPECT_EQ(bytesOf(collected), (std::vector<int>{0, 1, 2}));
}

TEST(StreamsTest, BufferOutStreamGrowsByDoubling) {
  ABufferOutStream out(1);
  for (int i = 1; i <= 3; ++i) out.write(i);
  // Capacity went from 1 to 2 to 4, while the size counts only the bytes written.
  EXPECT_EQ(out.getCapacity(), 4);
  EXPECT_EQ(out.getSize(), 3);
  std::unique_ptr<ABuffer> copy(out.toBuffer());
  ASSERT_EQ(copy->size(), 3);
  EXPECT_EQ(copy->get(2), 3);

  // Doubling zero stays zero, so growth from an empty buffer is a case of its own.
  ABufferOutStream empty(0);
  empty.write(7);
  EXPECT_EQ(empty.getSize(), 1);

  ABuffer source(9);
  ABufferOutStream bulk(1);
  bulk.writeRange(&source, 0, 9);
  // One write of 9 bytes doubles 1 until it fits: 2, 4, 8, 16.
  EXPECT_EQ(bulk.getCapacity(), 16);
}

TEST(TypedBuffersTest, ElementsAtTheirByteOffsets) {
  ABuffer* bytes = new ABuffer(24);
  auto* u16 = new Uint16Buffer(bytes, 2, 2);
  // Element 1 of a view that starts at byte 2 lies at 2 + 1 * 2 = 4, low byte first.
  u16->set(1, 0xABCD);
  EXPECT_EQ(bytes->get(4), 0xCD);
  EXPECT_EQ(bytes->get(5), 0xAB);
  EXPECT_EQ(u16->get(1), 0xABCD);
  u16->set(0, 0x12345);
  EXPECT_EQ(u16->get(0), 0x2345);
  // Passing false gives up the view but keeps the bytes, which the next views use again.
  u16->release(false);

  auto* f64 = new Float64Buffer(bytes, 8, 2);
  f64->set(1, -2.5);
  EXPECT_EQ(LittleEndian::readFloat64(bytes, 16), -2.5);
  // The view has two elements, so index 2 is out of range; it would start at byte 24, the end of
  // the buffer.
  EXPECT_TRUE(raises([&] { f64->get(2); }));
  f64->release(false);

  Uint8Buffer* u8 = Uint8Buffer::wrap(bytes);
  EXPECT_EQ(u8->size(), 24);
  u8->set(23, 0x1FF);
  EXPECT_EQ(u8->get(23), 0xFF);
  EXPECT_EQ(u8->getBuffer(), bytes);
  u8->release(true);  // the buffer goes with it
}
