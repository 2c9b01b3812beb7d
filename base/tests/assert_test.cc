/*
 * Raises assertions and invalid-parameter reports and checks where they arrive: at a handler, in
 * the log, at listeners or at the test-failure callback. The handlers are plain functions, so they
 * leave their traces in the three global lists, which the tests then read. Expected counts start
 * from empty lists and an unset failure flag, so a test needs that state fresh when it begins.
 * Tests on the fixture run with a host installed, which routes assertions to the test handler; the
 * others check behaviour without one.
 */
#include <kovrane/base/assert.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/base/test_support.h>
#include <kovrane/platform/crt.h>
#include <kovrane/platform/environment.h>
#include "log_capture.h"

namespace {

// Holds copies of the texts, so a record stays readable after the handler's pointers are gone.
struct Raised {
  std::u16string message;
  std::u16string file;
  uint32_t line;
  KvAssertFunctions::AssertType kind;
};

std::vector<Raised> g_raised;
// Filled by the failure callback that the fixture installs, one entry for each failure reported.
std::vector<std::u16string> g_failures;
// Names of the handlers and listeners in the order they ran; an empty list shows that none of them
// was called.
std::vector<std::string> g_order;

void Record(const WChar* message, const WChar* file, uint32_t line,
            KvAssertFunctions::AssertType kind) {
  // Both texts must be non-null, because a std::u16string cannot be built from a null pointer. The
  // test with null texts therefore leaves this handler out.
  g_raised.push_back({message, file, line, kind});
}
void OtherHandler(const WChar*, const WChar*, uint32_t, KvAssertFunctions::AssertType) {
  g_order.push_back("other");
}
void FirstListener(const WChar*, const WChar*, uint32_t, KvAssertFunctions::AssertType) {
  g_order.push_back("first");
}
void SecondListener(const WChar*, const WChar*, uint32_t, KvAssertFunctions::AssertType) {
  g_order.push_back("second");
}

// A host that counts the references it holds.
class CountingHost : public RefCounted<KvTest::Host> {
 public:
  // Points at a counter owned by the test, which must outlive the host because the destructor
  // writes to it.
  int* destroyed;
  explicit CountingHost(int* counter) : destroyed(counter) {}
  ~CountingHost() override { ++*destroyed; }

 protected:
  // Hands the argument straight back, so a test can see that InvokeP passes the pointer and the
  // result through unchanged.
  void* _InvokeP(const char*, void* argument) override { return argument; }
  void _GetDocumentsRoot(KvFileName&) override {}
  void _GetPlxPlatformAssetsDirectory(KvFileName&) override {}
  void _GetOutputRoot(KvFileName&) override {}
  void _GetTempDir(KvFileName&) override {}
  void _GetFrameworkSqlangFiles(KvFileName&) override {}
};

class TestModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = new CountingHost(&destroyed_);
    // The fixture's own reference. It keeps the host alive when a test installs another host or
    // uninitializes, until TearDown releases it.
    host_->AddRef();
    KvTest::Initialize(*host_);
    // Collects the failure texts rather than failing the running test, so that a test can provoke
    // failures and compare their wording.
    KvTest::SetAssertionFailureHandler([](const WChar* text) { g_failures.push_back(text); });
  }
  void TearDown() override {
    // HostReferences has already uninitialized by this point, so this call also has to work with
    // no host installed.
    KvTest::Uninitialize();
    host_->Release();
  }
  int destroyed_ = 0;
  CountingHost* host_ = nullptr;
};

TEST(KvAssertTest, HandlerGetsEveryAssertion) {
  EXPECT_FALSE(KvTest::GetAssertionFailed());
  KvAssertFunctions::SetKvAssertHandler(Record);
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  ASSERT_EQ(g_raised.size(), 2u);
  EXPECT_EQ(g_raised[0].message, u"broken");
  EXPECT_EQ(g_raised[0].file, u"a.cc");
  EXPECT_EQ(g_raised[0].line, 12u);
  EXPECT_EQ(g_raised[0].kind, KvAssertFunctions::PlainAssert);
  EXPECT_EQ(g_raised[1].kind, KvAssertFunctions::DataAssert);
  // The failed flag is set even though a handler took both assertions.
  EXPECT_TRUE(KvTest::GetAssertionFailed());
  // The program's handler may be replaced, and removed.
  KvAssertFunctions::SetKvAssertHandler(nullptr);
  // With the handler removed, the list must stay at the two records from before.
  KvAssertFunctions::PerformKvAssert(u"x", u"c.cc", 1);
  EXPECT_EQ(g_raised.size(), 2u);
}

