/*
 * Checks what a ReadRequest asks for, how it counts reads and which objects it deletes, then how
 * TileReadBuffer holds buffers in slots. Both classes take raw pointers, so much of the checking
 * concerns who deletes what after a set, a replacement, a take or destruction. The tests combine a
 * deletion flag, unique_ptr owners and pointer comparisons to make that visible. Range errors are
 * caught through failure(), which gives back the message for comparison.
 */
#include <gtest/gtest.h>

#include <memory>

#include "../../runtime/tests/check_failure.h"
#include "halvorn_pointcloud_format_tzv/read_request.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"

using halvorn_pointcloud_format_tzv::TileReadBuffer;
using halvorn_pointcloud_model::AttributeList;
using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_pointcloud_model::ReadRequest;
using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::String;

namespace {

// Sets a flag when deleted, so a test sees which objects the request deletes.
class Marker : public ReadRequest::Auxiliary {
 public:
  // The flag is borrowed and written in the destructor, so it must outlive the request that holds
  // the marker.
  explicit Marker(bool* deleted) : deleted_(deleted) {}
  ~Marker() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

}  // namespace

TEST(ReadRequestTest, ConstructorsGiveTheirDefaults) {
  ReadRequest all;
  EXPECT_TRUE(all.getReadGeometry());
  EXPECT_TRUE(all.getReadColor());
  EXPECT_TRUE(all.getReadIntensity());
  EXPECT_EQ(all.getPointStep(), 0);
  EXPECT_FALSE(all.getExtraFlag());
  EXPECT_EQ(all.getPointRecycler(), nullptr);
  EXPECT_EQ(all.getAuxiliary(), nullptr);
  EXPECT_EQ(all.getReadCount(), 0);
  EXPECT_EQ(all.getBytesRead(), 0);
  EXPECT_EQ(all.getReadTime(), 0.0);
  // Asserted rather than expected, so that an empty list ends the test before its first element is
  // read.
  ASSERT_EQ(all.getAttributeNames()->size(), 1);
  EXPECT_EQ(all.getAttributeNames()->get(0), u"*");
  EXPECT_TRUE(all.isReadAllAttributes());

  // The arguments are colour, intensity and point step. Geometry is on without being asked for,
  // and the name list starts empty instead of with the star.
  std::unique_ptr<ReadRequest> some(ReadRequest::create(false, true, 3));
  EXPECT_TRUE(some->getReadGeometry());
  EXPECT_FALSE(some->getReadColor());
  EXPECT_TRUE(some->getReadIntensity());
  EXPECT_EQ(some->getPointStep(), 3);
  EXPECT_EQ(some->getAttributeNames()->size(), 0);
  EXPECT_FALSE(some->isReadAllAttributes());

  std::unique_ptr<ReadRequest> none(ReadRequest::createDefault());
  EXPECT_FALSE(none->getReadGeometry());
  EXPECT_FALSE(none->getReadColor());
  EXPECT_FALSE(none->getReadIntensity());
  EXPECT_EQ(none->getPointStep(), 0);
  EXPECT_EQ(none->getAttributeNames()->size(), 0);
  EXPECT_FALSE(none->isReadAllAttributes());
}

TEST(ReadRequestTest, ReadAllOnlyForTheSingleStar) {
  ReadRequest request;
  // The default list already holds the star, so this makes two names. A star beside another name
  // no longer means all attributes.
  request.addAttributeName(u"GPSTime");
  EXPECT_FALSE(request.isReadAllAttributes());

  std::unique_ptr<ReadRequest> named(ReadRequest::create(true, true, 0));
  named->addAttributeName(u"*");
  EXPECT_TRUE(named->isReadAllAttributes());
  // Compared exactly: no trimming, no other wildcard.
  auto* spaced = new AList<String>();
  spaced->add(u" *");
  named->setAttributeNames(spaced);
  EXPECT_FALSE(named->isReadAllAttributes());
  // A null list is accepted and means no names. The next addAttributeName has to create a list
  // again, which then holds the star alone.
  named->setAttributeNames(nullptr);
  EXPECT_FALSE(named->isReadAllAttributes());
  named->addAttributeName(u"*");
  EXPECT_TRUE(named->isReadAllAttributes());
}

TEST(ReadRequestTest, CountersAndReadTime) {
  ReadRequest request;
  request.addReadTime(1.5);
  // Each call adds one read and its bytes: 100 and 28 give 2 reads and 128 bytes.
  request.countRead(100);
  request.countRead(28);
  EXPECT_EQ(request.getReadCount(), 2);
  EXPECT_EQ(request.getBytesRead(), 128);
  // Clears the read count and bytes but keeps the time, which has its own reset. That is why
  // adding 0.25 afterwards gives 1.75.
  request.resetReadCounters();
  EXPECT_EQ(request.getReadCount(), 0);
  EXPECT_EQ(request.getBytesRead(), 0);
  EXPECT_EQ(request.getReadTime(), 1.5);
  request.addReadTime(0.25);
  EXPECT_EQ(request.getReadTime(), 1.75);
  request.resetReadTime();
  EXPECT_EQ(request.getReadTime(), 0.0);
  // Byte totals beyond 32 bits.
  for (int i = 0; i < 3; ++i) request.countRead(2000000000);
  // Each of the three counts fits an int, but their sum exceeds even an unsigned 32-bit total, so
  // the sum must be kept in 64 bits.
  EXPECT_EQ(request.getBytesRead(), 6000000000LL);
}

TEST(ReadRequestTest, OwnsWhatItHolds) {
  bool auxiliaryDeleted = false;
  // Declared outside the block so that it can still be used once the request is gone.
  auto lent = std::make_unique<CloudPointRecycler>(0);
  {
    ReadRequest request;
    request.setAuxiliary(new Marker(&auxiliaryDeleted));
    // The pool, the attribute lists and the names it holds at the end are deleted with it (the
    // sanitizer build reports any that is not); a pool that is lent back is left alone.
    request.setPointRecycler(lent.get());
    request.setAttributes(new AttributeList());
    // Nothing in the test deletes the first list, so replacing it has to. The list of names set
    // next likewise replaces the default one.
    request.setAttributes(new AttributeList());
    request.setAttributeNames(new AList<String>());
    // Unlike the other setters, this one must not delete what it replaces: the unique_ptr still
    // owns the lent pool and would delete it a second time. The pool set next stays in place and
    // goes with the request.
    request.setPointRecycler(nullptr);
    request.setPointRecycler(new CloudPointRecycler(0));
  }
  EXPECT_TRUE(auxiliaryDeleted);
  // Reads the lent pool after the request's destructor has run, which requires that the pool was
  // left alive.
  EXPECT_EQ(lent->getPoolSize(), 0);
}

TEST(TileReadBufferTest, SlotsHoldTakeAndReplace) {
  TileReadBuffer buffers(2);
  EXPECT_EQ(buffers.getAttributeBufferCount(), 2);
  EXPECT_EQ(buffers.getAttributeBuffer(0), nullptr);
  EXPECT_EQ(buffers.getGeometryBuffer(), nullptr);

  auto* first = new ABuffer(4);
  buffers.setAttributeBuffer(1, first);
  EXPECT_EQ(buffers.getAttributeBuffer(1), first);
  // Setting the held pointer again must not delete it first, or the slot would keep a dangling
  // pointer.
  buffers.setAttributeBuffer(1, first);           // the same buffer again stays held
  buffers.setAttributeBuffer(1, new ABuffer(8));  // deletes the first
  EXPECT_EQ(buffers.getAttributeBuffer(1)->size(), 8);

  // Taking empties the slot and passes ownership to the caller, so the unique_ptr and the holder
  // never both delete the buffer. A second take finds nothing and returns null.
  std::unique_ptr<ABuffer> taken(buffers.takeAttributeBuffer(1));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->size(), 8);
  EXPECT_EQ(buffers.getAttributeBuffer(1), nullptr);
  EXPECT_EQ(buffers.takeAttributeBuffer(1), nullptr);

