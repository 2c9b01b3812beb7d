// The command line and options file of TesmoBridgeAssign, parsed in-process.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <kovrane/platform/paths.h>
#include "bridge_assign/program/assign_program.h"
#include "bridge_assign/program/registry.h"
#include "test_support/temp_folder.h"

using Args = TesmoBridgeRegistryBase::AssignCmdLineArgs;

namespace {

// These tests drive `ParseCommandLine` in-process and compare the public fields it fills, its
// return value and what it prints to standard error. The fixture's `Parse` builds the argument
// array, and `OptionsFile` writes an options file into a temporary folder and gives the path to
// pass after `-o`. A return of 0 means the arguments were taken and -1 that they were refused with
// a message, while help ends the process itself. The cases cover defaults, the spellings of
// options, value clean-up, options files and their precedence, and refusals.
class CommandLineTest : public ::testing::Test {
 protected:
  // Parses the arguments after the program's name; the result of ParseCommandLine.
  int Parse(Args& args, const std::vector<std::u16string>& arguments) {
    // The array only borrows the characters of `arguments`, which the caller keeps alive until the
    // parse returns.
    std::vector<const char16_t*> argv{u"TesmoBridgeAssign.exe"};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    // Ends the array with a null pointer as `main` receives it, and leaves that out of the count:
    // for the single argument `-x` the vector holds three entries and the count passed is 2.
    argv.push_back(nullptr);
    return args.ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
  }

  // Writes an options file with exactly these bytes; its Windows-form path.
  std::u16string OptionsFile(const std::string& name, const std::string& bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the path is handed out. Binary mode keeps line ends and zero bytes exactly as the test gives
    // them.
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    return platform::FromHostPath((folder_ / name).string());
  }

  // Must stay declared before `folder_`, which is initialised from it; members are initialised in
  // order of declaration.
  test_support::TempFolder temp_{"assign_command_line_"};
  std::filesystem::path folder_ = temp_.path();
};

std::u16string Text(const KvFileName& name) { return std::u16string(name); }

}  // namespace

TEST_F(CommandLineTest, DefaultsWhenNothingIsGiven) {
  Args args;
  EXPECT_EQ(0, Parse(args, {}));
  EXPECT_EQ(500u, args.m_progressIntervalMs);
  // 4294967295 is 2^32 - 1, the largest value of a 32-bit unsigned integer.
  EXPECT_EQ(4294967295u, args.m_subtreeNestLevel);
  EXPECT_TRUE(args.m_stagingDir.empty());
  EXPECT_TRUE(args.m_serverRepository.empty());
  EXPECT_TRUE(args.m_bridgeFilter.empty());
  EXPECT_FALSE(args.m_searchInStagingDir || args.m_noBridgeSearch || args.m_writeProgress ||
               args.m_updateAssignments || args.m_subtreeAssignments);
}

TEST_F(CommandLineTest, LongAndLetterFormsFillTheSameField) {
  struct Case {
    std::vector<std::u16string> longForm;
    std::vector<std::u16string> letterForm;
  };
  // The `-r` row joins the value to its letter, where the other rows with a value pass it as the
  // next argument, so both ways of writing a letter option are tried.
  const Case cases[] = {
      {{u"--fwk-input=C:\\in\\m.plx"}, {u"-f", u"C:\\in\\m.plx"}},
      {{u"--fwk-staging-dir=C:\\stage"}, {u"-d", u"C:\\stage"}},
      {{u"--server-repository=Plant"}, {u"-s", u"Plant"}},
      {{u"--registry-dir=C:\\reg\\"}, {u"-rC:\\reg\\"}},
      {{u"--affinity-db-name=C:\\a.db"}, {u"-a", u"C:\\a.db"}},
      {{u"--external-source-graph-db-name=C:\\g.plxdb"}, {u"-g", u"C:\\g.plxdb"}},
      {{u"--fwk-logging-config-file=C:\\log.xml"}, {u"-l", u"C:\\log.xml"}},
      {{u"--fwk-search-in-staging-dir"}, {u"-x"}},
  };
  // Gathers all the fields of the table into one list, so that a value landing in the wrong field
  // shows up as a difference too. The repository name is widened char by char, which is right for
  // ASCII names such as `Plant`.
  auto fields = [](const Args& a) {
    return std::vector<std::u16string>{
        Text(a.m_inputFile),
        Text(a.m_stagingDir),
        Text(a.m_registryDir),
        Text(a.m_affinityDbName),
        Text(a.m_externalSourceGraphDbName),
        Text(a.m_loggingConfigFile),
        std::u16string(a.m_serverRepository.begin(), a.m_serverRepository.end()),
        a.m_searchInStagingDir ? u"x" : u""};
  };
  for (const Case& c : cases) {
    Args byLong;
    Args byLetter;
    ASSERT_EQ(0, Parse(byLong, c.longForm));
    ASSERT_EQ(0, Parse(byLetter, c.letterForm));
    EXPECT_EQ(fields(byLong), fields(byLetter));
    // Without this check a pair of options that were both ignored would pass, because two
    // untouched objects have equal fields.
    EXPECT_NE(fields(Args()), fields(byLong));
  }
  Args args;
  ASSERT_EQ(0, Parse(args, {u"-r", u"C:\\reg\\"}));
  EXPECT_EQ(u"C:\\reg\\", Text(args.m_registryDir));  // the trailing separator stays
}