TEST(KvAssertTest, IgnoredDataAssertionsReachNoHandler) {
  KvAssertFunctions::SetKvAssertHandler(Record);
  // Three spellings that count as yes; the "0" further down counts as no.
  for (const char* value : {"1", "true", "T"}) {
    ASSERT_TRUE(platform::SetEnv("QL_IGNORE_DATA_ASSERTS", value));
    KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  }
  EXPECT_TRUE(g_raised.empty());
  // An ignored data assertion leaves no trace at all: it neither reaches the handler nor sets the
  // failed flag.
  EXPECT_FALSE(KvTest::GetAssertionFailed());
  // Read again at every call.
  ASSERT_TRUE(platform::SetEnv("QL_IGNORE_DATA_ASSERTS", "0"));
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  EXPECT_EQ(g_raised.size(), 1u);
  EXPECT_TRUE(KvTest::GetAssertionFailed());
}

TEST(KvAssertTest, TestHandlerIsFinal) {
  KvAssertFunctions::SetKvTestAssertHandler(Record);
  // The order matters here: the ordinary handler is set after the test handler and still must not
  // displace it.
  KvAssertFunctions::SetKvAssertHandler(OtherHandler);
  KvAssertFunctions::PerformKvAssert(u"m", u"f", 1);
  EXPECT_EQ(g_raised.size(), 1u);
  EXPECT_TRUE(g_order.empty());
}

TEST(KvAssertTest, DefaultHandlerLogsAFatalLine) {
  // The capture has to start before the assertions. It returns a reference, so the same list grows
  // with later messages and the counts below are running totals.
  std::vector<CapturedMessage>& messages = CaptureLog(NativeLogging::TRACE);
  ASSERT_TRUE(platform::SetEnv("QL_IGNORE_ASSERTS", "true"));
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(platform::SetEnv("QL_IGNORE_ASSERTS", "0"));
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  // Without a handler a data assertion is raised as a plain one.
  KvAssertFunctions::PerformKvDataAssert(u"bad", u"b.cc", 3);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].nameSpace, u"KvAssert");
  EXPECT_EQ(messages[0].severity, NativeLogging::FATAL);
  EXPECT_EQ(messages[0].text, u"ASSERTION FAILURE: broken (a.cc:12)\n");
  EXPECT_EQ(messages[1].text, u"ASSERTION FAILURE: bad (b.cc:3)\n");
  ASSERT_TRUE(platform::UnsetEnv("QL_IGNORE_ASSERTS"));
  // An unset variable acts like "0": the assertion is logged, which makes the third message.
  KvAssertFunctions::PerformKvAssert(u"unset", u"a.cc", 1);
  EXPECT_EQ(messages.size(), 3u);
}

TEST(KvAssertTest, DefaultHandlerIsSafeWithNullTexts) {
  // Ignoring is switched off so that the null texts really go through the default handler. Getting
  // past both calls is the main check.
  ASSERT_TRUE(platform::SetEnv("QL_IGNORE_ASSERTS", "0"));
  KvAssertFunctions::PerformKvAssert(nullptr, nullptr, 0);
  KvAssertFunctions::PerformKvDataAssert(nullptr, nullptr, 0);
  EXPECT_TRUE(KvTest::GetAssertionFailed());
}

