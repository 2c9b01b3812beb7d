// The command line and options file of TesmoBridgeAssign, over cxxopts.
#include <cxxopts.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/kovrane_version.h>
#include <kovrane/platform/standard_streams.h>
#include "bridge_assign/program/assign_program.h"
#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/help_sections.h"
#include "bridge_assign/program/registry.h"

using Args = TesmoBridgeRegistryBase::AssignCmdLineArgs;

namespace {

// The path options copied into the record, with their fields.
struct PathOption {
  // The long name, spelled as in DefineOptions. cxxopts counts an unknown name as not given, so a
  // misspelt one would leave its field empty without a message.
  const char* name;
  KvFileName Args::*field;
};
// A new path option needs a row here as well as its entry in DefineOptions. The path of
// --options-file has no row because ParseCommandLine reads it itself.
constexpr PathOption kPathOptions[] = {
    {"fwk-input", &Args::m_inputFile},
    {"fwk-staging-dir", &Args::m_stagingDir},
    {"registry-dir", &Args::m_registryDir},
    {"affinity-db-name", &Args::m_affinityDbName},
    {"external-source-graph-db-name", &Args::m_externalSourceGraphDbName},
    {"external-source-subsets-filename", &Args::m_externalSourceSubsetsFileName},
    {"external-source-masterfiles", &Args::m_externalSourceMasterFilesFileName},
    {"fwk-logging-config-file", &Args::m_loggingConfigFile},
};

template <typename Text>
void StripQuotesOf(Text& text) {
  // One pair is removed, and only when both ends have a quote. The size test keeps a lone quote
  // from counting as both its own start and end.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text.erase(text.size() - 1);
    text.erase(0, 1);
  }
}

// The result refers to the option table, which must outlive it.
cxxopts::ParseResult Parse(cxxopts::Options& options, const std::vector<std::string>& arguments) {
  // argv points into the strings of `arguments`, so that vector must not change during the parse.
  // Its first element is the program name, which cxxopts skips.
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return options.parse(static_cast<int>(argv.size()), argv.data());
}

// The usage line after why the arguments were refused, on standard error.
void RefuseArguments(const std::string& why) {
  WriteToStandardError("TesmoBridgeAssign: " + why +
                       "\nUsage: TesmoBridgeAssign.exe [OPTION...]\nRun 'TesmoBridgeAssign.exe "
                       "--help' for the options.\n");
}

// Refuses an argument that belongs to no option (a value whose option was forgotten) and an
// option given twice with different values among the options from `first` on; false after the
// message.
bool CheckArguments(const cxxopts::ParseResult& result, size_t first) {
  // A switch takes a value only after an equals sign, so the "false" in "-x false" ends up here,
  // while "-x=false" or the long form with "=false" is a value.
  if (!result.unmatched().empty()) {
    RefuseArguments("the argument '" + result.unmatched().front() +
                    "' belongs to no option (each value follows its option)");
    return false;
  }
  const std::vector<cxxopts::KeyValue>& given = result.arguments();
  // Holds the first value of each option. cxxopts reports short and long spelling under one key,
  // so "-r" and "--registry-dir" are compared with each other.
  std::map<std::string, std::string> values;
  for (size_t i = first; i < given.size(); ++i) {
    Utf8String value = given[i].value();
    // Quotes go before the comparison, so a value given once with and once without them is no
    // contradiction.
    StripQuotesOf(value);
    const auto [known, inserted] = values.emplace(given[i].key(), value);
    if (!inserted && known->second != value) {
      RefuseArguments("--" + given[i].key() + " is given twice with different values ('" +
                      known->second + "' and '" + value + "')");
      return false;
    }
  }
  return true;
}

}  // namespace

void WriteToStandardError(const Utf8String& text) { platform::WriteStandardError(text); }
void WriteToStandardOutput(const Utf8String& text) { platform::WriteStandardOutput(text); }

void StripQuotes(Utf8String& text) { StripQuotesOf(text); }
void StripQuotes(WString& text) { StripQuotesOf(text); }

