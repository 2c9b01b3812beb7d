// The affinity mode of the host program, run as a child over pipes: requests in, replies out.
#include <fstream>
#include <sstream>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/unicode.h>
#include "host_runner.h"

namespace {

using host_test::Connector;
using host_test::HostRun;
using host_test::TempFolder;
using host_test::WindowsPath;

// The reply the echo connector gives for the document path it received.
std::string EchoReply(const std::string& path) {
  // The connector reports the path's length in UTF-16 units as its affinity, so a test sees the
  // full length even where the name was cut. "C:\Pläne\Ölraffinerie.plx" counts 25, though it
  // takes 27 bytes in UTF-8.
  return std::to_string(platform::Utf8ToUtf16(path).size()) + "\n" + path + "\n";
}

// One request as written to the host, with the exact two-line reply expected for it.
struct RequestCase {
  const char* what;
  std::string line;
  std::string reply;
};

// Covers quoting, blanks, normalisation and unusable input with a connector that echoes the path
// it was given, so each reply shows what DocumentPathFromRequest made of the line.
TEST(AffinityModeTest, EachRequestLineGetsOneFlushedReplyWithTheBarePath) {
  // 713 characters: longer than one read of a 520-byte buffer.
  const std::string longPath =
      "C:\\" + std::string(400, 'd') + "\\" + std::string(300, 'e') + "\\doc.plx";
  // Relative names are refused from 260 characters on, so this one gives an empty document and the
  // connector is not called.
  const std::string longRelative = std::string(300, 'r');
  // The rows share one host and run in order; the last one relies on the unusable lines before it.
  const RequestCase cases[] = {
      {"quoted path with a space", "\"C:\\my docs\\plant.plx\"\n",
       EchoReply("C:\\my docs\\plant.plx")},
      {"the same path unquoted", "C:\\my docs\\plant.plx\n", EchoReply("C:\\my docs\\plant.plx")},
      {"carriage return and blanks", "  \"C:\\a\\b.kmx\" \r\n", EchoReply("C:\\a\\b.kmx")},
      {"forward slashes and a dot segment", "\"C:/a//b/./c.kmx\"\n", EchoReply("C:\\a\\b\\c.kmx")},
      {"POSIX path", "\"/srv/docs/x.zfa\"\n", EchoReply("\\srv\\docs\\x.zfa")},
      {"file URI", "\"file:///C:/docs/x.zfa\"\n", EchoReply("C:\\docs\\x.zfa")},
      {"share path", "\"\\\\server\\share\\x.zfa\"\n", EchoReply("\\\\server\\share\\x.zfa")},
      {"non-ASCII name", "\"C:\\Pläne\\Ölraffinerie.plx\"\n",
       EchoReply("C:\\Pläne\\Ölraffinerie.plx")},
      // A long quoted path reaches the connector whole, with the long-path prefix an absolute
      // name of 248 characters or more gets; the echoed name is cut to the 259 units that fit.
      {"long quoted path", "\"" + longPath + "\"\n",
       std::to_string(longPath.size() + 4) + "\n" + ("\\\\?\\" + longPath).substr(0, 259) + "\n"},
      {"empty line", "\n", "0\n\n"},
      {"blanks only", " \t \r\n", "0\n\n"},
      {"empty quotes", "\"\"\n", "0\n\n"},
      {"a lone quote", "\"\n", "0\n\n"},
      {"relative name of 300 characters", "\"" + longRelative + "\"\n", "0\n\n"},
      {"after unusable lines the host still answers", "\"C:\\x.plx\"\n", EchoReply("C:\\x.plx")},
  };
  HostRun host({Connector("TestEchoConnector.dll")});
  ASSERT_TRUE(host.started());
  // Each reply is read before the next request is written: it must have been flushed.
  for (const RequestCase& c : cases) {
    EXPECT_EQ(host.Ask(c.line), c.reply) << c.what;
  }
  // The end of standard input is the normal way out of the request loop, hence 0.
  EXPECT_EQ(host.Finish(), 0);
  // Nothing may be left over: an extra line would shift the replies a client reads for later
  // requests.
  EXPECT_EQ(host.restOfStdout(), "");
}

TEST(AffinityModeTest, RequestsWrittenAtOnceAreAnsweredInOrder) {
  HostRun host({Connector("TestEchoConnector.dll")});
  ASSERT_TRUE(host.started());
  // Four requests: the third is an empty line, answered with affinity 0 and no name, and the
  // fourth ends at the end of the input, which ReadLine still counts as a line.
  host.Send("\"C:\\a.plx\"\n\"C:\\bb.plx\"\n\n\"C:\\ccc.plx\"");  // the last one without a line end
  EXPECT_EQ(host.Finish(), 0);
  EXPECT_EQ(host.restOfStdout(),
            EchoReply("C:\\a.plx") + EchoReply("C:\\bb.plx") + "0\n\n" + EchoReply("C:\\ccc.plx"));
}

// The host zeroes the name buffer and the affinity for each request, so a connector that sets
// neither yields defined values rather than leftovers.
TEST(AffinityModeTest, ConnectorThatWritesNothingGivesAffinityZeroAndAnEmptyName) {
  HostRun host({Connector("TestSilentConnector.dll")});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Ask("\"C:\\a.plx\"\n"), "0\n\n");
  EXPECT_EQ(host.Ask("\"C:\\b.plx\"\n"), "0\n\n");
  EXPECT_EQ(host.Finish(), 0);
}

