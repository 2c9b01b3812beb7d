// The services the registry takes from the rest of the system, each behind one function: logging
// under the namespace "TesmoBridgeRegistry", the temporary folder, file existence and the
// sleeps of the busy handler and the lock wait (KvClock::Get().Sleep). Tests replace the log sink
// and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <kovrane/base/duration.h>
#include <kovrane/base/file_name.h>
#include <kovrane/base/log_sink.h>
#include <kovrane/base/strings.h>

// The logging severities of the logging library.
using RegistryLogSeverity = KovraneR0200::NativeLogging::SEVERITY;

// Formats a UTF-8 printf format (base/printf.h: "%ls" takes wide text) and logs it under
// "TesmoBridgeRegistry".
void RegistryLog(RegistryLogSeverity severity, const char* format, ...);

// Replaces where registry log lines go (an empty function restores the logger of
// "TesmoBridgeRegistry") and returns the sink that was set.
using RegistryLogSink = std::function<void(RegistryLogSeverity, const Utf8String&)>;
RegistryLogSink SetRegistryLogSink(RegistryLogSink sink);

// How the room's own messages show paths; the lines the system fixes keep the Windows form that
// the registry holds. As POSIX paths ("/srv/stage/a.plx") once the program saw that the operator
// gave the folders so; in the Windows form ("\srv\stage\a.plx", "C:\srv\stage") until then.
void ShowPathsAsPosix(bool posix);
// `path` (Windows form) as the room's own messages show it.
WString ShownPath(const WString& path);

// The temporary folder in Windows form.
WString RegistryTempPath();
// True when something is at the name itself: a link counts, whether or not it leads anywhere.
bool RegistryNameTaken(const WString& path);

// Whether two wide texts are equal ignoring case (the base library's Wcsicmp).
bool SameIgnoringCase(const WString& a, const WString& b);

// The assets folder of a connector that has none stored: "Assets" in the folder of its library.
// Empty, after an error line naming the library, when that path cannot be formed.
KvFileName DefaultAssetsFolder(const KvFileName& library);

// Sets `file` from a file name (UTF-8) that a connector disclosed. False, after an error line,
// when the text gives no path (empty, or a relative text too long to normalise).
bool DisclosedFileName(KvFileName& file, const char* utf8);

// The whole file as text: a leading UTF-8 byte-order mark is skipped and the text ends at the
// first zero byte. ERROR when the file cannot be opened or read (text is then empty).
KovraneStatus ReadEntireTextFile(Utf8String& text, const KvFileName& path);
