// The two modes of the affinity host program. Each returns the program's result.
#pragma once

#include <vector>

#include <kovrane/base/strings.h>

namespace affinity_host {

// Loads the affinity library `library` and answers affinity requests on standard input until it
// ends: 0 then; -1 when the library is missing, cannot be loaded or lacks the entry point.
int RunAffinityMode(const WString& library);

// Runs the disclosure of the connector: `arguments` are the program's arguments (five or more:
// target database, connector library, assets folder, input document, connector name, optional
// logging configuration file). The entry point's result, or -1 when it is missing.
int RunDiscloseMode(const std::vector<WString>& arguments);

}  // namespace affinity_host
