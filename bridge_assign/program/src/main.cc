// TesmoBridgeAssign: assigns the documents of a staging folder, or an input document and its
// references, to the installed connectors, in the fwk registry database.
#include <vector>

#include <kovrane/base/strings.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/env.h>
#include "bridge_assign/program/registry.h"

int main(int argc, char** argv) {
  std::vector<WString> arguments;
  std::vector<const WChar*> wideArgv;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i], KovraneCharEncoding::Utf8);
  for (const WString& argument : arguments) wideArgv.push_back(argument.c_str());
  wideArgv.push_back(nullptr);

  const int result = TesmoBridgeRegistryBase::AssignMain(argc, wideArgv.data());
  // The provider writes out what it holds.
  NativeLogging::LoggingConfig::DeactivateProvider();
  // Linux keeps 8 bits of the code: a result outside them exits with a code that says so.
  return platform::ExitCodeForResult(result);
}
