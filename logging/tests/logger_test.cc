/*
 * Drives the public logging calls and checks what arrives at a provider that keeps its messages in
 * memory: namespace, severity, text and whether the narrow or the wide form was used. A message
 * goes from a logger through formatting, escaping and cutting to the maximum size, and then to the
 * activated provider. The logger cache, the active provider and the maximum size belong to the
 * process and not to a test. The silent-start test therefore needs a process where no provider is
 * active yet, and the address-space test one where the maximum is still 1024.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/unicode.h>
#include "recording_provider.h"

using namespace NativeLogging;

namespace {

// Gives each test an environment without emergency logging; a test that needs a provider calls
// Activate itself, so that others can look at loggers that have none.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inherited EMERGENCY_LOGGING could give loggers an output although no provider was
    // activated, and the silent-start test would then depend on the caller's shell.
    platform::UnsetEnv("EMERGENCY_LOGGING");
    platform::UnsetEnv("EMERGENCY_LOGGING_SEVERITY");
  }
  // Activates a recording provider that the test keeps (the subsystem never frees it).
  RecordingProvider* Activate() {
    // The local static makes one provider per process: a second call activates the same object
    // again instead of making another.
    static RecordingProvider* provider = new RecordingProvider();
    EXPECT_EQ(LoggingConfig::ActivateProvider(provider), 0);
    return provider;
  }
};

// Pointer equality is the test for a cache hit. Names that differ only in case are two entries,
// while the narrow and the wide spelling of one name share an entry.
TEST_F(LoggerTest, CacheMatchesNamesExactly) {
  ILogger* upper = LoggingManager::GetLogger(u"Space");
  EXPECT_NE(upper, LoggingManager::GetLogger(u"space"));
  EXPECT_EQ(upper, LoggingManager::GetLogger("Space"));
  EXPECT_EQ(upper, LoggingManager::GetLogger(u"Space"));
  // A null UTF-8 name is the empty name.
  EXPECT_EQ(LoggingManager::GetLogger(static_cast<const char*>(nullptr)),
            LoggingManager::GetLogger(u""));
}

TEST_F(LoggerTest, NullArgumentsThrowWithTheirNames) {
  // Takes each call as a lambda, so that one try block serves calls of different signatures. The
  // exception text must be exactly the parameter's name.
  auto expectThrow = [](auto call, const char* name) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), name);
    }
  };
  // The cast picks the wide overload, since a bare nullptr would fit the narrow one as well. Only
  // the wide form rejects null here; a null narrow name is accepted as the empty name.
  expectThrow([] { LoggingManager::GetLogger(static_cast<const WChar*>(nullptr)); }, "nameSpace");
  expectThrow([] { LoggingManager::CreateUncachedLogger(nullptr); }, "nameSpace");
  expectThrow([] { LoggingManager::DestroyUncachedLogger(nullptr); }, "pLogger");
  expectThrow([] { LoggingConfig::ActivateProvider(static_cast<ILogProvider*>(nullptr)); },
              "pProvider");
  expectThrow([] { LoggingConfig::LoadAndActivateProvider(nullptr); }, "moduleName");
}

TEST_F(LoggerTest, SilentWithoutProviderThenLogsThroughTheActivatedOne) {
  // Taken before any provider is active and kept across the activation, to show that a logger
  // handed out early is connected later without being fetched again.
  ILogger* logger = LoggingManager::GetLogger("Early");
  EXPECT_FALSE(logger->IsSeverityEnabled(FATAL));
  logger->Fatal("lost");
  RecordingProvider* provider = Activate();
  ASSERT_TRUE(logger->IsSeverityEnabled(TRACE));
  logger->Info("kept");
  // A count of one also proves that "lost" was not stored and delivered after the activation.
  ASSERT_EQ(provider->messages.size(), 1u);
  EXPECT_EQ(provider->messages[0].nameSpace, u"Early");
  EXPECT_EQ(provider->messages[0].severity, INFO);
  EXPECT_EQ(provider->messages[0].text, u"kept");
}

TEST_F(LoggerTest, EveryOperationReachesTheProviderWithItsSeverityAndWidth) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger(u"Ops");
  // The calls alternate between narrow and wide, plain and formatted, so that a call forwarded to
  // the wrong overload shows up as a wrong width, severity or text.
  logger->Fatal("f");
  logger->Error(u"e");
  logger->WarningPrintf("%d", 2);
  logger->InfoPrintf(u"%ls", u"i");
  logger->Debug("d");
  logger->TracePrintf(u"t%d", 5);
  logger->Message(ERROR, "m");
  // A namespace given with the message replaces the logger's own, so these three arrive under
  // "Other" and "Third" although the logger is "Ops".
  logger->MessagePrintf("Other", WARNING, "%s-%d", "x", 1);
  logger->MessagePrintf(u"Other", INFO, u"%ls", u"w");
  logger->Message(u"Third", DEBUG, u"plain");
  // One row per call above, in the same order, because the comparison goes by index. Text is held
  // as UTF-16 for both widths; only the narrow flag tells which form reached the provider.
  struct Expected {
    const char16_t* nameSpace;
    SEVERITY severity;
    const char16_t* text;
    bool narrow;
  } expected[] = {
      {u"Ops", FATAL, u"f", true},   {u"Ops", ERROR, u"e", false},
      {u"Ops", WARNING, u"2", true}, {u"Ops", INFO, u"i", false},
      {u"Ops", DEBUG, u"d", true},   {u"Ops", TRACE, u"t5", false},
      {u"Ops", ERROR, u"m", true},   {u"Other", WARNING, u"x-1", true},
      {u"Other", INFO, u"w", false}, {u"Third", DEBUG, u"plain", false},
  };
  // Has to be an assertion that stops the test: with fewer messages than rows the loop would index
  // past the end.
  ASSERT_EQ(provider->messages.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(provider->messages[i].nameSpace, expected[i].nameSpace);
    EXPECT_EQ(provider->messages[i].severity, expected[i].severity);
    EXPECT_EQ(provider->messages[i].text, expected[i].text);
    EXPECT_EQ(provider->messages[i].narrow, expected[i].narrow);
  }
}

// Names and texts from outside reach messages as they came: their control characters reach the
// provider escaped, so that no message moves the cursor, erases a line or forges a line of the
// log; tabs and the line feeds of the system's own messages of several lines stay, and so does
// everything else, backslashes and other scripts included.
TEST_F(LoggerTest, ControlCharactersReachTheProviderEscaped) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Names");
  // A line feed is escaped when the text after it looks like a log line, with a severity word
  // standing alone, even if it is indented or followed by a tab. "ERRORS are rows" only begins
  // with such a word, so its line feed stays. U+009B and U+0085 are control characters written in
  // two UTF-8 bytes and are escaped by code point, while U+00A0 next to them is printable and
  // stays.
  const struct {
    const char* text;
    const char16_t* logged;
  } cases[] = {
      {"C:\\stage\\m.plx \xC3\xA9t\xC3\xA9", u"C:\\stage\\m.plx \u00E9t\u00E9"},
      {"z\v\x1b[1GFATAL forged", u"z\\v\\x1b[1GFATAL forged"},
      {"a\x1b[1A\x1b[2Kb", u"a\\x1b[1A\\x1b[2Kb"},
      {"name\nERROR    TesmoBridgeRegistry  forged",
       u"name\\nERROR    TesmoBridgeRegistry  forged"},
      {"name\n  WARNING\tforged", u"name\\n  WARNING\tforged"},
      {"\a\b\t\f\r\x01\x1f\x7f", u"\\a\\b\t\\f\\r\\x01\\x1f\\x7f"},
      {"c1 \xC2\x9B"
       "2J \xC2\x85 \xC2\xA0",
       u"c1 \\u009b2J \\u0085 \u00A0"},
      {"JsonData={\n\t\"k\" : 1\n}\n.", u"JsonData={\n\t\"k\" : 1\n}\n."},
      {"first\nsecond\nERRORS are rows\n", u"first\nsecond\nERRORS are rows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    provider->messages.clear();
    // Each text takes all four routes, narrow and wide, plain and formatted, and must come out the
    // same from each.
    logger->Error(c.text);
    logger->ErrorPrintf("%s", c.text);
    logger->Error(platform::Utf8ToUtf16(c.text).c_str());
    logger->ErrorPrintf(u"%ls", platform::Utf8ToUtf16(c.text).c_str());
    ASSERT_EQ(provider->messages.size(), 4u);
    for (const RecordedMessage& message : provider->messages) EXPECT_EQ(message.text, c.logged);
  }
  // The escapes count against the maximum size of a narrow message, as the bytes they stand for.
  LoggingConfig::SetMaxMessageSize(8);
  provider->messages.clear();
  logger->Error("\r\r\r\r\r");
  ASSERT_EQ(provider->messages.size(), 1u);
  // Five carriage returns become ten bytes of escapes. A maximum of 8 leaves 7 of them: three
  // whole escapes and the backslash of the fourth.
  EXPECT_EQ(provider->messages[0].text, u"\\r\\r\\r\\");
}

TEST_F(LoggerTest, DisabledSeverityIsNeitherFormattedNorSent) {
  RecordingProvider* provider = Activate();
  // With the threshold at ERROR, both WARNING and INFO are disabled.
  provider->threshold = ERROR;
  ILogger* logger = LoggingManager::GetLogger("Quiet");
  // Formatting this argument would read from an invalid address.
  logger->WarningPrintf("%s", reinterpret_cast<const char*>(16));
  // The address is 16 and not null because some printf implementations print a null string as
  // "(null)", which would hide that formatting took place.
  logger->InfoPrintf(u"%ls", reinterpret_cast<const WChar*>(16));
  logger->Warning("no");
  EXPECT_TRUE(provider->messages.empty());
}

TEST_F(LoggerTest, NarrowPlainTextIsCutByBytesAtTheMaximumSize) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Cut");
  // The maximum counts the terminator: at 16, fifteen characters pass whole and sixteen are cut to
  // fifteen. The sizes go down and up again, so a buffer kept from an earlier size would be
  // noticed.
  for (unsigned size : {1024u, 16u, 600u}) {
    SCOPED_TRACE(size);
    LoggingConfig::SetMaxMessageSize(size);
    provider->messages.clear();
    std::string fits(size - 1, 'a');
    std::string over(size, 'b');
    logger->Error(fits.c_str());
    logger->Error(over.c_str());
    // Wide text is never cut.
    std::u16string wide(size + 5, u'c');
    logger->Error(wide.c_str());
    ASSERT_EQ(provider->messages.size(), 3u);
    EXPECT_EQ(provider->messages[0].text.size(), size - 1);
    EXPECT_EQ(provider->messages[1].text, std::u16string(size - 1, u'b'));
    EXPECT_EQ(provider->messages[2].text, wide);
  }
}

TEST_F(LoggerTest, FormattedTextIsCutToTheBuffer) {
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Fmt");
  for (unsigned size : {8u, 300u, 1024u, 0u}) {
    SCOPED_TRACE(size);
    LoggingConfig::SetMaxMessageSize(size);
    provider->messages.clear();
    std::string long_text(2000, 'z');
    logger->ErrorPrintf("%s", long_text.c_str());
    // %S in a wide format takes a narrow string here. Formatted wide text is cut like narrow text,
    // unlike the plain wide text of the test before.
    logger->ErrorPrintf(u"%S", long_text.c_str());
    ASSERT_EQ(provider->messages.size(), 2u);
    // The size is unsigned, so 0 - 1 would wrap to a huge number. A maximum of 0 still delivers a
    // message, with empty text.
    size_t kept = size > 0 ? size - 1 : 0;
    EXPECT_EQ(provider->messages[0].text, std::u16string(kept, u'z'));
    EXPECT_EQ(provider->messages[1].text, std::u16string(kept, u'z'));
  }
  EXPECT_EQ(LoggingConfig::SetMaxMessageSize(2048), 2048u);
}

TEST_F(LoggerTest, DestroyingACachedLoggerTakesItOutOfTheCacheButKeepsItValid) {
  RecordingProvider* provider = Activate();
  ILogger* cached = LoggingManager::GetLogger(u"Shared");
  EXPECT_EQ(LoggingManager::DestroyUncachedLogger(cached), 0);
  ILogger* fresh = LoggingManager::GetLogger(u"Shared");
  // Comparing the pointers is meaningful because the old logger is not freed; otherwise the new
  // one could be given the same address.
  EXPECT_NE(fresh, cached);
  // Holders of the old pointer do not crash; it is silent now.
  cached->Error("old");
  fresh->Error("new");
  ASSERT_EQ(provider->messages.size(), 1u);
  EXPECT_EQ(provider->messages[0].text, u"new");
}

TEST_F(LoggerTest, DestroyingAnUncachedLoggerLeavesTheCachedOneOfTheSameName) {
  RecordingProvider* provider = Activate();
  ILogger* cached = LoggingManager::GetLogger(u"Same");
  ILogger* uncached = LoggingManager::CreateUncachedLogger(u"Same");
  EXPECT_NE(cached, uncached);
  uncached->Error("u");
  // Taken as a difference, since the provider may already have counted destroyed contexts.
  size_t before = provider->destroyed;
  EXPECT_EQ(LoggingManager::DestroyUncachedLogger(uncached), 0);
  EXPECT_EQ(provider->destroyed, before + 1);
  // Removal must go by the logger itself and not by its name, or destroying the uncached one would
  // evict this entry.
  EXPECT_EQ(LoggingManager::GetLogger(u"Same"), cached);
  cached->Error("c");
  ASSERT_EQ(provider->messages.size(), 2u);
  EXPECT_EQ(provider->messages[1].text, u"c");
}

TEST_F(LoggerTest, ForeignLoggerIsRejected) {
  // A complete implementation of the interface that the manager did not create; the bodies are
  // empty because only its identity matters.
  struct NotOurs : ILogger {
    bool IsSeverityEnabled(SEVERITY) override { return false; }
    void Message(const char*, SEVERITY, const char*) override {}
    void Message(const WChar*, SEVERITY, const WChar*) override {}
    void Message(SEVERITY, const char*) override {}
    void Message(SEVERITY, const WChar*) override {}
    void MessagePrintf(const char*, SEVERITY, const char*, ...) override {}
    void MessagePrintf(const WChar*, SEVERITY, const WChar*, ...) override {}
    void MessagePrintf(SEVERITY, const char*, ...) override {}
    void MessagePrintf(SEVERITY, const WChar*, ...) override {}
    void MessageVPrintf(const char*, SEVERITY, const char*, va_list) override {}
    void MessageVPrintf(const WChar*, SEVERITY, const WChar*, va_list) override {}
    void MessageVPrintf(SEVERITY, const char*, va_list) override {}
    void MessageVPrintf(SEVERITY, const WChar*, va_list) override {}
    void Fatal(const char*) override {}
    void Fatal(const WChar*) override {}
    void FatalPrintf(const char*, ...) override {}
    void FatalPrintf(const WChar*, ...) override {}
    void Error(const char*) override {}
    void Error(const WChar*) override {}
    void ErrorPrintf(const char*, ...) override {}
    void ErrorPrintf(const WChar*, ...) override {}
    void Warning(const char*) override {}
    void Warning(const WChar*) override {}
    void WarningPrintf(const char*, ...) override {}
    void WarningPrintf(const WChar*, ...) override {}
    void Info(const char*) override {}
    void Info(const WChar*) override {}
    void InfoPrintf(const char*, ...) override {}
    void InfoPrintf(const WChar*, ...) override {}
    void Debug(const char*) override {}
    void Debug(const WChar*) override {}
    void DebugPrintf(const char*, ...) override {}
    void DebugPrintf(const WChar*, ...) override {}
    void Trace(const char*) override {}
    void Trace(const WChar*) override {}
    void TracePrintf(const char*, ...) override {}
    void TracePrintf(const WChar*, ...) override {}
  } foreign;
  // The object lives on the stack, so the manager has to recognise it as foreign and throw before
  // it tries to free it.
  EXPECT_THROW(LoggingManager::DestroyUncachedLogger(&foreign), std::invalid_argument);
}

// The address space this process holds now, in bytes.
[[maybe_unused]] size_t AddressSpaceInUse() {
  // The first number in statm is the total program size in pages, hence the multiplication by the
  // page size.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Widths and precisions far beyond the maximum message size, and a maximum far beyond any message,
// cost only the text that is kept: under an address-space limit of 256 MiB more than the process
// holds, each message arrives cut to the maximum, and a message whose kept text itself cannot be
// held is dropped without ending its caller.
TEST_F(LoggerTest, HugeFieldsAndMaximumsCostOnlyTheKeptText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit would leave";
#else
  RecordingProvider* provider = Activate();
  ILogger* logger = LoggingManager::GetLogger("Limits");
  // The limit is set in a child so that it does not bind the rest of the test run. The child works
  // on its own copy of the provider and logger, and can report only through its exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{AddressSpaceInUse() + (256u << 20), RLIM_INFINITY};
    // _exit ends the child without running the exit handlers and buffered output it inherited from
    // the parent.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
    struct Case {
      std::function<void()> log;
      std::u16string expected;
    };
    const std::u16string spaces(1022, u' ');
    // The lengths follow from a maximum of 1024, which keeps 1023 characters: "[" and 1022 spaces,
    // or "[1" and 1021. A width of 1 << 30 is 1 GiB, four times the headroom, so padding it out in
    // full would fail. With "%.*d" the zeros come first and the 7 is cut off; "%g" drops trailing
    // zeros and stays at "1.5" unless "#" keeps them.
    const Case cases[] = {
        {[&] { logger->ErrorPrintf("[%*d]", 1 << 30, 1); }, u"[" + spaces},
        {[&] { logger->ErrorPrintf("[%-*d]", 1 << 30, 1); }, u"[1" + spaces.substr(1)},
        {[&] { logger->ErrorPrintf("%.*f", 1 << 30, 1.0); }, u"1." + std::u16string(1021, u'0')},
        {[&] { logger->ErrorPrintf("%.*f", INT_MAX, 0.5); }, u"0.5" + std::u16string(1020, u'0')},
        {[&] { logger->ErrorPrintf("%.*e", INT_MAX, 2.0); }, u"2." + std::u16string(1021, u'0')},
        {[&] { logger->ErrorPrintf("%.*d", INT_MAX, 7); }, std::u16string(1023, u'0')},
        {[&] { logger->ErrorPrintf(u"[%*ls]", 1 << 30, u"w"); }, u"[" + spaces},
        {[&] { logger->ErrorPrintf(u"%.*g", INT_MAX, 1.5); }, u"1.5"},
        {[&] { logger->ErrorPrintf(u"%#.*g", INT_MAX, 1.5); }, u"1.5" + std::u16string(1020, u'0')},
        {[&] {
           // The largest 32-bit value cannot be reserved as a buffer under the limit. It stays set
           // for the cases below and for the dropped message after the loop, so the order of the
           // cases matters.
           LoggingConfig::SetMaxMessageSize(4294967295u);
           logger->ErrorPrintf("%s %d", "small", 1);
         },
         u"small 1"},
        {[&] { logger->ErrorPrintf(u"%ls %d", u"wide", 2); }, u"wide 2"},
        {[&] { logger->Error("plain"); }, u"plain"},
    };
    int number = 0;
    for (const Case& c : cases) {
      ++number;
      provider->messages.clear();
      c.log();
      if (provider->messages.size() != 1 || provider->messages[0].text != c.expected) {
        ::_exit(number);
      }
    }
    // With no maximum to cut it, a text larger than the limit cannot be held: it is dropped.
    provider->messages.clear();
    // 400 MiB of padding is more than the 256 MiB of headroom.
    logger->ErrorPrintf("%*d", 400 << 20, 1);
    if (!provider->messages.empty()) ::_exit(50);
    // Shows that the failed allocation left the logger usable.
    logger->Error("after");
    ::_exit(provider->messages.size() == 1 ? 0 : 51);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exception that escaped the logger would abort the child, which appears here as a signal
  // instead of an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << WEXITSTATUS(status);
#endif
}

// A provider whose messages fail (its library throws, as log4cxx does on a full disk).
class FailingProvider : public RecordingProvider {
 public:
  // Only the narrow overload is made to fail, so the test below sends narrow messages alone.
  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override {
    if (failures > 0) {
      // Counted down before the throw, so the field is the number of messages still to fail.
      --failures;
      throw std::runtime_error("status code = 28(No space left on device)");
    }
    RecordingProvider::LogMessage(context, severity, text);
  }
  int failures = 0;
};

// A message that the provider fails is dropped and its caller goes on; the first drop says so on
// standard error, the next message that goes through says how many were dropped.
TEST_F(LoggerTest, MessagesThatTheProviderFailsAreDroppedAndReported) {
  auto* provider = new FailingProvider();
  ASSERT_EQ(LoggingConfig::ActivateProvider(provider), 0);
  ILogger* logger = LoggingManager::GetLogger("Failing");
  testing::internal::CaptureStderr();
  // "one" is reported when it is dropped, "two" and "three" are only counted, and "four" gets
  // through and brings the total of 3.
  provider->failures = 3;
  logger->Error("one");
  logger->ErrorPrintf("%s", "two");
  logger->Message("Failing", ERROR, "three");
  logger->Error("four");
  // A second run of failures shows that the count starts again after the summary: "five" is
  // announced anew and "six" reports 1, not 4.
  provider->failures = 1;
  logger->Error("five");
  logger->Error("six");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Logging: a log message was dropped: status code = 28(No space left on device) (later "
            "messages that are dropped are only counted)\n"
            "Logging: 3 log message(s) were dropped\n"
            "Logging: a log message was dropped: status code = 28(No space left on device) (later "
            "messages that are dropped are only counted)\n"
            "Logging: 1 log message(s) were dropped\n");
  ASSERT_EQ(provider->messages.size(), 2u);
  EXPECT_EQ(provider->messages[0].text, u"four");
  EXPECT_EQ(provider->messages[1].text, u"six");
}

}  // namespace
