// Small services of the host program.
#pragma once

#include <kovrane/base/strings.h>
#include <kovrane/logging/logger.h>

namespace affinity_host {

// The logger of the program's messages ("TesmoBridgeRegistry").
NativeLogging::ILogger* RegistryLogger();

// Writes the text to standard error as UTF-8.
void WriteToStandardError(const WString& text);

}  // namespace affinity_host
