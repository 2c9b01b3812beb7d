/*
 * Turns text into normalised wide-character paths and wraps folder look-ups, library loading and
 * standard error for callers that pass plain strings. Path functions such as MakeFileName and
 * GetFolderOf work on the text alone, while existence checks and listings ask the platform
 * environment. Library calls go straight to the platform layer, which hands back untyped module
 * and export pointers. Setting the search folder also changes PATH for the process, so it belongs
 * before a load that depends on it.
 */
#include "base_services.h"

#include <cstdarg>
#include <cstdio>

#include "base/string_utilities.h"
#include "connector_folders.h"
#include "platform/env.h"
#include "platform/library.h"

namespace affinity_host {

namespace {

bool IsSeparator(WChar c) { return c == u'\\' || c == u'/'; }
bool IsBlank(WChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

void LogRegistryMessage(LogSeverity, const WChar*, ...) {}

// Absolute names shorter than 260 characters get their dot segments resolved; longer ones and
// relative ones keep them. Blanks at both ends are dropped.
WString MakeFileName(const WString& text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  WString rest = text.substr(begin);
  if (rest.rfind(u"file:///", 0) == 0) rest.erase(0, rest.size() > 9 && rest[9] == u':' ? 8 : 7);
  bool relative = rest.empty() || rest[0] == u'.' ||
                  !(IsSeparator(rest[0]) || (rest.size() > 1 && rest[1] == u':'));
  if (rest.empty() || (relative && rest.size() >= 260)) return WString();
  WString out;
  for (size_t i = 0; i < rest.size(); ++i) {
    WChar c = IsSeparator(rest[i]) ? u'\\' : rest[i];
    // In a run of separators just the last is kept, but index 0 is exempt, so the two that open a
    // share path survive.
    if (c == u'\\' && i > 0 && i + 1 < rest.size() && IsSeparator(rest[i + 1])) continue;
    out.push_back(c);
  }
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  if (!relative && out.size() < 260) {
    // Dot segments after the root.
    size_t root = out.rfind(u"\\\\", 0) == 0 ? out.find(u'\\', out.find(u'\\', 2) + 1)
                  : out.size() > 1 && out[1] == u':' ? 2 : 0;
    // "\\server\share" has no separator after the share name, so the whole text is the root and
    // the loop below has nothing to do.
    if (root == WString::npos) root = out.size();
    std::vector<WString> parts;
    size_t start = root;
    while (start < out.size()) {
      if (out[start] == u'\\') ++start;
      size_t end = out.find(u'\\', start);
      if (end == WString::npos) end = out.size();
      WString part = out.substr(start, end - start);
      if (part == u"..") {
        // A ".." with no segment left is dropped, so the path can't climb above its root:
        // "C:\a\..\..\b" becomes "C:\b".
        if (!parts.empty()) parts.pop_back();
      } else if (part != u"." && !part.empty()) {
        parts.push_back(part);
      }
      start = end;
    }
    WString canonical = out.substr(0, root);
    for (const WString& part : parts) canonical += u"\\" + part;
    if (!out.empty() && out.back() == u'\\') canonical += u'\\';
    out = canonical;
  }
  // The test for two leading backslashes leaves share paths alone and keeps the prefix from being
  // added twice.
  if (!relative && out.size() >= 248 && out.rfind(u"\\\\", 0) != 0) out.insert(0, u"\\\\?\\");
  return out;
}

bool DoesPathExist(const WString& path) {
  return !path.empty() && platform::Env::Default()->PathExists(path);
}

WString GetFolderOf(const WString& path) {
  size_t last = path.find_last_of(u"\\/");
  // Without a separator just a drive is left to return: "C:x.dll" gives "C:", and "x.dll" gives an
  // empty text.
  if (last == WString::npos) return path.size() >= 2 && path[1] == u':' ? path.substr(0, 2) : WString();
  return path.substr(0, last + 1);
}

WString GetExtensionOf(const WString& path) {
  size_t last = path.find_last_of(u"\\/");
  size_t dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder name, so "C:\a.b\c" has no extension.
  if (dot == WString::npos || (last != WString::npos && dot < last)) return WString();
  return path.substr(dot + 1);
}

std::vector<WString> ListSubfolders(const WString& folder) {
  std::vector<WString> out;
  platform::FolderListing listing;
  // A folder that can't be listed gives the same empty result as one without sub-folders.
  if (!platform::Env::Default()->ListFolder(folder, &listing).ok()) return out;
  for (const platform::FolderEntry& entry : listing.entries) {
    if (!entry.attributes.isFolder) continue;
    WString path = folder;
    if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
    out.push_back(path + WString(entry.name));
  }
  return out;
}

void* LoadLibraryByPath(const WString& path) { return platform::LoadLibrary(path); }

void* GetExportAddress(void* module, const char* name) {
  return platform::GetProcAddress(module, name);
}

void UnloadLibrary(void* module) { platform::FreeLibrary(module); }

void SetLibrarySearchPath(const WString& folder) {
  platform::SetLibrarySearchFolder(folder);
  PrependToPath(folder);
}

void WriteToStandardError(const WString& text) {
  Utf8String bytes;
  KvStringUtilities::WCharToUtf8(bytes, text.c_str(), text.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace affinity_host