TEST_F(CommandLineTest, ValuesOfEveryKind) {
  Args args;
  ASSERT_EQ(
      0, Parse(args,
               {u"--fwk-staging-dir=\"C:\\my stage\"", u"--server-repository=\"Plant A\"",
                u"--external-source-subsets-filename=C:\\out\\..\\subsets.json",
                u"--external-source-masterfiles=C:\\m.json", u"--no-bridge-search",
                u"--write-progress-to-stdout", u"--write-progress-interval=0",
                u"--update-assignments", u"--subtree-assignments", u"--subtree-nest-level", u"3"}));
  EXPECT_EQ(u"C:\\my stage", Text(args.m_stagingDir));
  EXPECT_EQ("Plant A", args.m_serverRepository);
  // The `..` cancels the folder before it, so `C:\out\..\subsets.json` is stored as
  // `C:\subsets.json`.
  EXPECT_EQ(u"C:\\subsets.json", Text(args.m_externalSourceSubsetsFileName));
  EXPECT_EQ(u"C:\\m.json", Text(args.m_externalSourceMasterFilesFileName));
  EXPECT_TRUE(args.m_noBridgeSearch && args.m_writeProgress && args.m_updateAssignments &&
              args.m_subtreeAssignments);
  // An explicit 0 is kept and not taken for "not given", which would leave the default of 500.
  EXPECT_EQ(0u, args.m_progressIntervalMs);
  EXPECT_EQ(3u, args.m_subtreeNestLevel);

  // Exactly one pair of quotes goes.
  Args twice;
  ASSERT_EQ(0, Parse(twice, {u"--server-repository=\"\"Plant\"\""}));
  EXPECT_EQ("\"Plant\"", twice.m_serverRepository);
}

TEST_F(CommandLineTest, BridgeFilter) {
  // Non-ASCII names are lower-cased under the locale, which the program takes from the user.
  ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
  struct Case {
    const char16_t* value;
    std::set<Utf8String> expected;
  };
  // The value is split at colons, and the names are trimmed and lower-cased: `  A : b:C  ` gives
  // a, b and c. Enclosing quotes go before the trimming, so the blanks just inside them vanish as
  // well. Nothing between two colons counts as an empty name. The last row turns U+00C4 into
  // U+00E4, which is C3 A4 in UTF-8.
  const Case cases[] = {
      {u"  A : b:C  ", {"a", "b", "c"}},
      {u"\" ConnA:ConnB \"", {"conna", "connb"}},
      {u"a::b", {"", "a", "b"}},
      {u"\xC4RGER:Conn", {"\xC3\xA4rger", "conn"}},
  };
  for (const Case& c : cases) {
    Args args;
    ASSERT_EQ(0, Parse(args, {std::u16string(u"--bridge-filter=") + c.value}));
    EXPECT_EQ(c.expected, args.m_bridgeFilter);
  }
}

