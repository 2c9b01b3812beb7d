// TesmoBridgeGetAffinityHost: runs one connector library out of the assignment program's
// process, answering affinity requests (one argument) or running one disclosure (five or more).
#include <cstdio>
#include <string>
#include <vector>

#include <kovrane/affinity_host/host_process.h>
#include <kovrane/kovrane_version.h>
#include <kovrane/platform/env.h>
#include "host_help.h"
#include "host_modes.h"
#include "host_services.h"

namespace {

std::string HelpText() {
  std::string text = "Usage:\n";
  for (const HelpEntry& form : kHostUsage) text += FormatHelpEntry(form.term, form.text, 6);
  text += "\n" + FormatHelpParagraph(kHostDescription);
  text += "\n" + FormatHelpSection("Exit codes", kHostExitCodes, 7);
  text += "\n" + FormatHelpSection("Settings (environment variables)", kHostSettings);
  text += "\n" + FormatHelpSection("Files", kHostFiles);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeHostProcess();
  std::vector<WString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i], KovraneCharEncoding::Utf8);

  int result;
  if (arguments.size() == 1 && arguments[0] == u"--help") {
    std::fputs(HelpText().c_str(), stdout);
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
