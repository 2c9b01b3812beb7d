/*
 * Checks the runtime's basics: failed checks and their messages, string conversion, lists, maps,
 * creation counts, the timer and the console. Most tests call a function and compare its answer,
 * while those about output capture stdout around the call. Tracking, logging and the timer's clock
 * and starting point are state of the whole process. Tests that switch tracking or logging on
 * switch it off again, and the timer tests run in child processes because the first reading cannot
 * be taken twice.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/strings.h>

using namespace halvorn_system_runtime;

namespace {

// Runs fn, expects the runtime error of a failed check, and returns its text and what was printed.
template <typename Fn>
std::pair<std::string, std::string> failedCheck(Fn fn) {
  // Capturing starts before fn and ends in the return statement, also when fn raises nothing: then
  // a failure is recorded and the text is empty. GoogleTest allows one capture of stdout at a
  // time, so each has to end before the next begins.
  testing::internal::CaptureStdout();
  std::string what;
  try {
    fn();
    ADD_FAILURE() << "no runtime error";
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  return {what, testing::internal::GetCapturedStdout()};
}

struct Item {
  int v;
};

}  // namespace

TEST(AssertTest, FailedCheckPrintsNoticeThenThrowsMessage) {
  auto [what, out] = failedCheck([] { Assert::isTrue(false, u"bad \u00e9 thing"); });
  EXPECT_EQ(what, "bad \xc3\xa9 thing");
  // The notice comes from converting the message to UTF-8, as its text says, and not from the
  // check itself. U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(out, "Calling wide2narrow method\n");
  auto [what2, out2] = failedCheck([] { Assert::isFalse(true, u"other"); });
  EXPECT_EQ(what2, "other");
  EXPECT_EQ(out2, "Calling wide2narrow method\n");
}

TEST(AssertTest, PassingChecksPrintNothing) {
  // A check that holds does not convert its message, so the notice must not appear.
  testing::internal::CaptureStdout();
  Assert::isTrue(true, u"x");
  Assert::isFalse(false, u"x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(AssertTest, LongMessageIsCutToWholeCharactersWithin2047Bytes) {
  // Each conversion prints its notice. This capture keeps those lines out of the test's output,
  // and the last line of the test ends it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(wide2narrow(String(3000, u'a')).size(), 2047u);
  // 1023 two-byte characters fill 2046 bytes; the next one would not fit whole.
  std::string cut = wide2narrow(String(1500, u'\u00e9'));
  EXPECT_EQ(cut.size(), 2046u);
  // The explicit length of 5 puts the zero and "cd" into the string; the conversion ends at the
  // zero.
  EXPECT_EQ(wide2narrow(String(u"ab\0cd", 5)), "ab");
  // An unpaired surrogate does not stop the message.
  EXPECT_EQ(wide2narrow(String(u"x\xd800y")), "x\xef\xbf\xbdy");
  testing::internal::GetCapturedStdout();
}

TEST(StringsTest, Table) {
  EXPECT_EQ(Strings::fromBoolean(true), u"true");
  EXPECT_EQ(Strings::fromBoolean(false), u"false");
  EXPECT_EQ(Strings::fromInt(0), u"0");
  EXPECT_EQ(Strings::fromInt(-42), u"-42");
  // INT_MIN has no positive counterpart in an int, so a conversion that negates first would
  // overflow here.
  EXPECT_EQ(Strings::fromInt(INT_MIN), u"-2147483648");
  EXPECT_EQ(Strings::fromDouble(1.5), u"1.500000");
  EXPECT_EQ(Strings::fromDouble(-0.25), u"-0.250000");
  EXPECT_EQ(Strings::fromDoubleFixed(2.5, 0), u"2");  // round half to even, as printf does
  EXPECT_EQ(Strings::fromDoubleFixed(3.5, 0), u"4");
  EXPECT_EQ(Strings::fromDoubleFixed(1.23456, 2), u"1.23");
  // 1e300 has 301 digits before the point; with the point and two decimals that makes 304
  // characters, too many for a small fixed buffer.
  EXPECT_EQ(Strings::fromDoubleFixed(1e300, 2).size(), 304u);
  EXPECT_EQ(Strings::length(u"abc"), 3);
  EXPECT_EQ(Strings::charAt(u"abc", 1), u'b');
  EXPECT_EQ(Strings::appendChar(u"ab", u'\u4e2d'), u"ab\u4e2d");
  // Only ASCII letters are lowered, so the capital U+00C9 stays as it is.
  EXPECT_EQ(Strings::toLowerCase(u"AbZ\u00c9"), u"abz\u00c9");
}

TEST(StringsTest, NullMarkerAndCaseFolding) {
  EXPECT_TRUE(Strings::isNull(u"__null__"));
  // Null is a marker text compared by content: a literal with the same characters counts as null,
  // while another case, an empty string or a trailing space does not.
  EXPECT_TRUE(Strings::isNull(Strings::NULL_STRING));
  for (const String& s : {String(u"__NULL__"), String(), String(u"__null__ ")}) {
    EXPECT_FALSE(Strings::isNull(s));
  }
  EXPECT_TRUE(Strings::equals(u"ab", u"ab"));
  EXPECT_FALSE(Strings::equals(u"ab", u"abc"));
  EXPECT_TRUE(Strings::equalsIgnoreCase(u"Hello World", u"hELLO wORLD"));
  EXPECT_FALSE(Strings::equalsIgnoreCase(u"\u00e9", u"\u00c9"));
}

TEST(AListTest, BadIndexRaisesWithIndexAndSize) {
  AList<Item*> list;
  Item a{1}, b{2};
  EXPECT_EQ(failedCheck([&] { list.get(0); }).first,
            "Cannot get element index 0 in list of size 0");
  list.add(&a);
  list.add(&b);
  EXPECT_EQ(failedCheck([&] { list.get(-1); }).first,
            "Cannot get element index -1 in list of size 2");
  EXPECT_EQ(failedCheck([&] { list.get(2); }).first,
            "Cannot get element index 2 in list of size 2");
  // Setting past the end raises instead of growing the list. The size and first element checked at
  // the end show that none of the refused calls changed anything.
  EXPECT_EQ(failedCheck([&] { list.set(5, &a); }).first,
            "Cannot set element index 5 in list of size 2");
  EXPECT_EQ(failedCheck([&] { list.removeAt(2); }).first,
            "Cannot remove element index 2 in list of size 2");
  EXPECT_EQ(list.size(), 2);
  EXPECT_EQ(list.get(0), &a);
}

TEST(AListTest, AddSetRemoveAndSort) {
  AList<String> texts;
  texts.add(u"c");
  texts.add(u"a");
  texts.add(u"b");
  // The list goes from c, a, b to c, a, d. Removing index 0 returns c and moves the others down,
  // which puts d at index 1.
  texts.set(2, u"d");
  EXPECT_EQ(texts.removeAt(0), u"c");
  EXPECT_EQ(texts.size(), 2);
  EXPECT_EQ(texts.get(1), u"d");

  struct ByValue : iComparator<Item*> {
    // A negative result puts a first. The values are 1 to 3, so the subtraction cannot overflow.
    int compare(Item* a, Item* b) override { return a->v - b->v; }
  } byValue;
  Item items[] = {{3}, {1}, {2}};
  AList<Item*> list;
  // The list holds addresses of the array's items, so sorting moves the pointers and leaves the
  // array as it was.
  for (Item& i : items) list.add(&i);
  list.sort(&byValue);
  EXPECT_EQ(list.get(0)->v, 1);
  EXPECT_EQ(list.get(1)->v, 2);
  EXPECT_EQ(list.get(2)->v, 3);
}

TEST(MapsTest, StringMapOrderAndReplace) {
  StringMap<Item> map;
  Item a{1}, b{2}, bigB{3}, other{4};
  map.set(u"b", &b);
  map.set(u"a", &a);
  map.set(u"B", &bigB);
  EXPECT_EQ(map.get(u"zz"), nullptr);
  // Keys sort by code unit and not by when they were added: B is 0x42, a is 0x61 and b is 0x62.
  EXPECT_EQ(map.values(), (std::vector<Item*>{&bigB, &a, &b}));
  map.set(u"a", &other);
  EXPECT_EQ(map.size(), 3);
  EXPECT_EQ(map.get(u"a"), &other);
  // Code units compare unsigned; a prefix comes first.
  map.set(u"\uffff", &a);
  map.set(u"bb", &a);
  // Taken as a signed 16-bit number, U+FFFF would be -1 and come first. The size also shows that
  // setting "a" a second time added no key.
  EXPECT_EQ(map.keys(), (std::vector<String>{u"B", u"a", u"b", u"bb", u"\uffff"}));
  map.remove(u"a");
  EXPECT_FALSE(map.containsKey(u"a"));
  EXPECT_TRUE(map.containsKey(u"b"));
}

TEST(MapsTest, IntMapOrderAndLookUp) {
  IntMap<Item> map;
  // Each item's value equals the key it is first stored under, which makes the expected order easy
  // to read: -1, 2, 3.
  Item a{3}, b{-1}, c{2};
  map.set(3, &a);
  map.set(-1, &b);
  map.set(2, &c);
  EXPECT_EQ(map.values(), (std::vector<Item*>{&b, &c, &a}));
  EXPECT_EQ(map.keys(), (std::vector<int32_t>{-1, 2, 3}));
  EXPECT_EQ(map.get(2), &c);
  EXPECT_EQ(map.get(7), nullptr);
  map.set(2, &a);
  EXPECT_EQ(map.size(), 3);
  EXPECT_EQ(map.get(2), &a);
}

TEST(ClassRegistryTest, CountsOnlyWhileTracking) {
  { AList<String> untracked; }
  // This holds only if no test run earlier in the same process has tracked anything. The list
  // destroyed above was made with tracking off and is not counted.
  EXPECT_EQ(ClassRegistry::getCreatedCount(), 0u);
  ClassRegistry::tracking = true;
  {
    AList<String> list;
    StringMap<Item> map;
    EXPECT_EQ(ClassRegistry::getCreatedCount(u"AList"), 1u);
    EXPECT_EQ(ClassRegistry::getDeletedCount(u"AList"), 0u);
  }
  // Tracking ends after the block has closed, so that the destructors of the list and the map are
  // counted too. That gives two created and two deleted.
  ClassRegistry::tracking = false;
  EXPECT_EQ(ClassRegistry::getCreatedCount(), 2u);
  EXPECT_EQ(ClassRegistry::getDeletedCount(), 2u);
  EXPECT_EQ(ClassRegistry::getDeletedCount(u"StringMap"), 1u);
}

// The timer counts from its first reading in the process, so each timer test runs in a fresh
// child of this program (with only that test), where no other test has read it.
template <typename Body>
void inFreshProcess(Body body) {
  // In this style GoogleTest starts the program again for the child instead of only forking, so
  // the child begins with an unread timer. A failed expectation in the child is not seen by the
  // parent; the exit code of 1 carries it over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TimerTest, StartsAtZeroAndCountsWholeMilliseconds) {
  inFreshProcess([] {
    // The first reading sets the zero point, so it is exactly 0.
    EXPECT_EQ(Timer::getSeconds(), 0.0);
    double later = Timer::getSeconds();
    EXPECT_GE(later, 0.0);
    EXPECT_EQ(later, std::round(later * 1000.0) / 1000.0);
  });
}

// A clock of today's size (some 1.8e12 ms since 1970): every later reading is an exact multiple of
// 0.001 and the console prefix shows its milliseconds, sub-millisecond ticks truncated.
int64_t g_ticks = 0;
int64_t fakeTicks() { return g_ticks; }

TEST(TimerTest, ReadingsAreExactMillisecondsOnTodaysClock) {
  inFreshProcess([] {
    // There are 10000 ticks in a millisecond, and the start lies 4321 ticks into one.
    const int64_t start = 1'800'000'000'123LL * 10000 + 4321;
    g_ticks = start;
    // The clock has to be replaced before the first reading, because that reading becomes the zero
    // point.
    Timer::setClock(fakeTicks);
    EXPECT_EQ(Timer::getSeconds(), 0.0);
    for (int64_t ms :
         {0LL, 1LL, 7LL, 1001LL, 1003LL, 1234LL, 999'999LL, 86'400'007LL, 3'000'000'001LL}) {
      // These offsets reach the first tick of the millisecond (4321 - 4321 = 0), the start's own
      // place in it and its last tick (4321 + 5678 = 9999). Each reading is cut to whole
      // milliseconds before the start is subtracted. For 1 ms and -4321, the raw difference is
      // only 5679 ticks, which would be cut to 0, yet 1 ms is expected.
      for (int64_t extra : {-4321LL, 0LL, 5678LL}) {
        g_ticks = start + ms * 10000 + extra;
        EXPECT_EQ(Timer::getSeconds(), static_cast<double>(ms) / 1000.0) << ms << " ms, " << extra;
        EXPECT_EQ(Strings::toUtf8(Console::timePrefix()), "t:" + std::to_string(ms) + " ") << ms;
      }
    }
    g_ticks = start - 20000;  // the clock set back
    // 20000 ticks back is 2 ms, so the timer goes negative, while the console prefix stops at 0.
    EXPECT_EQ(Timer::getSeconds(), -0.002);
    EXPECT_EQ(Strings::toUtf8(Console::timePrefix()), "t:0 ");
    Timer::setClock(nullptr);
  });
}

TEST(ConsoleTest, PrintsOnlyWhileLogging) {
  testing::internal::CaptureStdout();
  Console::println(u"TZVWriter", u"hidden");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Console::logging = true;
  testing::internal::CaptureStdout();
  Console::println(u"TZVWriter", u"Wrote \u00e9");
  Console::printWarning(u"ContentLoader", u"careful");
  std::string out = testing::internal::GetCapturedStdout();
  Console::logging = false;
  // The elapsed time varies, so a pattern is used. It has to match the whole output, which also
  // rules out extra lines.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(
               "t:[0-9]+ TZVWriter : Wrote \xc3\xa9\nt:[0-9]+ WARNING: ContentLoader : careful\n")))
      << out;
}
