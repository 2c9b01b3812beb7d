// Path mapping between the system's Windows form and the host's POSIX form.
//
// The system holds every path in the normalised Windows form (backslashes, drive or UNC roots, the
// long-path prefix). Linux has one root and no drives, so every call that hands a path to the
// operating system or to a real library (sqlite3, libcurl, dlopen, the XML reader, log4cxx, ICU)
// converts it with ToHostPath first; every path the operating system hands back (working folder,
// temporary folder, a module's own file, folder entries) is presented with FromHostPath.
//
//   ToHostPath:   "\\?\" prefix dropped, backslashes become slashes, "X:\" names the host root "/"
//                 (or the folder a drive mapping names), "\tmp\x" is "/tmp/x", a UNC path is found
//                 only through a share mapping.
//   FromHostPath: "/tmp/x" is "C:\tmp\x" (or "D:\x" when "/tmp/x" lies in the folder mapped to D:),
//                 relative paths keep their form with backslashes.
//
// Drive and share mappings come from the settings KOVRANE_DRIVE_MAP ("D=/srv/d;E=/mnt/e") and
// KOVRANE_UNC_MAP ("server\share=/srv/share;..."), read once on first use, or from the setters
// below (meant for tests). All functions are thread-safe; the setters must not race with users.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>
#include <string_view>

namespace platform {

// The host (UTF-8, POSIX) form of a Windows-form path. Returns the empty string for a path that
// names nothing on this host (a UNC path without a mapping); the empty string opens nothing.
// Invalid UTF-16 is carried as U+FFFD.
std::string ToHostPath(std::u16string_view windowsPath);
// The same for 8-bit Windows-form text held as UTF-8.
std::string ToHostPath(std::string_view windowsPathUtf8);

// The Windows form of a path the host gave us. Invalid UTF-8 is carried as U+FFFD; callers that
// must not pass such names on test IsCarriableHostName first.
std::u16string FromHostPath(std::string_view hostPath);

// True when a host file name can be carried by the system: valid UTF-8 and none of backslash,
// line feed, carriage return or double quote.
bool IsCarriableHostName(std::string_view hostName);

// Maps drive letter `drive` (A to Z, either case) to the host folder `hostFolder`; an empty folder
// removes the mapping, so the drive names the host root again. Returns false for a bad letter.
bool SetDriveMapping(char16_t drive, std::string_view hostFolder);

// Maps the share "server\share" (compared ignoring ASCII case) to a host folder; an empty folder
// removes the mapping. Returns false when the name is not of the form "server\share".
bool SetShareMapping(std::u16string_view serverAndShare, std::string_view hostFolder);

}  // namespace platform

KOVRANE_EXPORTS_END
