#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <kovrane/affinity_host/connector_entry_points.h>
#include <kovrane/affinity_host/registry_utils.h>
#include <kovrane/base/file_system.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/threads.h>
#include "host_modes.h"
#include "host_services.h"
#include "request_line.h"

namespace affinity_host {

namespace {

// Reads one line (its line feed dropped) of any length. False at the end of the input when
// nothing was read; a last line without a line feed still counts.
bool ReadLine(std::FILE* input, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(input)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

int RunAffinityMode(const WString& libraryArgument) {
  // Standard output carries replies only: they go out on a private copy of it, and whatever else
  // is printed there (by the connector, or by a console log provider) goes to standard error.
  std::unique_ptr<platform::Stream> replies;
  platform::Status redirected = platform::RedirectStdoutToStderr(&replies);
  if (!redirected.ok()) {
    WriteToStandardError(WPrintfString(u"Fatal : cannot set up the reply channel : %hs\n",
                                       redirected.ToString().c_str()));
    return -1;
  }
  platform::IgnoreBrokenPipeSignal();

  KvFileName library;
  library.SetName(libraryArgument.c_str());
  if (!KvFileName::DoesPathExist(library.c_str())) {
    // The path as the command line gave it, not its normal form.
    RegistryLogger()->FatalPrintf(u"Affinity library not found : %ls.", libraryArgument.c_str());
    WriteToStandardError(
        WPrintfString(u"Fatal : Affinity library not found : %ls\n", libraryArgument.c_str()));
    return -1;
  }
  auto getAffinity = reinterpret_cast<TesmoBridge_getAffinity_t>(
      Plx::TesmoBridgeRegistryUtils::GetBridgeFunction(library, kGetAffinityExport));
  if (getAffinity == nullptr) {
    RegistryLogger()->ErrorPrintf(
        u"%ls - does not export the TesmoBridge_getAffinity function. That is probably an error.",
        library.c_str());
    return -1;
  }

  // A connector that forks and lets both processes return would answer each request twice:
  // only this process replies, a copy of it ends at once, quietly.
  const uint64_t hostProcess = platform::CurrentProcessId();
  std::string line;
  while (ReadLine(stdin, line)) {
    KvFileName document = DocumentPathFromRequest(line);
    WChar name[kConnectorNameCapacity] = {};
    int affinity = 0;
    // A line that names no document is answered at once: affinity 0, no name.
    if (!document.empty()) {
      getAffinity(name, kConnectorNameCapacity, &affinity, library.c_str(), document.c_str());
      if (platform::CurrentProcessId() != hostProcess) std::_Exit(0);
    }
    std::string reply = FormatAffinityReply(affinity, name, kConnectorNameCapacity);
    if (!replies->Write(reply.data(), reply.size()).ok()) return -1;  // the client is gone
  }
  return std::ferror(stdin) ? -1 : 0;
}

}  // namespace affinity_host
