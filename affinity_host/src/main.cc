// TesmoBridgeGetAffinityHost: runs one connector library out of the assignment program's
// process, answering affinity requests (one argument) or running one disclosure (five or more).
#include <cstdio>
#include <vector>

#include <kovrane/affinity_host/host_process.h>
#include <kovrane/kovrane_version.h>
#include <kovrane/platform/env.h>
#include "host_modes.h"
#include "host_services.h"

namespace {

constexpr char kHelp[] = R"(Usage:
  TesmoBridgeGetAffinityHost affinityLibraryPath
      Affinity mode: loads the connector's affinity library and answers each line of standard
      input (a document path, in double quotes) with two lines on standard output: the
      affinity (0 to 5) and the connector's name. Ends when standard input ends.
  TesmoBridgeGetAffinityHost targetDb connectorLibrary assetsFolder document connectorName
                             [loggingConfigFile]
      Disclose mode: loads the connector library and runs its disclosure into the target
      database: TesmoBridge_discloseFilesAndAffinities for a target whose extension is "db",
      else TesmoBridge_discloseExternalSources.
  TesmoBridgeGetAffinityHost --help | --version

TesmoBridgeAssign.exe starts this program for each connector; paths may be given in the
Windows form or as POSIX paths.

Exit codes:
  0    affinity mode: standard input ended
  255  (-1) the affinity library does not exist, cannot be loaded or lacks
       TesmoBridge_getAffinity; the disclosure entry point is missing; a wrong number of
       arguments
  other  disclose mode: the result of the disclosure entry point (128 when it does not fit
       in the 8 bits of an exit code)

Settings (environment variables):
  PATH                          the connector's folder and the folders "VqmSys/AsNeeded" and
                                "VqmSys/Filehandler/*" beside the connector library are put
                                in front of it
  EMERGENCY_LOGGING, EMERGENCY_LOGGING_SEVERITY
                                the program's log: CONSOLE (standard output, where it takes
                                the place of replies) or FILE:<path>, from the severity
                                given (default WARNING); no log otherwise
  KOVRANE_DRIVE_MAP, KOVRANE_UNC_MAP
                                folders that drive letters and shares name

Files:
  the connector library        loaded by its path; it stays loaded until the program ends
)";

}  // namespace

int main(int argc, char** argv) {
  InitializeHostProcess();
  std::vector<WString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i], KovraneCharEncoding::Utf8);

  int result;
  if (arguments.size() == 1 && arguments[0] == u"--help") {
    std::fputs(kHelp, stdout);
    result = 0;
  } else if (arguments.size() == 1 && arguments[0] == u"--version") {
    std::fputs("TesmoBridgeGetAffinityHost " KOVRANE_VERSION "\n", stdout);
    result = 0;
  } else if (arguments.size() == 1) {
    result = affinity_host::RunAffinityMode(arguments[0]);
  } else if (arguments.size() >= 5) {
    result = affinity_host::RunDiscloseMode(arguments);
  } else {
    affinity_host::WriteToStandardError(
        u"syntax: TesmoBridgeGetAffinityHost affinityLibraryPath\n");
    result = -1;
  }
  // Linux keeps 8 bits of the code: a result outside them exits with a code that says so.
  return platform::ExitCodeForResult(result);
}
