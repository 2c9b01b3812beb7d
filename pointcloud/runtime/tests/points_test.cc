/*
 * Checks cloud points and the recycler that pools them, over one attribute list that the fixture
 * builds and the points refer to. Tests create points directly or take them from a recycler,
 * change values or lists, and then look at counts, addresses and error texts. Ownership runs
 * through all of it: a point belongs to the test until it is recycled, and a recycler may delete
 * what it is given. The console flag is shared by the process, so the printing test switches it on
 * and off again around its output.
 */
#include <gtest/gtest.h>

#include "check_failure.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/console.h>

using namespace halvorn_pointcloud_model;
using halvorn_system_runtime::Console;

namespace {

// Three attributes owned by the fixture, in a list the points share.
class PointsTest : public testing::Test {
 protected:
  // The order of the add calls fixes the indexes that the tests use: colour 0, intensity 1,
  // classification 2. The list holds pointers to the members, and as it is declared after them it
  // is destroyed before them.
  PointsTest()
      : colour(u"Color", u"", AttributeType::Color, nullptr),
        intensity(u"Intensity", u"", AttributeType::Int2, nullptr),
        classification(u"Classification", u"", AttributeType::Int1, nullptr) {
    list.add(&colour);
    list.add(&intensity);
    list.add(&classification);
  }
  PointAttribute colour, intensity, classification;
  AttributeList list;
};

}  // namespace

TEST_F(PointsTest, CreateWithAndWithoutAttributes) {
  std::unique_ptr<CloudPoint> bare(CloudPoint::create(nullptr));
  EXPECT_EQ(bare->getAttributeCount(), 0);
  EXPECT_EQ(bare->getAttributeIndex(u"Color"), -1);
  EXPECT_EQ(bare->findAttributeValue(u"Color"), nullptr);
  // A point without attributes answers a search by name with -1 or null, but access by index
  // raises.
  EXPECT_EQ(failure([&] { bare->getAttributeValue(0); }),
            "Cannot get element index 0 in list of size 0");

  std::unique_ptr<CloudPoint> p(CloudPoint::create(&list));
  ASSERT_EQ(p->getAttributeValues()->size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->getAttributeValue(i)->isNull());
  // The name is found whatever its case: "intensity" reaches the attribute made as "Intensity", at
  // index 1.
  EXPECT_EQ(p->findAttributeValue(u"intensity"), p->getAttributeValue(1));
  EXPECT_EQ(p->getAttribute(2), &classification);
  EXPECT_EQ(failure([&] { p->getAttribute(3); }), "Cannot get element index 3 in list of size 3");
}

TEST_F(PointsTest, PrintWritesTheConsoleLines) {
  std::unique_ptr<CloudPoint> bare(CloudPoint::create(nullptr));
  std::unique_ptr<CloudPoint> p(CloudPoint::create(&list));
  p->setIndex(ALong(7));
  // The colour prints as decimal bytes from the highest down: 0xFF8000 gives 0xFF = 255, 0x80 =
  // 128 and 0x00 = 0, hence "255.128.0".
  p->setColor(0xFF8000);
  p->getAttributeValue(1)->setInt2(12);
  Console::logging = true;
  testing::internal::CaptureStdout();
  bare->print();
  std::string bareOut = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  p->print();
  std::string out = testing::internal::GetCapturedStdout();
  Console::logging = false;
  EXPECT_NE(bareOut.find("CloudPoint : No extra attributes\n"), std::string::npos);
  EXPECT_NE(out.find("CloudPoint : Index: 7\n"), std::string::npos);
  EXPECT_NE(out.find("CloudPoint : Color: 255.128.0\n"), std::string::npos);
  EXPECT_NE(out.find("CloudPoint : Extra attribute count: 3\n"), std::string::npos);
  EXPECT_NE(out.find("Attribute 'Intensity': [AttributeValue:type=int2,value=12]\n"),
            std::string::npos);
}

TEST_F(PointsTest, CopyToStopsAtTheFirstMissingValue) {
  std::unique_ptr<CloudPoint> source(CloudPoint::create(&list));
  source->setX(1.5);
  source->getAttributeValue(0)->setColor(0x123456);
  source->getAttributeValue(1)->setInt2(9);
  // The target has room for one value and the source has three, so the copy fails at index 1,
  // after the coordinates and value 0 have been written. A failed copy therefore leaves the target
  // partly changed, with its own attribute list still in place.
  AttributeList shorter;
  shorter.add(&colour);
  std::unique_ptr<CloudPoint> target(CloudPoint::create(&shorter));
  EXPECT_EQ(failure([&] { source->copyTo(target.get()); }),
            "Cannot get element index 1 in list of size 1");
  EXPECT_EQ(target->getX(), 1.5);
  EXPECT_EQ(target->getAttributeValue(0)->getColor(), 0x123456);
  EXPECT_EQ(target->getAttributes(), &shorter);
}

