// Helpers of the program TesmoBridgeAssign: its logging set-up, the options file and the small
// text rules of its command line. The program itself is TesmoBridgeRegistryBase::AssignMain.
#pragma once

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include "bridge_assign/registry/registry_services.h"  // ReadEntireTextFile

// With an existing configuration file: the log4cxx provider library configured from it;
// otherwise the console provider, with "TesmoBridgeRegistry", "TesmoBridge" and
// "TesmoBridgeFwk" logging at every severity (and a note on standard error).
void InitializeLogging(const KvFileName& loggingConfigFile);

// Removes one pair of double quotes enclosing the whole text (at least two characters).
void StripQuotes(Utf8String& text);
void StripQuotes(WString& text);

// Writes UTF-8 text to standard error (or standard output) and flushes it.
void WriteToStandardError(const Utf8String& text);
void WriteToStandardOutput(const Utf8String& text);
