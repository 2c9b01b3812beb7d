/*
 * Checks intrusive reference counting through objects whose destructors bump a shared counter, so
 * a missing, early or repeated destruction shows as a wrong number. The tests go from raw AddRef
 * and Release calls to the smart pointer, conversion to interfaces, the virtual table layout and
 * concurrent use. A last test covers the ordering of the sorted containers.
 */
#include <kovrane/base/refcounted.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <kovrane/base/containers.h>

namespace {

// A plain int is enough for the threaded test too: one destructor runs there, and the value is
// read after the joins.
int g_destroyed = 0;

class Counted : public RefCountedBase {
 public:
  ~Counted() override { ++g_destroyed; }
};

// An interface with operations of its own, as the system's registry interface has.
class IShape : public IRefCounted {
 public:
  virtual int Corners() const = 0;
};

class Square : public RefCounted<IShape> {
 public:
  int Corners() const override { return 4; }
  ~Square() override { ++g_destroyed; }
  char payload[40] = {};
};

class RefCountedTest : public ::testing::Test {
 protected:
  void SetUp() override { g_destroyed = 0; }
};

TEST_F(RefCountedTest, CountsAndDestroysOnce) {
  auto* object = new Counted;
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefCountedTest, ExtraOperationFollowsBaseSlots) {
  // Callers in other modules reach the operations by slot: complete and deleting destructor,
  // AddRef, Release, Base's own operations, then the one RefCounted adds.
  using Slot = uint32_t (*)(const void*);
  RefCountedPtr<Counted> plain(new Counted);
  RefCountedPtr<Square> square(new Square);
  // Reads the virtual table pointer at the start of the object and picks an entry. Slots 0 to 3
  // hold the two destructors, AddRef and Release. Counted adds its operation at 4; for Square,
  // Corners takes 4 and moves it to 5. A new virtual function in between would shift these
  // numbers.
  auto slot = [](const void* object, int index) {
    return (*reinterpret_cast<Slot* const*>(object))[index];
  };
  EXPECT_EQ(slot(plain.get(), 4)(plain.get()), 1000u);
  EXPECT_EQ(slot(square.get(), 5)(square.get()), 1000u);
  EXPECT_EQ(plain->GetRefCountedSignature(), 1000u);
  EXPECT_EQ(square->GetRefCountedSignature(), 1000u);
  EXPECT_EQ(square->Corners(), 4);
}

TEST_F(RefCountedTest, CopyOfObjectStartsWithoutReferences) {
  RefCountedPtr<Square> first(new Square);
  first->payload[0] = 'x';
  // The payload is copied but the count is not, so one AddRef gives 1 and the matching Release
  // deletes the copy.
  auto* copy = new Square(*first);
  EXPECT_EQ(copy->payload[0], 'x');
  EXPECT_EQ(copy->AddRef(), 1u);
  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(first->AddRef(), 2u);
  first->Release();
}

TEST_F(RefCountedTest, PointerTakesAndDropsReferences) {
  {
    RefCountedPtr<Counted> empty;
    EXPECT_FALSE(empty);
    RefCountedPtr<Counted> a(new Counted);
    ASSERT_TRUE(a);
    RefCountedPtr<Counted> b(a);
    EXPECT_EQ(a.get(), b.get());
    RefCountedPtr<Counted> c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), a.get());
    RefCountedPtr<Counted>& alias = c;
    c = alias;  // self-assignment keeps the object
    a = nullptr;
    EXPECT_EQ(g_destroyed, 0);
    // By now c holds the last reference to the first object, so assigning over it destroys that
    // object.
    c = RefCountedPtr<Counted>(new Counted);
    EXPECT_EQ(g_destroyed, 1);
    RefCountedPtr<Counted> d;
    d = std::move(c);
    EXPECT_EQ(g_destroyed, 1);
    d.reset(d.get());  // resetting to what is held keeps it alive
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(d->AddRef(), 2u);
    d->Release();
  }
  EXPECT_EQ(g_destroyed, 2);
}

TEST_F(RefCountedTest, PointerToDerivedConvertsToInterface) {
  RefCountedPtr<Square> square(new Square);
  RefCountedPtr<IShape> shape(square);
  RefCountedPtr<IRefCounted> any(std::move(shape));
  EXPECT_FALSE(shape);
  square = nullptr;
  EXPECT_EQ(g_destroyed, 0);
  // The last reference is dropped through the base interface, and the whole Square must still be
  // destroyed.
  any.reset();
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefCountedTest, ConcurrentReferencesDestroyOnce) {
  RefCountedPtr<Counted> shared(new Counted);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own reference before shared lets go, so the object outlives the
    // reset below, and whichever holder finishes last destroys it.
    threads.emplace_back([copy = shared]() mutable {
      for (int i = 0; i < 10000; ++i) {
        RefCountedPtr<Counted> local(copy);
        local.reset();
      }
    });
  }
  shared.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ContainersTest, KeepKeyOrder) {
  bset<int> set{5, 1, 3, 1};
  EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{1, 3, 5}));
  btreemap<std::u16string, int> map;
  map[u"b"] = 2;
  map[u"B"] = 1;
  map[u"a"] = 3;
  std::vector<std::u16string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  // Keys sort by code unit, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"B", u"a", u"b"}));
}

}  // namespace