  buffers.setGeometryBuffer(new ABuffer(6));
  buffers.setGeometryBuffer(new ABuffer(12));
  EXPECT_EQ(buffers.getGeometryBuffer()->size(), 12);
  std::unique_ptr<ABuffer> geometry(buffers.takeGeometryBuffer());
  EXPECT_EQ(geometry->size(), 12);
  EXPECT_EQ(buffers.getGeometryBuffer(), nullptr);
  buffers.setGeometryBuffer(new ABuffer(3));
  buffers.setAttributeBuffer(0, new ABuffer(3));
  // The holder deletes what it still holds, and leaves the taken buffers alone.
}

TEST(TileReadBufferTest, SlotOutsideTheSlotsRaisesAndChangesNothing) {
  TileReadBuffer none(0);
  EXPECT_EQ(none.getAttributeBufferCount(), 0);
  // A negative slot count is treated as 0.
  EXPECT_EQ(TileReadBuffer(-3).getAttributeBufferCount(), 0);

  TileReadBuffer buffers(2);
  // Owned by the holder once set; the raw pointer is kept only to compare identities at the end.
  auto* held = new ABuffer(1);
  buffers.setAttributeBuffer(0, held);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // A rejected set does not take ownership, so the buffer stays with this unique_ptr, which
  // deletes it when the test ends.
  std::unique_ptr<ABuffer> spare(new ABuffer(1));
  const Case cases[] = {
      {"get", [&] { buffers.getAttributeBuffer(2); },
       "Cannot get element index 2 in list of size 2"},
      {"take", [&] { buffers.takeAttributeBuffer(-1); },
       "Cannot get element index -1 in list of size 2"},
      {"set", [&] { buffers.setAttributeBuffer(5, spare.get()); },
       "Cannot get element index 5 in list of size 2"},
      {"empty", [&] { none.getAttributeBuffer(0); },
       "Cannot get element index 0 in list of size 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message) << c.name;
  // The failed calls left both slots as they were: the buffer in slot 0 is the same object and
  // slot 1 is still empty.
  EXPECT_EQ(buffers.getAttributeBuffer(0), held);
  EXPECT_EQ(buffers.getAttributeBuffer(1), nullptr);
  EXPECT_EQ(buffers.getAttributeBufferCount(), 2);
}
