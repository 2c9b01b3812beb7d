// The base-library services the host program calls, each behind one small function, so the
// program reads the same whichever of them are built on the file-name model, library loading,
// folder iteration and logging of the base library.
#pragma once

#include <vector>

#include "base/strings.h"

namespace affinity_host {

// Severities of the messages the program logs (the logging subsystem's values).
enum class LogSeverity : int { kFatal = 0, kError = -1, kWarning = -2, kTrace = -5 };

// Logs the formatted wide message under "TesmoBridgeRegistry".
void LogRegistryMessage(LogSeverity severity, const WChar* format, ...);

// The name a file-name setter makes of `text` (normalised, "file:" prefix handled); empty when
// the text gives no usable name.
WString MakeFileName(const WString& text);
// True when `path` names an existing file or folder.
bool DoesPathExist(const WString& path);
// The device and folder of `path`, ending with a separator ("C:\a\" for "C:\a\b.dll").
WString GetFolderOf(const WString& path);
// The extension of `path` without its dot ("" when none).
WString GetExtensionOf(const WString& path);
// The full paths of the entries of `folder` that are folders, in listing order.
std::vector<WString> ListSubfolders(const WString& folder);

// Library loading: load by full path (null on failure), look an export up (null when missing),
// unload, and make `folder` the library search folder in front of PATH.
void* LoadLibraryByPath(const WString& path);
void* GetExportAddress(void* module, const char* name);
void UnloadLibrary(void* module);
void SetLibrarySearchPath(const WString& folder);

// Writes the text to standard error as UTF-8.
void WriteToStandardError(const WString& text);

}  // namespace affinity_host