TEST_F(CommandLineTest, OptionsFileLinesAreArguments) {
  // An option and its value may stand on separate lines, as `-s` and `Plant` do here, just as they
  // would be separate arguments.
  const std::string lines[] = {"--fwk-staging-dir=C:\\stage", "-s", "Plant",
                               "--bridge-filter=ConnA", "-x"};
  auto join = [&](const std::string& separator) {
    std::string text;
    for (const std::string& line : lines) text += line + separator;
    return text;
  };
  // The same lines with Windows and Unix line ends, with blank lines between them, after a UTF-8
  // byte order mark, and followed by a zero byte with one more option behind it. The zero byte is
  // added as a counted string because a plain literal would end there.
  const std::string forms[] = {join("\r\n"), join("\n"), join("\n\n\r\n"),
                               "\xEF\xBB\xBF" + join("\r\n"),
                               join("\n") + std::string(1, '\0') + "--update-assignments\n"};
  int n = 0;
  for (const std::string& bytes : forms) {
    Args args;
    // The counter goes up here, so a failure message shows one more than the number in the file
    // name: `opts0.txt` is reported as 1.
    ASSERT_EQ(0, Parse(args, {u"-o", OptionsFile("opts" + std::to_string(n++) + ".txt", bytes)}));
    EXPECT_EQ(u"C:\\stage", Text(args.m_stagingDir)) << n;
    EXPECT_EQ("Plant", args.m_serverRepository) << n;
    EXPECT_EQ((std::set<Utf8String>{"conna"}), args.m_bridgeFilter) << n;
    EXPECT_TRUE(args.m_searchInStagingDir) << n;
    EXPECT_FALSE(args.m_updateAssignments) << n;  // the text ends at a zero byte
  }

  // The file's values come after the command line's.
  Args args;
  // Two different values are accepted here because they come from different sources. Within one
  // source, the command line or the file, they are refused, as the rejected cases below show.
  ASSERT_EQ(0, Parse(args, {u"-s", u"FromCommandLine", u"--options-file",
                            OptionsFile("last.txt", "-s\nFromFile\n")}));
  EXPECT_EQ("FromFile", args.m_serverRepository);
}

TEST_F(CommandLineTest, ReadEntireTextFile) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The byte order mark is dropped only when all three of its bytes are there; one or two of them
  // stay as text. The last row gives its length of 5, since the literal alone would stop at the
  // zero byte.
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBFone", "one"},
      {"\xEF\xBB\xBF", ""},
      {"\xEFone", "\xEFone"},
      {"\xEF\xBBone", "\xEF\xBBone"},
      {std::string("ab\0cd", 5), "ab"},
  };
  int n = 0;
  for (const Case& c : cases) {
    KvFileName path;
    path.SetName(OptionsFile("text" + std::to_string(n++), c.bytes).c_str());
    // Filled beforehand to show that the read replaces the old content, even when the file is
    // empty.
    Utf8String text = "stale";
    EXPECT_EQ(KovraneStatus::SUCCESS, ReadEntireTextFile(text, path));
    EXPECT_EQ(c.text, text) << n;
  }
  KvFileName missing;
  missing.SetName(platform::FromHostPath((folder_ / "missing").string()).c_str());
  Utf8String text;
  EXPECT_EQ(KovraneStatus::ERROR, ReadEntireTextFile(text, missing));
}

