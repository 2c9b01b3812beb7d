// TesmoBridgeGetAffinityHost: runs one connector library out of the assignment program's
// process, answering affinity requests (one argument) or running one disclosure (five or more).
#include <vector>

#include "affinity_host/host_process.h"
#include "host_services.h"
#include "host_modes.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  InitializeHostProcess();
  std::vector<WString> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i], KovraneCharEncoding::Utf8);

  int result;
  if (arguments.size() == 1) {
    result = affinity_host::RunAffinityMode(arguments[0]);
  } else if (arguments.size() >= 5) {
    result = affinity_host::RunDiscloseMode(arguments);
  } else {
    affinity_host::WriteToStandardError(u"syntax: TesmoBridgeGetAffinityHost affinityLibraryPath\n");
    result = -1;
  }
  // Linux keeps 8 bits of the code: a result outside them exits with a code that says so.
  return platform::ExitCodeForResult(result);
}