TEST_F(TestModeTest, PlainAssertionsFailTheTest) {
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  ASSERT_EQ(g_failures.size(), 1u);
  EXPECT_EQ(g_failures[0], u"a.cc(12): ASSERTION FAILURE (0): broken ");
  // Data assertions only once asked for, on the main thread.
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  EXPECT_EQ(g_failures.size(), 1u);
  // The switch is thrown on another thread, which is joined before the next assertion, so the
  // unchanged count means the request was refused and not merely late.
  std::thread([] { KvTest::SetFailOnAssert(true, KvAssertFunctions::DataAssert); }).join();
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  EXPECT_EQ(g_failures.size(), 1u);
  KvTest::SetFailOnAssert(true, KvAssertFunctions::DataAssert);
  EXPECT_TRUE(KvTest::GetFailOnAssert(KvAssertFunctions::DataAssert));
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  ASSERT_EQ(g_failures.size(), 2u);
  // Data failures have their own wording, but the layout is the same as for plain ones: file, line
  // in parentheses, kind, message and a trailing space.
  EXPECT_EQ(g_failures[1], u"b.cc(34): DATA ASSERTION FAILURE (1): bad data ");
  // The program's handler cannot replace the test handler.
  KvAssertFunctions::SetKvAssertHandler(OtherHandler);
  KvAssertFunctions::PerformKvAssert(u"again", u"a.cc", 13);
  EXPECT_EQ(g_failures.size(), 3u);
  EXPECT_TRUE(g_order.empty());
}

TEST_F(TestModeTest, AssertionsAreLogged) {
  std::vector<CapturedMessage>& messages = CaptureLog(NativeLogging::TRACE);
  // A plain assertion fails the test here and is logged as an error; the data assertion after it
  // is not set to fail, so it is logged as information and marked as ignored.
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  KvAssertFunctions::PerformKvDataAssert(u"bad data", u"b.cc", 34);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].nameSpace, u"KvAssert");
  EXPECT_EQ(messages[0].severity, NativeLogging::ERROR);
  EXPECT_EQ(messages[0].text, u"a.cc(12): ASSERTION FAILURE (0): broken ");
  EXPECT_EQ(messages[1].severity, NativeLogging::INFO);
  EXPECT_EQ(messages[1].text, u"Ignoring assert bad data at b.cc:34\n");

  KvTest::SetFailOnInvalidParameterAssert(false);
  platform::ReportInvalidParameter("p", "F", "f.cc", 2);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].severity, NativeLogging::INFO);
  EXPECT_EQ(messages[2].text, u"Ignoring parameter failure: p: F f.cc 2\n");

  // As a printf format, "% d" would be a conversion with a space flag. The text comes out as
  // written, so the message is not treated as a format.
  KvTest::Log("Mine", NativeLogging::WARNING, "100% done");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].nameSpace, u"Mine");
  EXPECT_EQ(messages[3].severity, NativeLogging::WARNING);
  EXPECT_EQ(messages[3].text, u"100% done");
}

TEST_F(TestModeTest, AnyTypeStandsForPlainAndAbort) {
  EXPECT_TRUE(KvTest::GetFailOnAssert(KvAssertFunctions::AnyType));
  EXPECT_FALSE(KvTest::GetFailOnAssert(KvAssertFunctions::DataAssert));
  // Data assertions are switched on first, so that switching AnyType off can show that it leaves
  // them alone.
  KvTest::SetFailOnAssert(true, KvAssertFunctions::DataAssert);
  KvTest::SetFailOnAssert(false, KvAssertFunctions::AnyType);
  EXPECT_FALSE(KvTest::GetFailOnAssert(KvAssertFunctions::PlainAssert));
  EXPECT_FALSE(KvTest::GetFailOnAssert(KvAssertFunctions::AbortSignal));
  EXPECT_TRUE(KvTest::GetFailOnAssert(KvAssertFunctions::DataAssert));
  EXPECT_FALSE(KvTest::GetFailOnAssert(KvAssertFunctions::AnyType));
  KvTest::SetFailOnAssert(true, KvAssertFunctions::PlainAssert);
  // Asking for AnyType needs both kinds to be on. Plain is on again but abort is still off, so the
  // answer is false.
  EXPECT_FALSE(KvTest::GetFailOnAssert(KvAssertFunctions::AnyType));
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  EXPECT_EQ(g_failures.size(), 1u);
}