// Each call builds a new table. The parser, the help text and the manual writer all take it from
// here, so an option is described in one place.
cxxopts::Options Args::DefineOptions() {
  cxxopts::Options options(
      "TesmoBridgeAssign",
      "TesmoBridgeAssign creates an SQL database where bridge Assignments are stored");
  // This and "<Required>" are only shown in the help; cxxopts enforces neither. AssignMain refuses
  // a missing staging folder or server repository after the parse.
  const char* optional = "<Optional>";
  options.add_options()("o,options-file", "FileName containing command line options",
                        cxxopts::value<std::string>(),
                        optional)("f,fwk-input", "The input Master model for assignment scanning",
                                  cxxopts::value<std::string>(), "eg.\"Mastermodel.plx\"")(
      "d,fwk-staging-dir",
      "Optional input staging directory for assignment scanning. Ignored if --fwk-input is "
      "specified.",
      cxxopts::value<std::string>(), "eg.\"c:\\DNV_WORKDIR\\1\"")(
      "s,server-repository", "The Tesmo for the conversion job.", cxxopts::value<std::string>(),
      "<Required>")("r,registry-dir", "The directory to store assignments.",
                    cxxopts::value<std::string>(), optional)(
      "a,affinity-db-name", "The name of the affinity db to create within the registry-dir.",
      cxxopts::value<std::string>(), optional)(
      "g,external-source-graph-db-name", "The name of the external source graph plxdb to create.",
      cxxopts::value<std::string>(),
      optional)("external-source-subsets-filename",
                "The name of the external source graph subsets JSON file to create.",
                cxxopts::value<std::string>(), optional)(
      "external-source-masterfiles",
      "The name of the JSON file that contains a list of the master files to process.",
      cxxopts::value<std::string>(),
      optional)("l,fwk-logging-config-file", "The configuration file to be used for logging.",
                cxxopts::value<std::string>(),
                optional)("x,fwk-search-in-staging-dir", "Search for files in fwk-staging-dir.",
                          cxxopts::value<bool>(), optional)(
      "bridge-filter", "Consider only the specified bridges. Separate bridge names by colons.",
      cxxopts::value<std::string>(), optional)(
      "no-bridge-search", "Don't search for globally installed bridges.", cxxopts::value<bool>(),
      optional)("write-progress-to-stdout", "Write progress messages to stdout. Defaults to false.",
                cxxopts::value<bool>(), optional)(
      "write-progress-interval", "Time between progress messages in milliseconds. Defaults to 500.",
      cxxopts::value<uint32_t>(), optional)("update-assignments",
                                            "Update existing bridge-file assignments with better "
                                            "ones? Otherwise, stick with existing assignments.",
                                            cxxopts::value<bool>(), optional)(
      "subtree-assignments", "Assign bridges to sub-trees.", cxxopts::value<bool>(), optional)(
      "subtree-nest-level", "Create subtrees at this level of the reference hierarhcy.",
      cxxopts::value<uint32_t>(), optional)("h,help", "Print help");
  return options;
}

// The option list without the notes that --help adds. AssignMain prints it when a required setting
// is missing.
Utf8String Args::HelpText() { return DefineOptions().help({""}); }

// An option that is absent or blank succeeds with `out` empty, so callers see no difference
// between the two. ERROR is kept for a value that cannot be made a path; its message is already
// written then.
KovraneStatus Args::GetFileNameOption(const cxxopts::ParseResult& result, const char* name,
                                      KvFileName& out) {
  out.clear();
  if (result.count(name) == 0) return KovraneStatus::SUCCESS;
  const std::string& value = result[name].as<std::string>();
  WString text;
  KvStringUtilities::Utf8ToWChar(text, value.c_str(), value.size());
  StripQuotes(text);
  // The trim works on a copy: a value of spaces alone counts as not given, while any other value
  // goes on with its spaces.
  if (WString(text).Trim().empty()) return KovraneStatus::SUCCESS;
  WString fixed;
  if (KvFileName::FixPathName(fixed, text.c_str(), true) != KvFileNameStatus::Ok) {
    WriteToStandardError(Utf8PrintfString("The value of --%s cannot be used as a path: '%s'\n",
                                          name, value.c_str()));
    return KovraneStatus::ERROR;
  }
  static_cast<WString&>(out) = fixed;
  return KovraneStatus::SUCCESS;
}