TEST_F(CommandLineTest, UnreadableOptionsFileIsReportedAndTheCommandLineStays) {
  Args args;
  ::testing::internal::CaptureStderr();
  // An options file that cannot be read is reported but does not fail the parse: the result is
  // still 0.
  EXPECT_EQ(0, Parse(args, {u"-s", u"Plant", u"-o", u"C:\\no such dir\\opts.txt"}));
  // The message prints each backslash of the path doubled, hence four in this literal.
  EXPECT_EQ("Cannot open or read options file 'C:\\\\no such dir\\\\opts.txt'\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_EQ("Plant", args.m_serverRepository);
}

TEST_F(CommandLineTest, HelpEndsTheProcessWithZero) {
  Args args;
  // `EXPECT_EXIT` runs the parse in a child process, so the exit does not end the test program.
  // The empty pattern accepts whatever is on standard error.
  EXPECT_EXIT(Parse(args, {u"--help"}), ::testing::ExitedWithCode(0), "");
  // A path value of 300 characters is refused on its own, as the cases below show, but a request
  // for help wins over it.
  EXPECT_EXIT(Parse(args, {u"-h", u"--fwk-staging-dir=" + std::u16string(300, u'x')}),
              ::testing::ExitedWithCode(0), "");

  const std::string help = Args::HelpText();
  EXPECT_EQ(
      0u,
      help.find("TesmoBridgeAssign creates an SQL database where bridge Assignments are stored\n"));
  for (const char* text :
       {"  -o, --options-file <Optional>", "--fwk-input eg.\"Mastermodel.plx\"",
        "--fwk-staging-dir eg.\"c:\\DNV_WORKDIR\\1\"", "-s, --server-repository <Required>",
        "      --external-source-masterfiles <Optional>", "-x, --fwk-search-in-staging-dir",
        "reference hierarhcy.", "  -h, --help                    Print help\n"}) {
    // The pieces are matched character for character, spelling and column spacing included, so a
    // change to the help text has to be repeated here.
    EXPECT_NE(std::string::npos, help.find(text)) << text;
  }
}

TEST_F(CommandLineTest, RejectedArgumentsEndWithAMessage) {
  struct Case {
    std::vector<std::u16string> arguments;
    // Only the beginning of the expected error output; what follows it may vary.
    const char* message;
  };
  // The first rows are an unknown option, a missing value, a word for a number and a negative
  // number for an unsigned field. After `--` nothing is read as an option, so the `-s` behind it
  // becomes a stray argument.
  const Case cases[] = {
      {{u"--no-such-option"}, "TesmoBridgeAssign: "},
      {{u"-s"}, "TesmoBridgeAssign: "},
      {{u"--write-progress-interval=soon"}, "TesmoBridgeAssign: "},
      {{u"--subtree-nest-level=-1"}, "TesmoBridgeAssign: "},
      {{u"-o", OptionsFile("bad.txt", "-s\nPlant\n--no-such-option\n")}, "TesmoBridgeAssign: "},
      {{u"--fwk-staging-dir=" + std::u16string(300, u'x')},
       "The value of --fwk-staging-dir cannot be used as a path: '"},
      {{u"-o", OptionsFile("badpath.txt", "--registry-dir=" + std::string(300, 'y') + "\n")},
       "The value of --registry-dir cannot be used as a path: '"},
      // A value whose option was forgotten, on the command line or in the file.
      {{u"-s", u"Plant", u"C:\\reg"},
       "TesmoBridgeAssign: the argument 'C:\\reg' belongs to no option"},
      {{u"-x", u"--", u"-s"}, "TesmoBridgeAssign: the argument '-s' belongs to no option"},
      {{u"-o", OptionsFile("stray.txt", "-s\nPlant\nC:\\reg\n")},
       "TesmoBridgeAssign: the argument 'C:\\reg' belongs to no option"},
      // One option, two values.
      {{u"-s", u"Plant", u"--server-repository=Other"},
       "TesmoBridgeAssign: --server-repository is given twice with different values ('Plant' and "
       "'Other')"},
      {{u"-d", u"C:\\a", u"--fwk-staging-dir", u"C:\\b"},
       "TesmoBridgeAssign: --fwk-staging-dir is given twice"},
      {{u"-x", u"--fwk-search-in-staging-dir=false"},
       "TesmoBridgeAssign: --fwk-search-in-staging-dir is given twice"},
      {{u"--write-progress-interval=5", u"--write-progress-interval=6"},
       "TesmoBridgeAssign: --write-progress-interval is given twice"},
      {{u"-o", OptionsFile("twice.txt", "-s\nPlant\n-s\nOther\n")},
       "TesmoBridgeAssign: --server-repository is given twice"},
  };
  for (const Case& c : cases) {
    Args args;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Parse(args, c.arguments));
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, error.find(c.message)) << error;
    // Every refusal of the option parser ends with the usage line and the way to the help.
    if (error.find("TesmoBridgeAssign: ") == 0) {
      EXPECT_NE(std::string::npos, error.find("\nUsage: TesmoBridgeAssign.exe [OPTION...]\nRun "
                                              "'TesmoBridgeAssign.exe --help' for the options.\n"))
          << error;
    }
  }
}

TEST_F(CommandLineTest, AnOptionRepeatedWithItsValueIsTaken) {
  Args args;
  // The quoted and the plain `Plant` count as the same value, so the repetition is no conflict,
  // and neither is a repeated flag, on the command line or in the file.
  ASSERT_EQ(0, Parse(args, {u"-s", u"Plant", u"--server-repository=\"Plant\"", u"-x", u"-x", u"-o",
                            OptionsFile("again.txt", "-x\n-s\nPlant\n")}));
  EXPECT_EQ("Plant", args.m_serverRepository);
  EXPECT_TRUE(args.m_searchInStagingDir);
}

TEST_F(CommandLineTest, BlankPathValuesLeaveTheFieldEmpty) {
  Args args;
  // Empty quotes and mere blanks are accepted as an empty path, unlike a path that is too long,
  // which ends the parse with -1.
  EXPECT_EQ(0, Parse(args, {u"--fwk-staging-dir=\"\"", u"--registry-dir=  "}));
  EXPECT_TRUE(args.m_stagingDir.empty());
  EXPECT_TRUE(args.m_registryDir.empty());
}