TEST_F(TestModeTest, ListenersHearEveryAssertionInOrder) {
  KvTest::SetKvAssertListener(FirstListener);
  // A second listener is added to the first and does not replace it. Both hear the plain and the
  // data assertion although neither fails the test, which gives four entries.
  KvTest::SetKvAssertListener(SecondListener);
  KvTest::SetFailOnAssert(false, KvAssertFunctions::PlainAssert);
  KvAssertFunctions::PerformKvAssert(u"ignored", u"a.cc", 1);
  KvAssertFunctions::PerformKvDataAssert(u"ignored", u"a.cc", 2);
  EXPECT_EQ(g_order, (std::vector<std::string>{"first", "second", "first", "second"}));
  EXPECT_TRUE(g_failures.empty());
}

TEST_F(TestModeTest, InvalidParameterReportsFailTheTest) {
  platform::ReportInvalidParameter("count > 0", "Copy", "copy.cc", 7);
  platform::ReportInvalidParameter(nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(g_failures.size(), 2u);
  EXPECT_EQ(g_failures[0], u"count > 0: Copy copy.cc 7");
  // With the expression, function and file all null, a fixed text takes the place of the usual
  // "expression: function file line".
  EXPECT_EQ(g_failures[1], u"Invalid format parameter");
  KvTest::SetFailOnInvalidParameterAssert(false);
  platform::ReportInvalidParameter("count > 0", "Copy", "copy.cc", 7);
  EXPECT_EQ(g_failures.size(), 2u);
}

TEST_F(TestModeTest, HostReferences) {
  EXPECT_TRUE(KvTest::IsInitialized());
  EXPECT_EQ(&KvTest::GetHost(), host_);
  int value = 5;
  EXPECT_EQ(KvTest::GetHost().InvokeP("anything", &value), &value);
  int otherDestroyed = 0;
  auto* other = new CountingHost(&otherDestroyed);
  // Installing a second host drops the reference to the first. The first survives through the
  // fixture's reference, while the second has no other owner and is destroyed by Uninitialize.
  KvTest::Initialize(*other);  // the only reference is the installed one
  EXPECT_EQ(&KvTest::GetHost(), other);
  EXPECT_EQ(destroyed_, 0);  // the fixture still holds the first host
  KvTest::Uninitialize();
  EXPECT_EQ(otherDestroyed, 1);
  EXPECT_FALSE(KvTest::IsInitialized());
  // The test handler stays after Uninitialize.
  KvAssertFunctions::PerformKvAssert(u"broken", u"a.cc", 12);
  EXPECT_EQ(g_failures.size(), 1u);
}

TEST(TestSupportTest, FailWithoutAFailureHandlerThrows) {
  // The failure callback is empty here, and calling an empty std::function throws this exception.
  // The fixture would install a callback, so this test does without it.
  EXPECT_THROW(KvTest::Fail(u"x"), std::bad_function_call);
}

TEST(TestSupportTest, ReadTestList) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string longName(600, 'x');
  // Comment lines and blank lines give nothing, a trailing note is cut off, and a line yields its
  // first word: the line with c and d adds c alone.
  std::fputs("# comment\n\n   \na\nb # note\r\n\tc\td\n#e\n", file);
  std::fputs(longName.c_str(), file);
  std::fputs("\n", file);
  std::rewind(file);
  // Starting with "z" shows that names are appended, with a colon before each new one.
  Utf8String out("z");
  KvTest::ReadTestList(out, file);
  std::fclose(file);
  // A line longer than 511 bytes is read in pieces.
  EXPECT_EQ(out, "z:a:b:c:" + std::string(511, 'x') + ":" + std::string(89, 'x'));

  file = std::tmpfile();
  std::fputs("a\nb # note\n", file);
  std::rewind(file);
  // An empty result gets no leading colon, so the list starts directly with the first name.
  Utf8String fresh;
  KvTest::ReadTestList(fresh, file);
  std::fclose(file);
  EXPECT_EQ(fresh, "a:b");
}

}  // namespace
