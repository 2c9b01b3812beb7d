// KovraneR02.dll: the console log provider and one line of the namespace "Plant".
#include <kovrane/logging/logging_config.h>

using namespace NativeLogging;

int main() {
  if (LoggingConfig::ActivateProvider(CONSOLE_PROVIDER) != 0) return 1;
  LoggingConfig::SetSeverity("Plant", INFO);
  LoggingManager::GetLogger("Plant")->MessagePrintf(INFO, "%d documents in %s", 4, "plant/area1");
  LoggingConfig::DeactivateProvider();
  return 0;
}
