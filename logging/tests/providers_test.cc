/*
 * Tests the console and simple file providers by calling them directly, along with the severity
 * helpers. A test creates a context for a namespace, logs through it and compares whole output
 * lines. Both providers drop messages below a threshold that starts at ERROR and write the same
 * format: severity padded to 8 columns, namespace to 20, a space after each, then the text in
 * UTF-8. They differ in where the line goes and in how they treat a null namespace.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "unique_name.h"

#include <kovrane/logging/providers.h>
#include <kovrane/platform/debug_output.h>
#include "status_codes.h"
#include "test_support/files.h"

using namespace NativeLogging;
using namespace NativeLogging::Provider;

namespace {

using test_support::ReadFile;

// Matching ignores case but needs the whole name, so TRAC and TRACES both end up as WARNING, the
// answer for unknown names and for null. The way back gives null for numbers outside the
// severities, such as -6 and 1.
TEST(SeverityNamesTest, NamesAndValues) {
  struct {
    const WChar* name;
    SEVERITY severity;
  } cases[] = {{u"FATAL", FATAL},  {u"error", ERROR}, {u"Warning", WARNING}, {u"iNFO", INFO},
               {u"debug", DEBUG},  {u"trace", TRACE}, {u"TRACES", WARNING},  {u"", WARNING},
               {u"TRAC", WARNING}, {nullptr, WARNING}};
  for (const auto& c : cases) EXPECT_EQ(SeverityFromName(c.name), c.severity);
  EXPECT_EQ(std::u16string(SeverityToName(TRACE)), u"TRACE");
  EXPECT_EQ(std::u16string(SeverityToName(FATAL)), u"FATAL");
  EXPECT_EQ(SeverityToName(static_cast<SEVERITY>(-6)), nullptr);
  EXPECT_EQ(SeverityToName(static_cast<SEVERITY>(1)), nullptr);
}

// A namespace without an entry of its own uses the default, ERROR here. Lookup is case-sensitive:
// "a" does not find the TRACE entry of "A", so WARNING stays off for it. A null namespace is
// refused even at ERROR, which the default would let through.
TEST(SeverityMapTest, NamespaceEntryOverridesTheDefault) {
  SeverityMap map(ERROR);
  EXPECT_TRUE(map.IsSeverityEnabled(u"A", ERROR));
  EXPECT_FALSE(map.IsSeverityEnabled(u"A", WARNING));
  map.SetSeverity(u"A", TRACE);
  map.SetSeverity(nullptr, FATAL);
  EXPECT_TRUE(map.IsSeverityEnabled(u"A", TRACE));
  EXPECT_FALSE(map.IsSeverityEnabled(u"a", WARNING));
  EXPECT_FALSE(map.IsSeverityEnabled(nullptr, ERROR));
  EXPECT_FALSE(map.IsSeverityEnabled(u"", ERROR));
}

class ConsoleProviderTest : public ::testing::Test {
 protected:
  // Logs one message the way a caller would, asking IsSeverityEnabled first, and returns what
  // reached stdout, which is nothing when the message was held back.
  std::string Log(ILogProvider& provider, const WChar* nameSpace, SEVERITY severity,
                  const char* text) {
    LoggerContext context = nullptr;
    EXPECT_EQ(provider.CreateLogger(nameSpace, &context), 0);
    testing::internal::CaptureStdout();
    if (provider.IsSeverityEnabled(context, severity)) provider.LogMessage(context, severity, text);
    std::string out = testing::internal::GetCapturedStdout();
    provider.DestroyLogger(context);
    return out;
  }
};

TEST_F(ConsoleProviderTest, WritesLinesThatPassTheThreshold) {
  ConsoleProvider provider;
  EXPECT_EQ(Log(provider, u"Space", ERROR, "broken"), "ERROR    Space                broken\n");
  EXPECT_EQ(Log(provider, u"Space", WARNING, "dropped"), "");
  EXPECT_EQ(provider.SetSeverity(u"Space", TRACE), 0);
  EXPECT_EQ(Log(provider, u"Space", TRACE, "t"), "TRACE    Space                t\n");
  EXPECT_EQ(Log(provider, u"Other", WARNING, "w"), "");
  // The columns only pad: a long namespace is written whole.
  EXPECT_EQ(Log(provider, u"AVeryLongNamespaceOver20", FATAL, "\xC3\xA9t\xC3\xA9"),
            "FATAL    AVeryLongNamespaceOver20 \xC3\xA9t\xC3\xA9\n");
}

TEST_F(ConsoleProviderTest, WideMessagesAndNullArguments) {
  ConsoleProvider provider;
  LoggerContext context = nullptr;
  EXPECT_EQ(provider.CreateLogger(nullptr, &context), kError);
  EXPECT_EQ(provider.CreateLogger(u"X", nullptr), kError);
  EXPECT_EQ(provider.DestroyLogger(nullptr), kError);
  ASSERT_EQ(provider.CreateLogger(u"Wide", &context), 0);
  // Just one of the three calls writes a line: the console provider drops a null text and a null
  // context. The wide character 00e9 is converted to UTF-8 and comes out as the two bytes C3 A9.
  testing::internal::CaptureStdout();
  provider.LogMessage(context, FATAL, u"wide \u00e9");
  provider.LogMessage(context, FATAL, static_cast<const WChar*>(nullptr));
  provider.LogMessage(nullptr, FATAL, u"no context");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "FATAL    Wide                 wide \xC3\xA9\n");
  provider.DestroyLogger(context);
}

TEST(ProviderOptionsTest, DefaultSeverityOptionIsMatchedExactly) {
  ConsoleProvider console;
  SimpleFileProvider file;
  for (ILogProvider* provider :
       {static_cast<ILogProvider*>(&console), static_cast<ILogProvider*>(&file)}) {
    WChar buffer[16];
    EXPECT_EQ(provider->GetOption(u"DEFAULT_SEVERITY", buffer, 16), 0);
    EXPECT_EQ(std::u16string(buffer), u"ERROR");
    // The value is kept as a severity rather than as text, so info reads back as INFO. The option
    // name, in contrast, has to match in case.
    EXPECT_EQ(provider->SetOption(u"DEFAULT_SEVERITY", u"info"), 0);
    EXPECT_EQ(provider->GetOption(u"DEFAULT_SEVERITY", buffer, 16), 0);
    EXPECT_EQ(std::u16string(buffer), u"INFO");
    // A value that is no severity name gives WARNING; the copy is bounded.
    EXPECT_EQ(provider->SetOption(u"DEFAULT_SEVERITY", u"loud"), 0);
    // Room for 4 includes the terminator, so WARNING is cut to WAR.
    EXPECT_EQ(provider->GetOption(u"DEFAULT_SEVERITY", buffer, 4), 0);
    EXPECT_EQ(std::u16string(buffer), u"WAR");
    EXPECT_EQ(provider->SetOption(u"default_severity", u"INFO"), kError);
    EXPECT_EQ(provider->GetOption(u"default_severity", buffer, 16), kError);
    EXPECT_EQ(provider->SetOption(u"OTHER", u"x"), kError);
    EXPECT_EQ(provider->SetOption(nullptr, u"x"), kError);
  }
  EXPECT_EQ(console.SetOption(u"OUTPUT_FILE", u"x"), kError);
}

class SimpleFileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = UniqueTempPath("simple_file_provider_test") + ".log";
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // Widens each char by itself, which keeps the path intact as long as it is ASCII.
  std::u16string WidePath() const { return std::u16string(path_.begin(), path_.end()); }
  std::string path_;
};

TEST_F(SimpleFileProviderTest, WithoutOutputFileInitializeFailsAndNothingIsWritten) {
  SimpleFileProvider provider;
  EXPECT_EQ(provider.Initialize(), kError);
  LoggerContext context = nullptr;
  // Unlike the console provider, this one accepts a null namespace.
  EXPECT_EQ(provider.CreateLogger(nullptr, &context), 0);
  provider.LogMessage(context, FATAL, "nowhere");
  provider.DestroyLogger(context);
  EXPECT_EQ(provider.Uninitialize(), 0);
}

TEST_F(SimpleFileProviderTest, AppendsFlushedLinesAfterExistingContent) {
  {
    // The inner scope closes the stream, so the old line is in the file before the provider opens
    // it for appending.
    std::ofstream out(path_);
    out << "existing\n";
  }
  SimpleFileProvider provider;
  EXPECT_EQ(provider.SetOption(u"OUTPUT_FILE", WidePath().c_str()), 0);
  WChar stored[512];
  EXPECT_EQ(provider.GetOption(u"OUTPUT_FILE", stored, 512), 0);
  EXPECT_EQ(std::u16string(stored), WidePath());
  ASSERT_EQ(provider.Initialize(), 0);
  LoggerContext context = nullptr;
  ASSERT_EQ(provider.CreateLogger(u"File", &context), 0);
  provider.LogMessage(context, ERROR, "first");
  // On disk as soon as the call returns.
  EXPECT_EQ(ReadFile(path_), "existing\nERROR    File                 first\n");
  // LogMessage applies the threshold itself, so this is dropped without a call to
  // IsSeverityEnabled.
  provider.LogMessage(context, WARNING, "below the threshold");
  provider.LogMessage(context, FATAL, u"second \u00fc");
  // A null narrow text still makes a line here, with nothing after the columns.
  provider.LogMessage(context, FATAL, static_cast<const char*>(nullptr));
  EXPECT_EQ(ReadFile(path_),
            "existing\nERROR    File                 first\n"
            "FATAL    File                 second \xC3\xBC\n"
            "FATAL    File                 \n");
  provider.DestroyLogger(context);
  EXPECT_EQ(provider.Uninitialize(), 0);
}

// SetOption only stores the path; the open file stays in use until Initialize runs again. So "one"
// goes to the first file and "two" to the second, through the same context and without
// Uninitialize in between.
TEST_F(SimpleFileProviderTest, NewPathTakesEffectAtTheNextInitialize) {
  std::string second = path_ + ".second";
  std::remove(second.c_str());
  SimpleFileProvider provider;
  provider.SetOption(u"OUTPUT_FILE", WidePath().c_str());
  ASSERT_EQ(provider.Initialize(), 0);
  LoggerContext context = nullptr;
  provider.CreateLogger(u"N", &context);
  provider.SetOption(u"OUTPUT_FILE", std::u16string(second.begin(), second.end()).c_str());
  provider.LogMessage(context, FATAL, "one");
  ASSERT_EQ(provider.Initialize(), 0);
  provider.LogMessage(context, FATAL, "two");
  provider.DestroyLogger(context);
  EXPECT_EQ(ReadFile(path_), "FATAL    N                    one\n");
  EXPECT_EQ(ReadFile(second), "FATAL    N                    two\n");
  std::remove(second.c_str());
  // A folder that does not exist: nothing opens.
  provider.SetOption(u"OUTPUT_FILE", u"/no/such/folder/x.log");
  EXPECT_EQ(provider.Initialize(), kError);
}

}  // namespace

namespace {

// Global because the hook is a plain function with no state of its own.
std::u16string g_debugOutput;
void CollectDebugOutput(std::u16string_view text) { g_debugOutput += text; }

// The hook and stdout receive the same line, and the INFO message is held back from both.
TEST(ConsoleProviderDebugOutputTest, LinesGoToTheDebuggerOutputToo) {
  platform::SetDebugOutputHook(CollectDebugOutput);
  ConsoleProvider provider;
  LoggerContext context = nullptr;
  ASSERT_EQ(provider.CreateLogger(u"Dbg", &context), 0);
  testing::internal::CaptureStdout();
  provider.LogMessage(context, ERROR, u"seen");
  provider.LogMessage(context, INFO, u"not seen");
  std::string out = testing::internal::GetCapturedStdout();
  provider.DestroyLogger(context);
  platform::SetDebugOutputHook(nullptr);
  EXPECT_EQ(g_debugOutput, u"ERROR    Dbg                  seen\n");
  EXPECT_EQ(out, "ERROR    Dbg                  seen\n");
}

}  // namespace
