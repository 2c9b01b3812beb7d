// Small services of the host program.
#pragma once

#include "base/file_name.h"
#include "base/strings.h"
#include "logging/logger.h"

namespace affinity_host {

// The logger of the program's messages ("TesmoBridgeRegistry").
NativeLogging::ILogger* RegistryLogger();

// True when `path` names an existing file or folder.
bool DoesPathExist(const KvFileName& path);

// Writes the text to standard error as UTF-8.
void WriteToStandardError(const WString& text);

}  // namespace affinity_host
