#include <kovrane/affinity_host/host_process.h>

#include <clocale>

#include <kovrane/base/strings.h>
#include <kovrane/logging/logger.h>

void HostAssertHandler(const WChar* message, const WChar* file, uint32_t line,
                       KvAssertFunctions::AssertType) {
  WPrintfString text(u"ASSERT: (%ls) @ %ls:%u\n", message, file, line);
  NativeLogging::LoggingManager::GetLogger("TesmoBridgeRegistry")->Error(text.c_str());
}

void InitializeHostProcess() {
  KvAssertFunctions::SetKvAssertHandler(HostAssertHandler);
  // C run-time error messages: the C library writes them to standard error already.
  std::setlocale(LC_CTYPE, "");
}
