// The shell's path helpers (PathFindExtensionW, PathRemoveFileSpecW, PathAppendW) and the
// directory search of FindFirstFileW / FindNextFileW, over Windows-form UTF-16 text.
//
// The three path helpers are pure string operations with the shell's rules: only "\" separates
// (a "/" is an ordinary character to them), and nothing is normalised. FindMatchingEntries lists
// a folder through an Env. All functions are reentrant.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/env.h>

namespace platform {

// PathFindExtensionW: the position of the "." that begins the extension of `path` (the last "."
// with neither a "\" nor a space after it), or path.size() when there is none. The extension is
// path.substr(position), dot included.
size_t PathFindExtension(std::u16string_view path);

// PathRemoveFileSpecW: cuts `path` before its last "\", keeping the root: "C:\a\b" gives "C:\a",
// "C:\a\b\" gives "C:\a\b", "C:\a" gives "C:\", "\a" gives "\", "\\server\share" gives
// "\\server", "name" gives "". "C:\", "C:", "\" and "" stay as they are. True when the text
// changed.
bool PathRemoveFileSpec(std::u16string& path);

// PathAppendW: appends `more` (its leading "\" dropped) to `path` with one "\" between them,
// none when `path` is empty or ends with "\". An empty `more` changes nothing. Returns true.
bool PathAppend(std::u16string& path, std::u16string_view more);

// Splits a search pattern into its folder (up to and with the last "\" or "/", or a drive "X:";
// empty when there is none) and its last component.
void SplitFindPattern(std::u16string_view pattern, std::u16string_view* folder,
                      std::u16string_view* name);

// FindFirstFileW / FindNextFileW: the entries of a folder whose names match the last component
// of `pattern` (split as SplitFindPattern does; no folder means the working folder), matched as
// MatchesFindPattern does: ignoring case, "*" and "?" as the Windows search reads them. A last
// component without wildcards is one entry: the one of that exact name when it exists, else the
// first in listing order whose name equals it ignoring case (with its own name). Folders are
// included; "." and ".." never are; the order is the listing's (env.h). Ok with the matches,
// possibly none, when the folder could be listed (or the exact name was found); kNotFound for an
// empty last component or one that is "." or ".."; otherwise the listing's error (kNotFound /
// kPathNotFound for a missing folder). `skippedHostNames`, when given, receives the listing's
// names that could not be carried (FolderListing).
Status FindMatchingEntries(Env* env, std::u16string_view pattern, std::vector<FolderEntry>* found,
                           std::vector<std::string>* skippedHostNames = nullptr);

// The same search, giving the entries' names and kinds alone (Env::ListFolderKinds), as the
// directory iteration needs them. `skippedHostNames`, when given, receives the listing's names
// that could not be carried; those of `found` stay empty.
Status FindMatchingKinds(Env* env, std::u16string_view pattern, FolderKinds* found,
                         std::vector<std::string>* skippedHostNames = nullptr);

}  // namespace platform

KOVRANE_EXPORTS_END
