/*
 * Translates paths between the Windows form and the host form by a table of drive letters and
 * shares. The table is filled once from two environment variables on first use and can be changed
 * later by the two setters. Every function that uses it first calls GetMappings and then takes
 * g_mappingsMutex, shared for translation and exclusive for changes. Stored folders have no
 * trailing slashes, which both directions of the translation rely on when they join or compare.
 */
#include <kovrane/platform/paths.h>

#include <array>
#include <map>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

namespace platform {

namespace {

// Folds only ASCII letters, so share names that differ in the case of other letters are different
// keys.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

std::u16string AsciiUpper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

std::string TrimTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

struct Mappings {
  std::array<std::string, 26> drives;            // host folder per drive letter, empty = host root
  std::map<std::u16string, std::string> shares;  // "SERVER\SHARE" -> host folder
};

SharedMutex g_mappingsMutex;
// Set once (GetMappings); what it points to is guarded.
Mappings* g_mappings KV_PT_GUARDED_BY(g_mappingsMutex) = nullptr;

void ParseList(std::string_view list, void (*apply)(Mappings&, std::string_view, std::string_view),
               Mappings& m) {
  while (!list.empty()) {
    auto end = list.find(';');
    auto item = list.substr(0, end);
    auto eq = item.find('=');
    // Splits at the first "=", so a folder may contain "=" but not ";". For "C=/a;x;D=/b" the
    // middle item has no "=" and is skipped.
    if (eq != std::string_view::npos) apply(m, item.substr(0, eq), item.substr(eq + 1));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

bool ValidShareName(std::u16string_view name) {
  auto sep = name.find(u'\\');
  // Exactly one backslash with text on both sides: "srv\data" passes, while "srv", "\data", "srv\"
  // and "a\b\c" do not.
  return sep != std::u16string_view::npos && sep > 0 && sep + 1 < name.size() &&
         name.find(u'\\', sep + 1) == std::u16string_view::npos;
}

Mappings& GetMappings() {
  static std::once_flag once;
  // The table is filled before g_mappings points to it, so no lock is needed here. It is never
  // freed, so the reference stays valid, but its contents may be used only under g_mappingsMutex.
  std::call_once(once, [] {
    auto* m = new Mappings();
    if (auto drives = GetEnv("KOVRANE_DRIVE_MAP")) {
      ParseList(
          *drives,
          [](Mappings& mm, std::string_view k, std::string_view v) {
            if (k.size() == 1) {
              char c = static_cast<char>(AsciiUpper(static_cast<char16_t>(k[0])));
              // A letter given twice keeps its last folder, and keys longer than one character are
              // ignored.
              if (c >= 'A' && c <= 'Z') mm.drives[c - 'A'] = TrimTrailingSlashes(std::string(v));
            }
          },
          *m);
    }
    if (auto shares = GetEnv("KOVRANE_UNC_MAP")) {
      ParseList(
          *shares,
          [](Mappings& mm, std::string_view k, std::string_view v) {
            auto name = Utf8ToUtf16(k);
            for (auto& c : name)
              if (c == u'/') c = u'\\';
            if (ValidShareName(name))
              mm.shares[AsciiUpper(name)] = TrimTrailingSlashes(std::string(v));
          },
          *m);
    }
    g_mappings = m;
  });
  return *g_mappings;
}

std::string Join(const std::string& base, std::u16string_view rest) {
  // `rest` begins with a separator or is empty; separators are backslashes here.
  std::u16string tail(rest);
  for (auto& c : tail)
    if (c == u'\\') c = u'/';
  std::string out;
  // The root is left out because the rest brings its own slash: "/" with "\a" gives "/a", not
  // "//a". With nothing to add, the result is empty and becomes "/" below.
  if (base != "/") out.append(base);
  out.append(Utf16ToUtf8(tail));
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::string ToHostPath(std::u16string_view windowsPath) {
  std::u16string s(windowsPath);
  for (auto& c : s)
    if (c == u'/') c = u'\\';

  // This must come before the shorter prefix, which also matches and would leave "UNC\srv\data" as
  // a relative path.
  if (s.starts_with(u"\\\\?\\UNC\\")) {
    s = u"\\\\" + s.substr(8);
  } else if (s.starts_with(u"\\\\?\\") || s.starts_with(u"\\\\.\\")) {
    s = s.substr(4);
  }

  Mappings& m = GetMappings();
  ReaderLock lock(g_mappingsMutex);

  if (s.starts_with(u"\\\\")) {
    std::u16string_view rest(s);
    rest.remove_prefix(2);
    auto serverEnd = rest.find(u'\\');
    // An empty result tells the caller that the path has no place on the host, either because the
    // share part is missing or because the share is not mapped.
    if (serverEnd == std::u16string_view::npos) return {};
    auto shareEnd = rest.find(u'\\', serverEnd + 1);
    // For "srv\data\x" the name is "srv\data" and the rest "\x"; with no second backslash the name
    // takes everything.
    auto name = rest.substr(0, shareEnd);
    auto it = m.shares.find(AsciiUpper(name));
    if (it == m.shares.end()) return {};
    return Join(it->second, shareEnd == std::u16string_view::npos ? u"" : rest.substr(shareEnd));
  }

  if (internal::HasDrive(s)) {
    const std::string& folder = m.drives[AsciiUpper(s[0]) - u'A'];
    std::u16string_view rest(s);
    rest.remove_prefix(2);
    // A letter without a mapping means the host root, so an unmapped "D:\x" becomes "/x".
    if (rest.empty() || rest[0] == u'\\') return Join(folder.empty() ? "/" : folder, rest);
    // "C:name" is relative to the working folder of that drive: the host's working folder.
    s = std::u16string(rest);
  }

  for (auto& c : s)
    if (c == u'\\') c = u'/';
  return Utf16ToUtf8(s);
}

std::string ToHostPath(std::string_view windowsPathUtf8) {
  return ToHostPath(Utf8ToUtf16(windowsPathUtf8));
}

std::u16string FromHostPath(std::string_view hostPath) {
  std::u16string path = Utf8ToUtf16(hostPath);
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  if (hostPath.empty() || hostPath[0] != '/') return path;

  Mappings& m = GetMappings();
  ReaderLock lock(g_mappingsMutex);
  size_t bestLength = 0;
  int bestDrive = -1;
  for (int d = 0; d < 26; ++d) {
    const std::string& folder = m.drives[d];
    // Only a longer folder replaces the best one, so the most specific mapping wins, and between
    // equal folders the earlier letter.
    if (folder.empty() || folder == "/" || folder.size() <= bestLength) continue;
    // The folder must end where a path part ends: with D on "/mnt" and E on "/mnt/data",
    // "/mnt/data/x" gives "E:\x" but "/mnt/database" gives "D:\database".
    if (hostPath.starts_with(folder) &&
        (hostPath.size() == folder.size() || hostPath[folder.size()] == '/')) {
      bestLength = folder.size();
      bestDrive = d;
    }
  }
  if (bestDrive >= 0) {
    // Cut from the host path again because bestLength counts UTF-8 bytes, which need not equal the
    // UTF-16 units of path.
    std::u16string rest = Utf8ToUtf16(hostPath.substr(bestLength));
    for (auto& c : rest)
      if (c == u'/') c = u'\\';
    if (rest.empty()) rest = u"\\";
    return std::u16string(1, static_cast<char16_t>(u'A' + bestDrive)) + u":" + rest;
  }
  return u"C:" + path;
}

bool IsCarriableHostName(std::string_view hostName) {
  if (!IsValidUtf8(hostName)) return false;
  return hostName.find_first_of(std::string_view("\\\n\r\"", 4)) == std::string_view::npos;
}

bool SetDriveMapping(char16_t drive, std::string_view hostFolder) {
  drive = AsciiUpper(drive);
  if (drive < u'A' || drive > u'Z') return false;
  // Calling this first loads the environment, so its values cannot later overwrite the mapping set
  // here.
  Mappings& m = GetMappings();
  WriterLock lock(g_mappingsMutex);
  // An empty folder puts the letter back to the host root.
  m.drives[drive - u'A'] = TrimTrailingSlashes(std::string(hostFolder));
  return true;
}

bool SetShareMapping(std::u16string_view serverAndShare, std::string_view hostFolder) {
  std::u16string name(serverAndShare);
  for (auto& c : name)
    if (c == u'/') c = u'\\';
  while (name.starts_with(u"\\")) name.erase(0, 1);
  if (!ValidShareName(name)) return false;
  Mappings& m = GetMappings();
  WriterLock lock(g_mappingsMutex);
  // An empty folder removes the share, and its paths then have no host form.
  if (hostFolder.empty()) {
    m.shares.erase(AsciiUpper(name));
  } else {
    m.shares[AsciiUpper(name)] = TrimTrailingSlashes(std::string(hostFolder));
  }
  return true;
}

}  // namespace platform