// The host formats whatever integer it receives: -3 and 42 lie outside the documented 0 to 5 and
// still arrive unchanged.
TEST(AffinityModeTest, AffinityAndNameArePassedOnAsTheConnectorWroteThem) {
  TempFolder temp;
  // The library is copied into the temporary folder so that its table can be written beside it,
  // under the library's own path plus ".table".
  std::filesystem::path library = temp.path() / "TableConnector.dll";
  std::filesystem::copy_file(std::string(KOVRANE_TEST_CONNECTOR_DIR) + "/TestTableConnector.dll",
                             library);
  // Each row holds a file pattern, the affinity and the connector's name, separated by tabs. The
  // two escaped bytes are the UTF-8 form of "ü".
  std::ofstream(library.string() + ".table") << "*.plx\t5\tPlexwerk Konnektor \xC3\xBC\n"
                                                "*.kmx\t-3\tNegative\n"
                                                "big.*\t42\tOut of range\n"
                                                "# comment\n"
                                                "*.zfa\t3\tZfa\n";
  HostRun host({WindowsPath(library)});
  ASSERT_TRUE(host.started());
  // The upper-case extension still matches "*.plx".
  EXPECT_EQ(host.Ask("\"C:\\a\\plant.PLX\"\n"), "5\nPlexwerk Konnektor \xC3\xBC\n");
  EXPECT_EQ(host.Ask("\"C:\\a\\plan.kmx\"\n"), "-3\nNegative\n");
  EXPECT_EQ(host.Ask("\"C:\\a\\big.txt\"\n"), "42\nOut of range\n");
  EXPECT_EQ(host.Ask("\"C:\\a\\model.zfa\"\n"), "3\nZfa\n");
  // No pattern fits this name, so the reply is the same as for a connector that writes nothing.
  EXPECT_EQ(host.Ask("\"C:\\a\\notes.txt\"\n"), "0\n\n");
  EXPECT_EQ(host.Finish(), 0);
}

// The replies go out on a private copy of standard output, made before the library is loaded; what
// the connector prints lands on the redirected one.
TEST(AffinityModeTest, ConnectorOutputOnStandardOutputGoesToStandardError) {
  HostRun host({Connector("TestPrintingConnector.dll")});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Ask("\"C:\\a.plx\"\n"), "4\nTestPrintingConnector\n");
  EXPECT_EQ(host.Ask("\"C:\\b.plx\"\n"), "4\nTestPrintingConnector\n");
  EXPECT_EQ(host.Finish(), 0);
  EXPECT_EQ(host.restOfStdout(), "");
  // Both C and C++ stream output are checked, since each has its own buffering above the same
  // descriptor.
  EXPECT_NE(host.standardError().find("noise from printf"), std::string::npos);
  EXPECT_NE(host.standardError().find("noise from cout"), std::string::npos);
}