TEST_F(PointsTest, RecyclerPoolIsBoundedAndLastInFirstOut) {
  CloudPointRecycler pool(2);
  pool.setAttributes(&list);
  CloudPoint* a = pool.getPoint();
  CloudPoint* b = pool.getPoint();
  CloudPoint* c = pool.getPoint();
  EXPECT_EQ(a->getAttributeCount(), 3);
  pool.recycle(a);
  pool.recycle(b);
  // After this call c points to freed memory, so it is not used again below.
  pool.recycle(c);  // the pool is full: deleted
  pool.recycle(nullptr);
  EXPECT_EQ(pool.getPoolSize(), 2);
  CloudPoint* first = pool.getPoint();
  CloudPoint* second = pool.getPoint();
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, a);
  // The pool is empty by now, so this point is newly made. As a is still allocated, the new point
  // cannot have its address by chance.
  std::unique_ptr<CloudPoint> fresh(pool.getPoint());
  EXPECT_NE(fresh.get(), a);
  // The point that was deleted, the null and the newly made point leave no trace in this count.
  EXPECT_EQ(pool.getRecycledCount(), 2);
  delete first;
  delete second;

  // A maximum of 0 means no bound, not an empty pool.
  CloudPointRecycler unbounded(0);
  for (int i = 0; i < 5; ++i) unbounded.recycle(CloudPoint::create(nullptr));
  EXPECT_EQ(unbounded.getPoolSize(), 5);
}

// Lending and taking back n points leaves the counts that handing them out and back does.
TEST_F(PointsTest, RecyclerLendAndTakeBackCountsAsGetAndRecycle) {
  struct Case {
    int maxSize, held, n;
  };
  // With {10, 3, 8}, three points come from the pool, five are made, and all eight fit on return.
  // With {10, 3, 25}, 22 are made and only ten of the 25 are kept. The last case has no bound, so
  // its pool grows from two to seven.
  for (const Case& c : std::vector<Case>{
           {10, 0, 0}, {10, 0, 4}, {10, 3, 2}, {10, 3, 3}, {10, 3, 8}, {10, 3, 25}, {0, 2, 7}}) {
    CloudPointRecycler counted(c.maxSize);
    CloudPointRecycler handed(c.maxSize);
    for (CloudPointRecycler* pool : {&counted, &handed}) {
      pool->setAttributes(&list);
      for (int i = 0; i < c.held; ++i) pool->recycle(CloudPoint::create(&list));
    }
    counted.lendAndTakeBack(c.n);
    std::vector<CloudPoint*> lent;
    for (int i = 0; i < c.n; ++i) lent.push_back(handed.getPoint());
    // The points go back only after all n are out. Returned one at a time, the same point would be
    // lent again and the pool would not run dry.
    for (CloudPoint* point : lent) handed.recycle(point);
    EXPECT_EQ(counted.getRecycledCount(), handed.getRecycledCount()) << c.held << " " << c.n;
    EXPECT_EQ(counted.getPoolSize(), handed.getPoolSize()) << c.held << " " << c.n;
    std::unique_ptr<CloudPoint> next(counted.getPoint());
    EXPECT_EQ(next->getAttributeCount(), 3);
  }
}

TEST_F(PointsTest, RecyclerAttributeChanges) {
  CloudPointRecycler pool(10);
  pool.setAttributes(&list);
  std::unique_ptr<CloudPoint> out(pool.getPoint());
  // One point now waits in the pool while out stays with the test, so the list changes below can
  // be seen on both kinds.
  pool.recycle(pool.getPoint());
  AttributeList sameLength;
  PointAttribute x(u"X", u"", AttributeType::Float8, nullptr);
  sameLength.add(&x);
  sameLength.add(&x);
  sameLength.add(&x);
  // The new list has three attributes like the old one, so the pooled point still has the right
  // number of values and is kept.
  pool.setAttributes(&sameLength);
  EXPECT_EQ(pool.getPoolSize(), 1);
  std::unique_ptr<CloudPoint> p(pool.getPoint());
  EXPECT_EQ(p->getAttribute(0), &x);    // the new list was taken
  EXPECT_EQ(out->getAttribute(0), &x);  // also by a point handed out before

  // The recycler's own list given back to it keeps its content.
  pool.setAttributes(out->getAttributes());
  EXPECT_EQ(out->getAttributeCount(), 3);
  // The pool is empty because p took its only point, not because the list was set.
  EXPECT_EQ(pool.getPoolSize(), 0);

  // Ownership of p passes to the pool. Its three values do not fit the list of one attribute set
  // next, so the pool drops it and q is made afresh.
  pool.recycle(p.release());
  AttributeList shorter;
  shorter.add(&x);
  pool.setAttributes(&shorter);
  EXPECT_EQ(pool.getPoolSize(), 0);
  std::unique_ptr<CloudPoint> q(pool.getPoint());
  EXPECT_EQ(q->getAttributeCount(), 1);
}

TEST_F(PointsTest, HandedOutPointsOutliveTheRecycler) {
  CloudPoint* kept;
  CloudPoint* made;
  {
    CloudPointRecycler pool(10);
    pool.setAttributes(&list);
    made = pool.getPoint();
    pool.recycle(CloudPoint::create(&list));
    // This is the point recycled just above, so the test covers both a point the recycler made and
    // one it was given. Both refer to attribute lists that have to outlive the recycler.
    kept = pool.getPoint();
  }
  // Their attribute lists are still there (ASan would report a use after free).
  EXPECT_EQ(made->getAttributeCount(), 3);
  EXPECT_EQ(kept->getAttribute(1), &intensity);
  EXPECT_EQ(kept->getAttributeIndex(u"classification"), 2);
  delete made;
  delete kept;
}