// Apart from the paths, which are cleared first, a field whose option is absent keeps the value it
// had in `args`.
KovraneStatus Args::ExtractValues(const cxxopts::ParseResult& result, Args& args) {
  KovraneStatus status = KovraneStatus::SUCCESS;
  // A bad path does not end the loop, so one run names every path option that cannot be used.
  for (const PathOption& option : kPathOptions) {
    if (GetFileNameOption(result, option.name, args.*option.field) != KovraneStatus::SUCCESS)
      status = KovraneStatus::ERROR;
  }
  // The same two folders once more, without the path conversion. AssignMain quotes this text in
  // its messages and judges by it whether paths are shown in POSIX form.
  for (auto [name, given] : {std::pair{"fwk-staging-dir", &Args::m_stagingDirAsGiven},
                             std::pair{"registry-dir", &Args::m_registryDirAsGiven}}) {
    if (result.count(name) == 0) continue;
    args.*given = result[name].as<std::string>();
    StripQuotes(args.*given);
  }

  if (result.count("bridge-filter") != 0) {
    Utf8String filter = result["bridge-filter"].as<std::string>();
    // Trimmed before the quotes are removed, because StripQuotes looks for them only at the very
    // ends.
    filter.Trim();
    StripQuotes(filter);
    size_t start = 0;
    // "Alpha: Beta" is cut at index 5 into "Alpha" and, from index 6 on, " Beta"; trimmed and
    // lowered, the set gets "alpha" and "beta". The last piece has no colon after it and ends the
    // loop.
    while (true) {
      const size_t colon = filter.find(':', start);
      Utf8String piece =
          filter.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      piece.Trim();
      args.m_bridgeFilter.insert(ToLowerUtf8(piece));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }

  // The count guards each read, so an option not given leaves the field's default alone. The value
  // is read and not just the presence, as a switch can be turned off with "=false".
  if (result.count("update-assignments") != 0)
    args.m_updateAssignments = result["update-assignments"].as<bool>();
  if (result.count("subtree-assignments") != 0)
    args.m_subtreeAssignments = result["subtree-assignments"].as<bool>();
  if (result.count("subtree-nest-level") != 0)
    args.m_subtreeNestLevel = result["subtree-nest-level"].as<uint32_t>();
  if (result.count("fwk-search-in-staging-dir") != 0)
    args.m_searchInStagingDir = result["fwk-search-in-staging-dir"].as<bool>();
  if (result.count("no-bridge-search") != 0)
    args.m_noBridgeSearch = result["no-bridge-search"].as<bool>();
  if (result.count("write-progress-to-stdout") != 0)
    args.m_writeProgress = result["write-progress-to-stdout"].as<bool>();
  if (result.count("write-progress-interval") != 0)
    args.m_progressIntervalMs = result["write-progress-interval"].as<uint32_t>();

  if (result.count("server-repository") != 0) {
    args.m_serverRepository = result["server-repository"].as<std::string>();
    // A value of just two quotes becomes empty here, and AssignMain then refuses it like a missing
    // one.
    StripQuotes(args.m_serverRepository);
  }
  return status;
}

// Returns 0 or kExitBadSettings; --help and --version end the process from inside. Messages go
// straight to the standard streams because logging starts only afterwards, with the configuration
// file found here.
int Args::ParseCommandLine(int argc, const WChar* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    Utf8String argument;
    KvStringUtilities::WCharToUtf8(argument, argv[i] != nullptr ? argv[i] : u"");
    arguments.push_back(argument);
  }

  // The option table has no --version, so the parser would refuse it as unknown. Looking for it
  // first also lets it win over faulty arguments beside it. Only the command line is searched, not
  // the options file.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--version") {
      WriteToStandardOutput("TesmoBridgeAssign " KOVRANE_VERSION "\n");
      std::exit(0);
    }
  }

  // cxxopts throws for an unknown option, a missing value or text where a number is due. The
  // handler below turns these into the usage message and kExitBadSettings.
  try {
    cxxopts::Options options = DefineOptions();
    cxxopts::ParseResult result = Parse(options, arguments);
    if (!CheckArguments(result, 0)) return kExitBadSettings;
    // Declared outside the block below because the second parse result refers to it and is still
    // read after that block.
    cxxopts::Options extendedOptions = DefineOptions();
    if (result.count("options-file") != 0) {
      KvFileName path;
      if (GetFileNameOption(result, "options-file", path) != KovraneStatus::SUCCESS)
        return kExitBadSettings;
      Utf8String text;
      if (ReadEntireTextFile(text, path) != KovraneStatus::SUCCESS) {
        Utf8String shown = path.GetNameUtf8();
        // Doubles each backslash for display. In "a\b" the one at index 1 gets a twin and the
        // search goes on at index 3; resuming any earlier would find the twin and never end.
        for (size_t at = shown.find('\\'); at != std::string::npos; at = shown.find('\\', at + 2))
          shown.insert(at, 1, '\\');
        WriteToStandardError("Cannot open or read options file '" + shown + "'\n");
        // An options file that cannot be read is reported but does not stop the program: with no
        // text, the result of the command line stands.
        text.clear();
      }
      if (!text.empty()) {
        std::vector<Utf8String> lines;
        KvStringUtilities::Split(text.c_str(), "\r\n", nullptr, lines);
        for (const Utf8String& line : lines) {
          // A line is one argument with its spaces, not split as a shell would. An option and its
          // value therefore take two lines, or one of the form --name=value.
          if (!line.empty()) arguments.push_back(line);
        }
        // The file's lines come after the command line's and may change what it gave.
        const size_t fromCommandLine = result.arguments().size();
        // Everything is parsed again, command line first, and the last value of an option counts.
        // After "-s A -o file", a line "--server-repository=B" gives B. An --options-file named
        // within the file is not opened.
        result = Parse(extendedOptions, arguments);
        // The command line's options fill the first places again, two in that example, so the
        // check starts at index 2. The file may override the command line but not contradict
        // itself.
        if (!CheckArguments(result, fromCommandLine)) return kExitBadSettings;
      }
    }

    const KovraneStatus extracted = ExtractValues(result, *this);
    // Asked of the final result, so a help option in the options file works too. It comes before
    // the status of the extraction is used: help exits with 0 even beside an unusable path.
    if (result.count("help") != 0 && result["help"].as<bool>()) {
      WriteToStandardOutput(options.help({"", "Group"}) + "\n" + HelpNotes());
      std::exit(0);
    }
    return extracted == KovraneStatus::SUCCESS ? 0 : kExitBadSettings;
  } catch (const cxxopts::exceptions::exception& error) {
    RefuseArguments(error.what());
    return kExitBadSettings;
  }
}