// The console provider prints to standard output; the host's own messages must not reach the
// replies.
TEST(AffinityModeTest, ConsoleEmergencyLoggingGoesToStandardError) {
  // Set in the test's own environment before the host starts, because the child picks the settings
  // up from there.
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING", "console"));
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING_SEVERITY", "TRACE"));
  TempFolder temp;
  std::u16string missing = WindowsPath(temp.path() / "Missing.dll");
  // The two cases fail at different steps: the first before the library is loaded, the second
  // after loading, when the export is missing. One logs at FATAL and the other at ERROR.
  struct Case {
    std::u16string library;
    std::string message;
  } const cases[] = {
      {missing, "Affinity library not found : " + platform::Utf16ToUtf8(missing) + "."},
      {Connector("TestDiscloseOnlyConnector.dll"),
       platform::Utf16ToUtf8(Connector("TestDiscloseOnlyConnector.dll")) +
           " - does not export the TesmoBridge_getAffinity function. That is probably an error."},
  };
  for (const Case& c : cases) {
    HostRun host({c.library});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.Finish(), -1);
    // An empty result shows that the log lines did not slip into the reply channel.
    EXPECT_EQ(host.restOfStdout(), "");
    EXPECT_NE(host.standardError().find("TesmoBridgeRegistry"), std::string::npos);
    EXPECT_NE(host.standardError().find(c.message), std::string::npos) << host.standardError();
  }
}

// The file exists, so the host gets past its path check and fails in the load itself, which logs
// the message looked for here.
TEST(AffinityModeTest, FileEmergencyLoggingGetsTheLoadFailure) {
  TempFolder temp;
  std::filesystem::path log = temp.path() / "host.log";
  std::filesystem::path notALibrary = temp.path() / "NotALibrary.dll";
  std::ofstream(notALibrary) << "text";
  ASSERT_TRUE(platform::SetEnv("EMERGENCY_LOGGING", "FILE:" + log.string()));
  HostRun host({WindowsPath(notALibrary)});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Finish(), -1);
  // The log is read after Finish, when the host has ended and written its messages.
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find(platform::Utf16ToUtf8(WindowsPath(notALibrary)) +
                            ": not found or could not be loaded"),
            std::string::npos)
      << text.str();
}

// A crash takes the whole host process down, which the client sees as a missing reply.
TEST(AffinityModeTest, CrashInTheConnectorEndsTheHostWithoutAReply) {
  TempFolder temp;
  std::string document = platform::Utf16ToUtf8(WindowsPath(temp.path() / "crash.plx"));
  HostRun host({Connector("TestCrashConnector.dll")});
  ASSERT_TRUE(host.started());
  // A normal answer first shows that the library loaded and works, so the empty reply that follows
  // comes from the crash request.
  EXPECT_EQ(host.Ask("\"C:\\ok.plx\"\n"), "2\nTestCrashConnector\n");
  EXPECT_EQ(host.Ask("\"" + document + "\"\n"), "");
  // No value means that the host did not exit with a code of its own.
  EXPECT_EQ(host.Finish(), std::nullopt);
}

// One command line that must fail, with the exit code and the error text it should produce.
struct FailureCase {
  const char* what;
  std::vector<std::u16string> arguments;
  int exitCode;
  std::string standardError;  // expected whole, or "*" for any
};

// Covers failures of the library argument and wrong argument counts. One argument selects the
// affinity mode and five or more the disclosure, so none and two to four all end in the syntax
// line.
TEST(AffinityModeTest, FailuresExitWithMinusOneAndWriteNothingToStandardOutput) {
  TempFolder temp;
  std::filesystem::path notALibrary = temp.path() / "NotALibrary.dll";
  // Plain text under a library's name: it passes the existence check but can't be loaded.
  std::ofstream(notALibrary) << "text";
  std::u16string missing = WindowsPath(temp.path() / "Missing.dll");
  const std::string usage = "syntax: TesmoBridgeGetAffinityHost affinityLibraryPath\n";
  const FailureCase cases[] = {
      {"missing library",
       {missing},
       -1,
       "Fatal : Affinity library not found : " + platform::Utf16ToUtf8(missing) + "\n"},
      {"not a library", {WindowsPath(notALibrary)}, -1, ""},
      {"no TesmoBridge_getAffinity", {Connector("TestDiscloseOnlyConnector.dll")}, -1, ""},
      {"no argument", {}, -1, usage},
      {"two arguments", {u"a", u"b"}, -1, usage},
      {"three arguments", {u"a", u"b", u"c"}, -1, usage},
      {"four arguments", {u"a", u"b", u"c", u"d"}, -1, usage},
  };
  for (const FailureCase& c : cases) {
    HostRun host(c.arguments);
    ASSERT_TRUE(host.started()) << c.what;
    EXPECT_EQ(host.Finish(), c.exitCode) << c.what;
    EXPECT_EQ(host.restOfStdout(), "") << c.what;
    // Compared whole. Just the missing library and the syntax error write to standard error
    // directly; the other two failures go to the logger alone, so their expected text is empty.
    EXPECT_EQ(host.standardError(), c.standardError) << c.what;
  }
}

}  // namespace
