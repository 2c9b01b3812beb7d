// logging_probe <provider type>
//               [<namespace>=<severity>:<text> | --wait <file> | --columns <count>]...
//
// Activates the provider of that type (LoggingConfig::ActivateProvider), prints
// "activate=<result>" on standard error and goes through its arguments in order: it logs one
// message per <namespace>=<severity>:<text> (a "\n" in the text is a line feed), at --wait stays
// until the file exists, and at --columns until its terminal is that many columns wide (each at
// most 30 seconds), so that a terminal can be read, or changed, while it runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <kovrane/base/strings.h>
#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/logging/providers.h>
#include <kovrane/platform/console.h>

using namespace NativeLogging;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "syntax: logging_probe type [namespace=severity:text]... [--wait file]\n");
    return 2;
  }
  int result =
      LoggingConfig::ActivateProvider(static_cast<LoggingProviderType>(std::atoi(argv[1])));
  std::fprintf(stderr, "activate=%d\n", result);
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if ((argument == "--wait" || argument == "--columns") && i + 1 < argc) {
      std::fflush(stdout);
      const std::string value = argv[++i];
      // A terminal's new size reaches the process some time after the terminal changed.
      auto done = [&] {
        return argument == "--wait"
                   ? std::ifstream(value).good()
                   : platform::Console::Default()->GetLargestWindowSize().columns ==
                         std::atoi(value.c_str());
      };
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    size_t equals = argument.find('=');
    size_t colon = argument.find(':', equals);
    if (equals == std::string::npos || colon == std::string::npos) continue;
    std::string nameSpace = argument.substr(0, equals);
    WString severityName(argument.substr(equals + 1, colon - equals - 1).c_str(),
                         KovraneCharEncoding::Utf8);
    // "\\n" in the argument stands for a line feed.
    std::string text;
    for (size_t at = colon + 1; at < argument.size(); ++at) {
      if (argument.compare(at, 2, "\\n") == 0) {
        text += '\n';
        ++at;
      } else {
        text += argument[at];
      }
    }
    LoggingManager::GetLogger(nameSpace.c_str())
        ->Message(Provider::SeverityFromName(severityName.c_str()), text.c_str());
  }
  std::fflush(stdout);
  return 0;
}
